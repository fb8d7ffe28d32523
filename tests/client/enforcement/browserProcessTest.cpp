/*
 * Checks judgeBrowserProcess on tables of cases. Each case pairs a process view (program path,
 * command words and, where given, a traced flag and mapped files) with a parent view and the
 * expected browserJudgement, and SCOPED_TRACE names any case that fails. The first table varies
 * parents and switches. The second adds the file predicate that browserPrograms takes and runs
 * programs through the dynamic loader. Switch parsing, isDynamicLoader and the parsing of /proc
 * stat text into parent pid and start time are checked separately, the last also against this test
 * process itself.
 */
#include "client/enforcement/browserProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ProcessTable.h"

namespace vel {
namespace {

// The helper is recognised by this exact path, not by its name, as the copied-helper case shows.
constexpr char kHelper[] = "/opt/velmora/velBHO";
using Words = std::vector<std::string>;

TEST(BrowserProcess, JudgesAProcessByItsProgramItsParentAndItsSwitches) {
    // No file predicate is given here, so only paths, parents and words decide the judgement.
    const browserPrograms programs{kBrowserProgramPath, kHelper};
    const processView helper{kHelper, {"velBHO"}};
    const processView browser{kBrowserProgramPath, {"chromium", "--remote-debugging-pipe"}};
    const processView terminal{"/usr/bin/bash", {"bash"}};
    // parent is optional so that a parent that has gone can be passed on as a null pointer.
    struct Case {
        const char* what;
        processView process;
        std::optional<processView> parent;
        browserJudgement expected;
    };
    const Case cases[] = {
        {"the helper's browser",
         {kBrowserProgramPath, {"chromium", "--remote-debugging-pipe", "about:blank"}},
         helper,
         browserJudgement::withHelper},
        {"another program", {"/usr/bin/firefox", {"firefox", "--incognito"}}, terminal, browserJudgement::notBrowser},
        {"from a terminal", {kBrowserProgramPath, {"chromium"}}, terminal, browserJudgement::withoutHelper},
        {"parent gone", {kBrowserProgramPath, {"chromium"}}, std::nullopt, browserJudgement::withoutHelper},
        // A copy of the helper runs from another path; a name is no proof.
        {"copied helper",
         {kBrowserProgramPath, {"chromium"}},
         processView{"/home/kid/velBHO", {kHelper}},
         browserJudgement::withoutHelper},
        {"private under the helper",
         {kBrowserProgramPath, {"chromium", "--incognito"}},
         helper,
         browserJudgement::privateMode},
        {"guest, one dash, capitals",
         {kBrowserProgramPath, {"chromium", "-GUEST"}},
         helper,
         browserJudgement::privateMode},
        {"switch with a value",
         {kBrowserProgramPath, {"chromium", "--incognito=1"}},
         helper,
         browserJudgement::privateMode},
        // After "--" every word is a page to open, as for Chromium.
        {"page named like a switch",
         {kBrowserProgramPath, {"chromium", "--", "--incognito"}},
         helper,
         browserJudgement::withHelper},
        {"a page that only mentions it",
         {kBrowserProgramPath, {"chromium", "http://x/?--incognito"}},
         helper,
         browserJudgement::withHelper},
        {"renderer of a browser",
         {kBrowserProgramPath, {"chromium", "--type=renderer", "--incognito"}},
         browser,
         browserJudgement::helperProcess},
        // Chromium's helpers show one title line instead of their words.
        {"renderer's title line",
         {kBrowserProgramPath, {"/usr/lib/chromium/chromium --type=renderer --lang=en"}},
         browser,
         browserJudgement::helperProcess},
        {"a type without a browser above",
         {kBrowserProgramPath, {"chromium", "--type=zygote"}},
         terminal,
         browserJudgement::orphanedHelper},
        // An empty type is the browser process itself.
        {"empty type", {kBrowserProgramPath, {"chromium", "--type="}}, terminal, browserJudgement::withoutHelper},
        {"a browser started by a browser",
         {kBrowserProgramPath, {"chromium"}},
         browser,
         browserJudgement::withoutHelper},
        {"the helper's own word is not a switch",
         {kBrowserProgramPath, {"--incognito"}},
         helper,
         browserJudgement::withHelper},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // &*c.parent is the address of the value inside the optional, which lives as long as the
        // cases array.
        EXPECT_EQ(judgeBrowserProcess(c.process, c.parent ? &*c.parent : nullptr, programs), c.expected);
    }
    // Without a helper program nothing counts as started by it.
    EXPECT_EQ(judgeBrowserProcess({kBrowserProgramPath, {"chromium"}}, &helper, {kBrowserProgramPath, ""}),
              browserJudgement::withoutHelper);
}

// The ways around the helper that a child at a terminal tried: a debugger on
// the helper or the browser, a library slipped into the helper, the browser
// run through the dynamic loader.
TEST(BrowserProcess, TamperedHelpersAndLoadersAreSeenThrough) {
    const std::vector<std::string> system{kHelper, "/usr/lib/x86_64-linux-gnu/libc.so.6"};
    // The predicate rejects files under /home/ and names ending in " (deleted)", the mark Linux
    // puts on a mapping whose file was removed or replaced.
    browserPrograms programs{kBrowserProgramPath, kHelper, [](const std::string& path) {
                                 return !path.starts_with("/home/") && !path.ends_with(" (deleted)");
                             }};
    const processView browser{kBrowserProgramPath, {"chromium"}};
    // Builds the helper's view with the given mapped files; traced defaults to false. An empty
    // list is the case where the map could not be read.
    auto helper = [&](std::vector<std::string> files, bool traced = false) {
        return processView{kHelper, {"velBHO"}, traced, std::move(files)};
    };
    struct Case {
        const char* what;
        processView process;
        processView parent;
        browserJudgement expected;
    };
    // With the loader as the program and the browser's path in its words and files, the process
    // counts as the browser started without the helper. With another program it is no browser. A
    // renderer whose parent is the browser run through the loader is still one of that browser's
    // helper processes.
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const Case cases[] = {
        {"as installed", browser, helper(system), browserJudgement::withHelper},
        {"helper under a debugger", browser, helper(system, true), browserJudgement::withoutHelper},
        {"browser under a debugger",
         {kBrowserProgramPath, {"chromium"}, true},
         helper(system),
         browserJudgement::withoutHelper},
        {"preloaded library", browser, helper({kHelper, "/home/kid/hook.so"}), browserJudgement::withoutHelper},
        {"helper program swapped", browser, helper({kHelper + std::string(" (deleted)")}),
         browserJudgement::withoutHelper},
        {"map unreadable", browser, helper({}), browserJudgement::withoutHelper},
        {"through the loader",
         {loader, {loader, kBrowserProgramPath}, false, {loader, kBrowserProgramPath}},
         {"/usr/bin/bash", {"bash"}},
         browserJudgement::withoutHelper},
        {"loader running something else",
         {loader, {loader, "/usr/bin/true"}, false, {loader, "/usr/bin/true"}},
         {"/usr/bin/bash", {"bash"}},
         browserJudgement::notBrowser},
        {"renderer of a browser run through the loader",
         {kBrowserProgramPath, {"chromium", "--type=renderer"}},
         {loader, {loader, kBrowserProgramPath}, false, {loader, kBrowserProgramPath}},
         browserJudgement::helperProcess},
    };
    // Every parent in this table is present, so its address is passed directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judgeBrowserProcess(c.process, &c.parent, programs), c.expected);
    }
    // isDynamicLoader accepts the ld-linux path under /lib but neither /usr/bin/ld nor
    // /usr/bin/ld-helper.
    EXPECT_TRUE(isDynamicLoader("/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"));
    EXPECT_FALSE(isDynamicLoader("/usr/bin/ld"));
    EXPECT_FALSE(isDynamicLoader("/usr/bin/ld-helper"));
}

TEST(BrowserProcess, SwitchValuesAsChromiumReadsThem) {
    // A one-dash switch counts like a two-dash one, so -type=renderer, the last type before "--",
    // wins over --type=gpu. --type=x comes after "--", so it is a page, not a switch. --lang has
    // no value and still counts as present.
    const Words words{"chromium", "--type=gpu", "-type=renderer", "--lang", "--", "--type=x"};
    EXPECT_EQ(browserSwitchValue(words, "type"), "renderer");  // the last one wins
    EXPECT_TRUE(hasBrowserSwitch(words, "lang"));
    EXPECT_EQ(browserSwitchValue(words, "lang"), "");
    EXPECT_FALSE(hasBrowserSwitch(words, "incognito"));
    EXPECT_FALSE(hasBrowserSwitch({}, "type"));
    // --incognitox only starts like the switch, and a lone "-" or "--" names no switch at all.
    EXPECT_FALSE(hasPrivateSwitch({"chromium", "--incognitox", "-", "--"}));
}

TEST(ProcessStat, ReadsParentAndStartWhateverTheName) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::pair<pid_t, unsigned long long>> expected;
    };
    // Fields 10 to 24 of a stat line. Field 22, the start time, is 4242, so each full case expects
    // a start of 4242 and the parent taken from field 4.
    const std::string tail = " 0 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n";
    // A line gives nothing when it has no closing bracket, ends before field 22, or has a parent
    // that is not a number or doesn't fit a pid_t (99999999999 is too large for a 32-bit int).
    const Case cases[] = {
        {"plain", "17 (chromium) S 16 17 17 0 -1 4194560" + tail, std::pair{16, 4242ull}},
        // A name may hold blanks and brackets; only the last ")" closes it.
        {"hostile name", "17 (a) S 99 (b) c) S 16 17 17 0 -1 4194560" + tail, std::pair{16, 4242ull}},
        {"no closing bracket", "17 (chromium S 16", std::nullopt},
        {"cut short", "17 (chromium) S 16 17 17", std::nullopt},
        {"parent not a number", "17 (x) S abc" + tail, std::nullopt},
        {"parent too large", "17 (x) S 99999999999 17 17 0 -1 4194560" + tail, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lineage = platform::parseProcessStat(c.text);
        // ASSERT, so a parse that unexpectedly fails or succeeds stops the case before either
        // optional is dereferenced.
        ASSERT_EQ(lineage.has_value(), c.expected.has_value());
        if (!lineage) continue;
        EXPECT_EQ(lineage->parentPid, c.expected->first);
        EXPECT_EQ(lineage->startTime, c.expected->second);
    }
    // This process: its parent and its own user.
    const auto self = platform::processLineage(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPid, ::getppid());
    EXPECT_EQ(self->realUid, ::getuid());
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Skipping the last ")" and the blank after it leaves field 3, the state, as the first field
    // read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // The loop reads fields 3 through 22 and leaves the last one read, the start time, in `field`;
    // it stops early only if the line is short.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    EXPECT_EQ(std::to_string(self->startTime), field);
    // pid 0 has no process entry, so no lineage is returned.
    EXPECT_FALSE(platform::processLineage(0));
}

}  // namespace
}  // namespace vel
