#include "client/enforcement/processMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/enforcement/decisionChain.h"
#include "platform/Clock.h"
#include "platform/ProcessTable.h"
#include "tests/client/enforcement/recordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/browserAccount.h"
#include "tests/support/childProcess.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

std::string besideTest(const std::string& name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

class ProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setTimeZoneForTest("UTC");
        clock.set(platform::localInstant(2024, 5, 15, 10, 30, 0));  // a Wednesday
        context.setEventSink(&sink);
    }
    void TearDown() override { platform::setTimeZoneForTest(nullptr); }

    void rule(protectionDB& db, const std::string& name, int32_t type) {
        const wstr key = fromUtf8(name);
        db.add(key, new protectedEntry(key, u"", u"", 0, type | applicationEntry));
    }
    activityLogger logger() {
        return [this](wstr_view line) { log.push_back(toUtf8(line)); };
    }

    platform::ManualClock clock;
    clientContext context{clock};
    test::RecordingSink sink;
    test::TempDir dir;
    std::vector<std::string> log;
};

TEST_F(ProcessMonitorTest, SweepEndsBlockedAndChallengedProgramsAndLeavesTheRest) {
    struct Case {
        std::string name;
        protectionDB* db;  // null: no rule
        int32_t type;
        bool ended;
    };
    const std::vector<Case> cases = {
        {unique("velblocked"), &context.userDatabase(), kBlock, true},
        {unique("velchallenged"), &context.protectionDatabase(), kChallenge, true},
        {unique("velallowed"), &context.protectionDatabase(), kAllow, false},
        {unique("velsilent"), &context.protectionDatabase(), kSilent, false},
        // The user's own rule wins over the portal's block.
        {unique("veluserallowed"), &context.userDatabase(), kAllow, false},
        {unique("velunlisted"), nullptr, 0, false},
        // An empty user entry is no rule: the portal's block still applies.
        {unique("velemptyuser"), &context.protectionDatabase(), kBlock, true},
    };
    rule(context.protectionDatabase(), cases[4].name, kBlock);
    context.userDatabase().add(fromUtf8(cases[6].name), nullptr);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const Case& c : cases) {
        if (c.db) rule(*c.db, c.name, c.type);
        // Rules hold lower-case names; the program's own name is matched without regard to case.
        std::string fileName = c.name;
        if (c.ended) fileName[0] = 'V';
        children.push_back(
            std::make_unique<ChildProcess>("/bin/sleep", dir.path(), fileName, std::vector<std::string>{"30"}));
        ASSERT_GT(children.back()->pid(), 0);
    }
    processMonitor monitor(context);
    EXPECT_EQ(monitor.sweep(logger()), 3u);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].ended)
            EXPECT_TRUE(children[i]->killedWithin(5s));
        else
            EXPECT_TRUE(children[i]->running());
    }
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"Illegal application terminated " + cases[0].name,
                                             "Illegal application terminated " + cases[1].name,
                                             "Illegal application terminated " + cases[6].name}));
}

TEST_F(ProcessMonitorTest, SweepWritesNoLogWhenLoggingIsOff) {
    context.settings().setNumber(kKeyLogActivity, 0);
    const std::string name = unique("velquiet");
    rule(context.userDatabase(), name, kBlock);
    ChildProcess child("/bin/sleep", dir.path(), name, {"30"});
    processMonitor monitor(context);
    EXPECT_EQ(monitor.sweep(logger()), 1u);
    EXPECT_TRUE(child.killedWithin(5s));
    EXPECT_TRUE(log.empty());
}

// Stand-ins for the browser and its helper: a copy of idleChild under the
// browser's program name, and a copy of the shell as the helper program in a
// program folder of the test's own, which starts the browser as its child.
class BrowserStandIns : public ProcessMonitorTest {
protected:
    void SetUp() override {
        ProcessMonitorTest::SetUp();
        std::filesystem::create_directories(programFolder());
        std::filesystem::copy_file("/bin/sh", helperPath());
        std::filesystem::copy_file(besideTest("idleChild"), browserPath());
        std::filesystem::permissions(browserPath(), std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir / "home");
        std::filesystem::copy_file("/bin/sh", dir / "home/velBHO");  // a copy elsewhere counts for nothing
    }
    void TearDown() override {
        for (pid_t pid : grandchildren) platform::terminateProcess(pid);
        ProcessMonitorTest::TearDown();
    }
    std::string programFolder() const { return dir / "program"; }
    std::string helperPath() const { return programFolder() + "/" + kBrowserHelperProgram; }
    std::string browserPath() const { return dir / "chromium"; }
    browserWatchSettings settings() {
        browserWatchSettings watch;
        watch.helperFolder = programFolder();
        watch.browserProgram = browserPath();
        watch.log = logger();
        watch.onlyUserForTest = ::getuid();
        return watch;
    }

    // The browser started directly; its parent is this test.
    std::unique_ptr<ChildProcess> direct(std::vector<std::string> arguments) {
        return std::make_unique<ChildProcess>(browserPath(), dir.path(), "chromium", std::move(arguments));
    }
    // The browser started by `starter`; returns the browser's process id.
    pid_t startedBy(const std::string& starter, std::vector<std::string> arguments,
                    std::vector<std::unique_ptr<ChildProcess>>& keep) {
        const std::string folder = std::filesystem::path(starter).parent_path();
        std::vector<std::string> words{"-c", "\"$0\" \"$@\" & wait", browserPath()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        keep.push_back(std::make_unique<ChildProcess>(starter, folder, kBrowserHelperProgram, words));
        const pid_t starterPid = keep.back()->pid();
        for (int i = 0; i < 400; ++i) {
            for (const auto& process : platform::listProcesses()) {
                const auto lineage = platform::processLineage(process.pid);
                if (lineage && lineage->parentPid == starterPid && process.executablePath == browserPath()) {
                    grandchildren.push_back(process.pid);
                    return process.pid;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
    static bool runs(pid_t pid) {
        const auto info = platform::queryProcess(pid);
        const auto lineage = platform::processLineage(pid);
        return info && lineage && !info->executablePath.empty();
    }
    static bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!runs(pid)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::vector<pid_t> grandchildren;
};

TEST_F(BrowserStandIns, SweepEndsTheBrowserWithARuleWhenPrivateOrWithoutTheHelper) {
    std::vector<std::unique_ptr<ChildProcess>> keep;
    const pid_t filtered = startedBy(helperPath(), {"http://example.org"}, keep);
    const pid_t privately = startedBy(helperPath(), {"--Incognito"}, keep);
    ASSERT_GT(filtered, 0);
    ASSERT_GT(privately, 0);
    auto withoutHelper = direct({"http://example.org"});
    {
        // Without a rule the browser is left alone, helper or not.
        processMonitor monitor(context, kMonitorPeriod, settings());
        EXPECT_EQ(monitor.sweep(logger()), 0u);
        EXPECT_TRUE(withoutHelper->running());
    }
    rule(context.protectionDatabase(), toUtf8(kBrowserExecutable), kAllow);
    processMonitor monitor(context, kMonitorPeriod, settings());
    EXPECT_EQ(monitor.sweep(logger()), 2u);
    EXPECT_TRUE(withoutHelper->killedWithin(5s));
    EXPECT_TRUE(endedWithin(privately, 5s));
    EXPECT_TRUE(runs(filtered));
    EXPECT_EQ(log, (std::vector<std::string>(2, toUtf8(kBrowserRelaunchRefusedText))));
}

// Every round judges every browser main process: the helper's own plain one
// stays, a private one, one without the helper and one under a copied helper
// are ended, one a round, each with the challenge; a browser the parent let
// through stays, and what is left of an ended browser goes quietly.
TEST_F(BrowserStandIns, WatchEndsBrowsersWithoutTheHelperOneARound) {
    std::vector<std::unique_ptr<ChildProcess>> keep;
    const pid_t filtered = startedBy(helperPath(), {"--type=", "http://a.example"}, keep);
    const pid_t privately = startedBy(helperPath(), {"-guest"}, keep);
    const pid_t copied = startedBy(dir / "home/velBHO", {}, keep);
    auto withoutHelper = direct({});
    auto letThrough = direct({"--incognito"});
    auto orphan = direct({"--type=renderer"});
    ASSERT_GT(filtered, 0);
    ASSERT_GT(privately, 0);
    ASSERT_GT(copied, 0);
    const auto lineage = platform::processLineage(letThrough->pid());
    ASSERT_TRUE(lineage);
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.permittedBrowsers.push_back({static_cast<uint32_t>(letThrough->pid()), lineage->startTime});
        context.permittedBrowsers.push_back({0x7ffffff0u, 1});  // ended long ago
    }
    processMonitor monitor(context, kMonitorPeriod, settings());
    for (int round = 0; round < 3; ++round) monitor.runRound();
    EXPECT_TRUE(endedWithin(privately, 5s));
    EXPECT_TRUE(endedWithin(copied, 5s));
    EXPECT_TRUE(withoutHelper->killedWithin(5s));
    EXPECT_TRUE(orphan->killedWithin(5s));
    EXPECT_TRUE(runs(filtered));
    EXPECT_TRUE(letThrough->running());
    EXPECT_EQ(sink.events(),
              (std::vector<std::pair<uint32_t, uint32_t>>(3, {event::kChallenge, kRequestBrowserStart})));
    const auto challenge = context.challenge();
    EXPECT_EQ(challenge.messageText, kBrowserStartText);
    EXPECT_EQ(toUtf8(challenge.secondText), browserPath());
    EXPECT_EQ(challenge.requestFlags, kHelperlessBrowserRequestFlags);
    std::lock_guard<std::mutex> guard(context.browserLock());
    EXPECT_EQ(toUtf8(context.browserPath), browserPath());
    EXPECT_EQ(context.permittedBrowsers.size(), 1u);
    EXPECT_TRUE(log.empty());
}

// What a child tried at the terminal: the helper with a library of its own
// preloaded, and the browser run through the dynamic loader. Both are ended.
TEST_F(BrowserStandIns, WaysAroundTheHelperAreEnded) {
    const std::string hooks = dir / "hooks";
    std::filesystem::create_directories(hooks);
    std::filesystem::permissions(hooks, std::filesystem::perms::all);  // anyone may write here
    const std::string library = hooks + "/libhook.so";
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", library);
    std::vector<std::unique_ptr<ChildProcess>> keep;
    ::setenv("LD_PRELOAD", library.c_str(), 1);
    // A stand-in built with the address sanitizer refuses to start when a
    // library is loaded before the sanitizer's own; the check is not ours.
    const std::string sanitizerOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (sanitizerOptions + ":verify_asan_link_order=0").c_str(), 1);
    const pid_t preloaded = startedBy(helperPath(), {}, keep);
    ::unsetenv("LD_PRELOAD");
    ::setenv("ASAN_OPTIONS", sanitizerOptions.c_str(), 1);
    ASSERT_GT(preloaded, 0);
    const pid_t plain = startedBy(helperPath(), {}, keep);
    ASSERT_GT(plain, 0);
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    ASSERT_TRUE(std::filesystem::exists(loader));
    ChildProcess throughLoader(loader, dir.path(), "ld-linux-x86-64.so.2", {browserPath()});
    ASSERT_GT(throughLoader.pid(), 0);
    // A copy of the loader under a name of its own, where the user may write.
    ChildProcess throughCopy(loader, hooks, "runner", {browserPath()});
    ASSERT_GT(throughCopy.pid(), 0);

    processMonitor monitor(context, kMonitorPeriod, settings());
    for (int round = 0; round < 3; ++round) monitor.runRound();
    EXPECT_TRUE(endedWithin(preloaded, 5s));
    EXPECT_TRUE(throughLoader.killedWithin(5s));
    EXPECT_TRUE(throughCopy.killedWithin(5s));
    EXPECT_TRUE(runs(plain));
    EXPECT_EQ(sink.count(event::kChallenge), 3u);
}

TEST_F(BrowserStandIns, WatchLogsInsteadOfChallengingWhileTheParentIsAsked) {
    browserWatchSettings watch = settings();
    bool parked = true;
    watch.raiseChallenge = [&](const clientContext::challengeText&) { return !parked; };
    auto first = direct({"--incognito"});
    processMonitor monitor(context, kMonitorPeriod, watch);
    monitor.runRound();
    EXPECT_TRUE(first->killedWithin(5s));
    EXPECT_EQ(sink.count(event::kChallenge), 0u);
    EXPECT_EQ(log, std::vector<std::string>{toUtf8(kBrowserRelaunchRefusedText)});
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_TRUE(context.privateSwitch);
    }

    // After the parent's yes the client starts the browser again: that one is let through.
    parked = false;
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.relaunchUntil = std::chrono::steady_clock::now() + kRelaunchWindow;
    }
    auto relaunched = direct({});
    auto next = direct({});
    monitor.runRound();
    monitor.runRound();
    EXPECT_EQ(sink.count(event::kChallenge), 1u);
    EXPECT_TRUE(relaunched->running());
    EXPECT_TRUE(next->killedWithin(5s));
}

TEST_F(ProcessMonitorTest, QueryProcessReadsOneProcessAndLeavesValuesOfAMissingOne) {
    ChildProcess child(besideTest("idleChild"), dir.path(), "velquery", {"-a", "b c"});
    wstr commandLine = u"old", path = u"old";
    ASSERT_TRUE(processMonitor::queryProcess(static_cast<uint32_t>(child.pid()), commandLine, path));
    EXPECT_EQ(toUtf8(commandLine), "velquery -a b c");
    EXPECT_EQ(toUtf8(path), dir.path() + "/velquery");

    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.killedWithin(5s));
    EXPECT_FALSE(processMonitor::queryProcess(static_cast<uint32_t>(child.pid()), commandLine, path));
    EXPECT_EQ(toUtf8(commandLine), "velquery -a b c");
    EXPECT_FALSE(processMonitor::queryProcess(0, commandLine, path));
}

TEST_F(ProcessMonitorTest, TicksWhileAWindowIsOpenAndExactlyOnceMoreAfterItCloses) {
    context.accessTimes().addAccessTime(1, 10, 0, 11, 0, 127, 5, u"morning");
    processMonitor monitor(context);
    for (int i = 0; i < 3; ++i) monitor.runRound();
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 3u);

    clock.set(platform::localInstant(2024, 5, 15, 11, 30, 0));
    for (int i = 0; i < 4; ++i) monitor.runRound();
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 4u);

    // The temporary access time ticks on its own, window or not.
    context.temporaryAccess = true;
    for (int i = 0; i < 2; ++i) monitor.runRound();
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 6u);
    for (auto& [code, flags] : sink.events()) EXPECT_EQ(flags, 0u);
}

// The thread keeps the half-second rhythm, and after the window closes one
// more tick arrives and then none.
TEST_F(ProcessMonitorTest, ThreadTicksTwiceASecondUntilTheWindowCloses) {
    context.accessTimes().addAccessTime(1, 10, 0, 11, 0, 127, 5, u"morning");
    struct ClosingSink : clientEventSink {
        platform::ManualClock* clock;
        test::RecordingSink* record;
        std::vector<std::chrono::steady_clock::time_point> at;
        void onClientEvent(uint32_t code, uint32_t flags) override {
            at.push_back(std::chrono::steady_clock::now());
            // Closing the window from inside the fourth round's tick: the next
            // round is the first to find it closed.
            if (at.size() == 4) clock->set(platform::localInstant(2024, 5, 15, 11, 30, 0));
            record->onClientEvent(code, flags);
        }
    } closing;
    closing.clock = &clock;
    closing.record = &sink;
    context.setEventSink(&closing);

    processMonitor monitor(context);
    monitor.start();
    ASSERT_TRUE(sink.waitFor(event::kAccessTimeTick, 5, 10s));
    std::this_thread::sleep_for(1600ms);  // three more rounds
    monitor.stop();
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 5u);
    ASSERT_GE(closing.at.size(), 5u);
    EXPECT_GE(closing.at[4] - closing.at[0], 1900ms);
}

TEST_F(BrowserStandIns, OlderSystemsWatchOnlyListedBrowsers) {
    context.osMajorVersion = 5;
    std::vector<std::unique_ptr<ChildProcess>> keep;
    const pid_t filtered = startedBy(helperPath(), {}, keep);
    auto privately = direct({"--incognito"});
    auto unlisted = direct({});
    auto withoutHelper = direct({"http://a.example"});
    ASSERT_GT(filtered, 0);
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.browserWatchList().append(0x7ffffff0u);  // ended long ago
        context.browserWatchList().append(static_cast<uint32_t>(filtered));
        context.browserWatchList().append(static_cast<uint32_t>(privately->pid()));
        context.browserWatchList().append(static_cast<uint32_t>(withoutHelper->pid()));
    }
    processMonitor monitor(context, kMonitorPeriod, settings());
    monitor.runRound();
    EXPECT_TRUE(privately->killedWithin(5s));
    EXPECT_TRUE(withoutHelper->running());  // one termination per round
    EXPECT_EQ(sink.events(), (std::vector<std::pair<uint32_t, uint32_t>>{{event::kChallenge, kRequestBrowserStart}}));
    EXPECT_EQ(context.challenge().messageText, kBrowserStartText);
    EXPECT_EQ(context.challenge().requestFlags, kHelperlessBrowserRequestFlags);
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_TRUE(context.privateSwitch);
        EXPECT_EQ(context.browserWatchList().count(), 3u);
    }

    monitor.runRound();
    EXPECT_TRUE(withoutHelper->killedWithin(5s));
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_FALSE(context.privateSwitch);
        EXPECT_EQ(context.browserWatchList().count(), 2u);
    }
    EXPECT_TRUE(runs(filtered));
    EXPECT_TRUE(unlisted->running());
}

// The pipe threads add and remove watched ids while the monitor walks the list.
TEST_F(ProcessMonitorTest, BrowserWatchListSurvivesConcurrentChanges) {
    context.osMajorVersion = 5;
    processMonitor monitor(context, 1ms);
    monitor.start();
    std::thread pipes([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            std::lock_guard<std::mutex> guard(context.browserLock());
            auto& list = context.browserWatchList();
            if (i % 3 == 2 && list.first())
                list.remove(list.first());
            else
                list.append(0x7fff0000u + i % 64);  // ids that do not run
        }
    });
    pipes.join();
    monitor.stop();
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(sink.count(event::kChallenge), 0u);
}

}  // namespace
}  // namespace vel

namespace vel {
namespace {

// The real browser, run by an account of its own that the fixture creates:
// started from a "terminal" it is ended within a round of the monitor's
// thread, started by the helper it stays, and with "--incognito" under the
// helper it is ended too.
class RealChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (!account.skipReason().empty()) GTEST_SKIP() << account.skipReason();
        std::filesystem::create_directories(account.dir() / "program");
        std::filesystem::copy_file("/bin/sh", account.dir() / "program/velBHO");
        context.setEventSink(&sink);
    }

    // The account's browser main process (no type), once it runs; 0 after `limit`.
    pid_t browserMain(std::chrono::milliseconds limit, pid_t parent = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const auto& process : platform::listProcesses()) {
                // Helpers show one title line; the main process keeps its words.
                if (process.executablePath != kBrowserProgramPath ||
                    process.commandLine.find("--type=") != std::string::npos)
                    continue;
                const auto lineage = platform::processLineage(process.pid);
                if (lineage && lineage->realUid == account.uid() && (parent == 0 || lineage->parentPid == parent))
                    return process.pid;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return 0;
    }
    static bool endedWithin(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto info = platform::queryProcess(pid);
            if (!info || info->executablePath.empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    browserWatchSettings settings() {
        browserWatchSettings watch;
        watch.helperFolder = account.dir() / "program";
        watch.onlyUserForTest = account.uid();
        return watch;
    }
    // The helper stand-in starting the browser as its child.
    std::vector<std::string> underHelper(const std::string& profile, std::vector<std::string> extra = {}) {
        std::vector<std::string> words{account.dir() / "program/velBHO", "-c", "\"$0\" \"$@\" & wait",
                                       kBrowserProgramPath};
        for (auto& w : account.browserSwitches(profile, std::move(extra))) words.push_back(w);
        return words;
    }

    test::BrowserAccount account;
    platform::ManualClock clock;
    clientContext context{clock};
    test::RecordingSink sink;
};

TEST_F(RealChromium, StartedWithoutTheHelperItIsEndedWithinARound) {
    processMonitor monitor(context, kMonitorPeriod, settings());
    monitor.start();
    // The way a user types it: the shell script that execs the program.
    std::vector<std::string> words{"/usr/bin/chromium"};
    for (auto& w : account.browserSwitches("direct")) words.push_back(w);
    ASSERT_GT(account.run(words), 0);
    ASSERT_TRUE(sink.waitFor(event::kChallenge, 1, 60s)) << "the browser was not ended";
    monitor.stop();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (browserMain(0ms) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browserMain(0ms), 0);
    const auto challenge = context.challenge();
    EXPECT_EQ(challenge.messageText, kBrowserStartText);
    EXPECT_EQ(toUtf8(challenge.secondText), kBrowserProgramPath);
    EXPECT_EQ(challenge.requestFlags, kHelperlessBrowserRequestFlags);
    EXPECT_EQ(sink.events(), (std::vector<std::pair<uint32_t, uint32_t>>{{event::kChallenge, kRequestBrowserStart}}));
}

TEST_F(RealChromium, StartedByTheHelperItStaysUnlessPrivate) {
    processMonitor monitor(context, kMonitorPeriod, settings());
    const pid_t helper = account.run(underHelper("helper"));
    ASSERT_GT(helper, 0);
    const pid_t browser = browserMain(60s, helper);
    ASSERT_GT(browser, 0);
    std::this_thread::sleep_for(1s);  // its zygotes and renderers are up
    for (int round = 0; round < 3; ++round) monitor.runRound();
    EXPECT_FALSE(endedWithin(browser, 500ms));
    EXPECT_EQ(sink.count(event::kChallenge), 0u);

    const pid_t privateHelper = account.run(underHelper("private", {"--incognito"}));
    const pid_t privateBrowser = browserMain(60s, privateHelper);
    ASSERT_GT(privateBrowser, 0);
    monitor.runRound();
    EXPECT_TRUE(endedWithin(privateBrowser, 10s));
    EXPECT_EQ(sink.count(event::kChallenge), 1u);
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_TRUE(context.privateSwitch);
    }
    EXPECT_FALSE(endedWithin(browser, 200ms));
}

}  // namespace
}  // namespace vel
