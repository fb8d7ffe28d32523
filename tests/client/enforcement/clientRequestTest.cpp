// The client's three pipes end to end: the context and its pipes run in this
// process, the requests come from separate requestPeer processes over the
// real sockets, as the browser helper and the service send them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/enforcement/browserHelperRegistration.h"
#include "client/enforcement/browserProcess.h"
#include "client/enforcement/clientPipes.h"
#include "foundation/pipeMessages.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ProcessTable.h"
#include "platform/Registry.h"
#include "platform/SharedLibrary.h"
#include "platform/Sound.h"
#include "tests/support/TempDir.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

class RecordingSink : public clientEventSink {
public:
    void onClientEvent(uint32_t code, uint32_t flags) override {
        std::lock_guard lock(m_);
        events_.push_back({code, flags});
        changed_.notify_all();
    }
    std::vector<std::pair<uint32_t, uint32_t>> events() {
        std::lock_guard lock(m_);
        return events_;
    }
    // Waits for an event with `code`; false after two seconds.
    bool waitFor(uint32_t code, uint32_t* flags = nullptr) {
        std::unique_lock lock(m_);
        bool seen = changed_.wait_for(lock, 10s, [&] {
            for (auto& e : events_)
                if (e.first == code) return true;
            return false;
        });
        if (seen && flags)
            for (auto& e : events_)
                if (e.first == code) *flags = e.second;
        return seen;
    }
    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
};

std::string quoted(const std::string& arg) { return "'" + arg + "'"; }

// Runs requestPeer with `args` and returns its output lines.
std::vector<std::string> peer(const std::vector<std::string>& args) {
    std::string command = platform::programDirectory() + "requestPeer";
    for (const auto& a : args) command += " " + quoted(a);
    std::vector<std::string> lines;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    ::pclose(out);
    return lines;
}

std::vector<std::string> ask(const std::string& pipe, const char16_t* id, const std::string& c,
                             const std::string& d = "", const std::string& a = "", const std::string& b = "",
                             uint32_t e = 0) {
    return peer({"ask", pipe, toUtf8(id), a, b, c, d, std::to_string(e)});
}

std::future<std::vector<std::string>> askLater(const std::string& pipe, const char16_t* id, const std::string& c,
                                               const std::string& d = "", uint32_t e = 0) {
    return std::async(std::launch::async, [=] { return ask(pipe, id, c, d, "", "", e); });
}

const std::string IE = "velClientIE";
const std::string SVC = "velClient";
const std::string APPS = "velClientAPPS";
const std::string rAllowed = toUtf8(msg::kAllowed);
const std::string rBlocked = toUtf8(msg::kBlocked);
const std::string rPermitted = toUtf8(msg::kPermitted);
const std::string rRedirect = toUtf8(msg::kRedirect);
const std::string rCheckLanguage = toUtf8(msg::kAllowedCheckLanguage);

void addRule(protectionDB& db, const wstr& key, int32_t type, const wstr& category = u"", const wstr& name = u"") {
    db.add(key, new protectedEntry(name.empty() ? key : name, category, u"", 0, type));
}

class ClientRequestTest : public ::testing::Test {
protected:
    ClientRequestTest() {
        settings().setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
        settings().setNumber(kKeyLogActivity, 1);
        settings().setString(kKeyPcId, u"pc-7");
        protectionDB& portal = context.protectionDatabase();
        addRule(portal, u"allowed.example", kAllow | siteEntry);
        addRule(portal, u"blocked.example", kBlock | siteEntry);
        addRule(portal, u"wwwsite.example", kBlock | siteEntry);
        addRule(portal, u"lang.example", kAllow | siteEntry | checkLanguage);
        addRule(portal, u"challenge.example", kChallenge | siteEntry);
        addRule(portal, u"redirect.example", kRedirect | siteEntry, u"kidsredirect");
        addRule(portal, u"other-redirect.example", kRedirect | siteEntry, u"teensredirect");
        addRule(portal, u"kidsredirect", kAllow | siteEntry, u"", u"kids.example");
        addRule(portal, u"teensredirect", kAllow | siteEntry, u"", u"teens.example");
        addRule(portal, u"game.exe", kBlock | applicationEntry);
        addRule(portal, u"editor.exe", kAllow | applicationEntry);
        addRule(context.userDatabase(), u"homework.exe", kChallenge | applicationEntry);
        context.setEventSink(&sink);
    }
    ~ClientRequestTest() override { pipes.Stop(); }

    void SetUp() override { ASSERT_TRUE(pipes.Start()); }

    settingBucket& settings() { return context.settings(); }
    // The portal thread changes the access times under the client lock; so do we.
    template <typename Change>
    void setWindow(Change change) {
        std::lock_guard<std::mutex> guard(context.lock());
        change();
    }

    clientPipes::hooks testHooks() {
        clientPipes::hooks h;
        h.log = [this](wstr_view line) {
            std::lock_guard lock(m);
            logLines.emplace_back(line);
        };
        h.reportApplication = [this](wstr_view pcId, wstr_view name) {
            std::lock_guard lock(m);
            reports.push_back(toUtf8(pcId) + " " + toUtf8(name));
        };
        h.startProgram = [this](const std::string& path, const std::vector<std::string>& arguments) {
            std::lock_guard lock(m);
            started.push_back(path + (arguments.empty() ? "" : " " + arguments[0]));
            return true;
        };
        h.helperFolder = runtime.dir() / "program";
        return h;
    }

    void waitForPark() {
        for (int i = 0; i < 500 && !pipes.hasPendingRequest(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(pipes.hasPendingRequest());
    }

    test::ScopedRuntime runtime;
    platform::ManualClock clock{platform::localInstant(2024, 5, 15, 10, 0, 0)};
    clientContext context{clock};
    RecordingSink sink;
    activityList activities{[](wstr_view) { return versionInfo{}; }};
    std::mutex m;
    std::vector<wstr> logLines;
    std::vector<std::string> reports;
    std::vector<std::string> started;
    clientPipes pipes{context, &activities, testHooks()};
};

struct ReplyCase {
    const char* what;
    std::string pipe;
    const char16_t* id;
    std::string c;
    std::string d;
    std::vector<std::string> expected;
};

TEST_F(ClientRequestTest, DecisionsAreAnsweredOnEveryPipe) {
    const ReplyCase cases[] = {
        {"allowed site", IE, msg::kWebsiteCheck, "allowed.example", "", {rAllowed}},
        {"second website id", IE, msg::kWebsiteCheck2, "blocked.example", "", {rBlocked}},
        {"check language", IE, msg::kWebsiteCheck, "lang.example", "", {rCheckLanguage}},
        {"redirect with target", IE, msg::kWebsiteCheck, "redirect.example", "", {rRedirect, "kids.example"}},
        {"www label dropped", IE, msg::kWebsiteCheck, "www.blocked.example", "", {rBlocked}},
        {"www label any case", IE, msg::kWebsiteCheck, "WWW.blocked.example", "", {rBlocked}},
        {"www-like label kept", IE, msg::kWebsiteCheck, "wwwsite.example", "", {rBlocked}},
        {"www label only prefix", IE, msg::kWebsiteCheck, "www.wwwsite.example", "", {rBlocked}},
        {"host in capitals", IE, msg::kWebsiteCheck, "Blocked.Example", "", {rBlocked}},
        {"unlisted site", IE, msg::kWebsiteCheck, "www.unknown.example", "", {rAllowed}},
        {"blocked application", SVC, msg::kApplicationCheck, "", "game.exe", {rBlocked}},
        {"allowed application", SVC, msg::kApplicationCheck2, "", "editor.exe", {rAllowed}},
        {"application on the apps pipe", APPS, msg::kApplicationCheck, "", "game.exe", {rBlocked}},
        {"browser start of another program", SVC, msg::kBrowserStartCheck, "", "firefox.exe", {rBlocked}},
        {"unknown id", SVC, u"{00000000-0000-0000-0000-000000000000}", "blocked.example", "", {rAllowed}},
    };
    const uint64_t beepsBefore = platform::soundsPlayedForTest();
    for (const auto& c : cases) EXPECT_EQ(ask(c.pipe, c.id, c.c, c.d, "", "/opt/" + c.d, 77), c.expected) << c.what;

    // Blocks and redirects beep, leave a record and tell the window; allows do neither.
    EXPECT_EQ(platform::soundsPlayedForTest() - beepsBefore, 9u);
    const auto records = activities.pending();
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[0], (urlActivity{kRequestWebsite, u"pc-7", u"", u"blocked.example", u"0", 77}));
    EXPECT_EQ(records[7], (urlActivity{kRequestApplication, u"pc-7", u"/opt/game.exe", u"game.exe", u"0", 77}));
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[1], std::make_pair(uint32_t(event::kRedirected), kRequestWebsite));
    EXPECT_EQ(events[7], std::make_pair(uint32_t(event::kBlocked), kRequestApplication));

    // The allowed application was posted to the portal, off the pipe thread.
    pipes.drainReportsForTest();
    std::lock_guard lock(m);
    EXPECT_EQ(reports, (std::vector<std::string>{"pc-7 editor.exe"}));
}

TEST_F(ClientRequestTest, QuietSettingsSilenceBeepsAndRecords) {
    settings().setString(kKeyBeepsOff, u"1");
    settings().setNumber(kKeyLogActivity, 0);
    const uint64_t beepsBefore = platform::soundsPlayedForTest();
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "blocked.example"), std::vector<std::string>{rBlocked});
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "editor.exe"), std::vector<std::string>{rAllowed});
    EXPECT_EQ(platform::soundsPlayedForTest(), beepsBefore);
    EXPECT_EQ(activities.size(), 0u);
    pipes.drainReportsForTest();
    EXPECT_TRUE(reports.empty());
}

TEST_F(ClientRequestTest, TemporaryAccessAllowsEveryWebsiteWithoutLookup) {
    context.temporaryAccess = true;
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "blocked.example"), std::vector<std::string>{rAllowed});
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "redirect.example"), std::vector<std::string>{rAllowed});
    // Applications still go through the chain.
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "game.exe"), std::vector<std::string>{rBlocked});
}

TEST_F(ClientRequestTest, CardEntriesFollowTheAccessTimes) {
    auto card = [&] { return ask(IE, msg::kCardCheck, "shop.example/pay", "", "4111111111111111"); };
    // No access times: the general decision, and "permitted" once everything is allowed.
    EXPECT_EQ(card(), std::vector<std::string>{rAllowed});
    settings().setNumber(kKeyCurrentMode, kModeEverythingAllowed);
    EXPECT_EQ(card(), std::vector<std::string>{rPermitted});
    settings().setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
    context.temporaryAccess = true;
    EXPECT_EQ(card(), std::vector<std::string>{rPermitted});
    context.temporaryAccess = false;

    // An open window decides by its card bit; outside every window, blocked.
    setWindow([&] { context.accessTimes().addAccessTime(1, 9, 0, 11, 0, 127, kTokenCardEntry | 0x4, u"morning"); });
    EXPECT_EQ(card(), std::vector<std::string>{rPermitted});
    setWindow([&] { context.accessTimes().addAccessTime(1, 9, 0, 11, 0, 127, 0x4, u"morning"); });
    EXPECT_EQ(card(), std::vector<std::string>{rBlocked});
    clock.set(platform::localInstant(2024, 5, 15, 20, 0, 0));
    setWindow([&] { context.accessTimes().addAccessTime(1, 9, 0, 11, 0, 127, kTokenCardEntry, u"morning"); });
    EXPECT_EQ(card(), std::vector<std::string>{rBlocked});
}

TEST_F(ClientRequestTest, AccessTimeOnParksUntilTheParentAnswers) {
    auto answer = askLater(IE, msg::kWebsiteCheck, "accessTimeOn");
    uint32_t flags = 0;
    ASSERT_TRUE(sink.waitFor(event::kChallenge, &flags));
    EXPECT_EQ(flags, kRequestTemporaryAccess);
    waitForPark();
    const auto challenge = context.challenge();
    EXPECT_EQ(challenge.messageText, kTemporaryAccessText);
    EXPECT_EQ(challenge.requestFlags, kRequestTemporaryAccess);
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);

    pipes.AnswerPending(msg::kPermitted);
    EXPECT_EQ(answer.get(), std::vector<std::string>{rPermitted});
    EXPECT_FALSE(pipes.hasPendingRequest());
    // The pipe serves again.
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "allowed.example"), std::vector<std::string>{rAllowed});
}

TEST_F(ClientRequestTest, WhileAChallengeIsShownOtherRequestsAreBlockedAtOnce) {
    auto parked = askLater(IE, msg::kWebsiteCheck, "challenge.example");
    waitForPark();
    EXPECT_EQ(context.challenge().messageText, u"challenge.example");
    context.challengeShowing = true;  // as the window does when it shows the page
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "editor.exe"), std::vector<std::string>{rBlocked});
    EXPECT_EQ(ask(APPS, msg::kWebsiteCheck, "allowed.example"), std::vector<std::string>{rBlocked});

    context.challengeShowing = false;
    pipes.AnswerPending(msg::kPermitted);
    EXPECT_EQ(parked.get(), std::vector<std::string>{rPermitted});
}

TEST_F(ClientRequestTest, ASecondChallengeBeforeThePageShowsIsBlocked) {
    auto first = askLater(IE, msg::kWebsiteCheck, "challenge.example");
    waitForPark();
    // The page is not up yet, but the one slot is taken: the second question
    // is refused instead of taking the first one's place.
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "homework.exe", "", "/opt/homework"),
              std::vector<std::string>{rBlocked});
    // Ordinary questions on the other pipes are still decided.
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "editor.exe"), std::vector<std::string>{rAllowed});
    EXPECT_EQ(context.challenge().messageText, u"challenge.example");
    pipes.AnswerPending(msg::kBlocked);
    EXPECT_EQ(first.get(), std::vector<std::string>{rBlocked});
}

TEST_F(ClientRequestTest, ApplicationAndUnloadChallengesPublishTheirTexts) {
    auto app = askLater(SVC, msg::kApplicationCheck, "", "homework.exe");
    waitForPark();
    uint32_t flags = 0;
    ASSERT_TRUE(sink.waitFor(event::kChallenge, &flags));
    EXPECT_EQ(flags, kRequestApplication);
    EXPECT_EQ(context.challenge().messageText, u"homework.exe");
    pipes.AnswerPending(msg::kPermitted);
    EXPECT_EQ(app.get(), std::vector<std::string>{rPermitted});

    auto unload = askLater(SVC, msg::kUnloadCheck, "", "velkservices.so");
    ASSERT_TRUE(sink.waitFor(event::kUnloadChallenge, &flags));
    EXPECT_EQ(flags, kRequestUnload);
    waitForPark();
    EXPECT_EQ(context.challenge().messageText, kUninstallRequestText);
    pipes.AnswerPending(msg::kBlocked);
    EXPECT_EQ(unload.get(), std::vector<std::string>{rBlocked});
}

TEST_F(ClientRequestTest, ChallengesWithoutASinkAreAllowed) {
    context.setEventSink(nullptr);
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "challenge.example"), std::vector<std::string>{rAllowed});
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "accessTimeOn"), std::vector<std::string>{rAllowed});
    EXPECT_EQ(ask(SVC, msg::kUnloadCheck, "", "velkservices.so"), std::vector<std::string>{rAllowed});
    EXPECT_FALSE(context.temporaryAccess.load());
}

TEST_F(ClientRequestTest, AWaitingUpdateAsksTheParentFirst) {
    settings().addModeBits(kModeUpdateWaiting);
    auto parked = askLater(IE, msg::kWebsiteCheck, "allowed.example");
    uint32_t flags = 0;
    ASSERT_TRUE(sink.waitFor(event::kUpdateChallenge, &flags));
    EXPECT_EQ(flags, kRequestWebsite);
    waitForPark();
    EXPECT_TRUE(settings().currentMode() & kModeUpdateChallenge);
    EXPECT_EQ(context.challenge().messageText, kUpdateChallengeText);
    pipes.AnswerPending(msg::kBlocked);
    EXPECT_EQ(parked.get(), std::vector<std::string>{rBlocked});
}

TEST_F(ClientRequestTest, ActivityBatchesAndTheStopMessage) {
    // The batch has no reply; its pairs become started-application records.
    EXPECT_EQ(peer({"batch", APPS, "2", "game.exe", "/usr/games/game", "tool", "/usr/bin/tool"}),
              std::vector<std::string>{""});
    auto records = activities.pending();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], (urlActivity{kRequestApplication, u"pc-7", u"/usr/bin/tool", u"tool", u"4", 0}));

    // A count far beyond what was sent ends at the first missing pair.
    EXPECT_EQ(peer({"batch", APPS, "4294967295", "late", "/usr/bin/late"}), std::vector<std::string>{""});
    EXPECT_EQ(activities.size(), 3u);

    // With logging off the batch is read no further than its count.
    settings().setNumber(kKeyLogActivity, 0);
    peer({"batch", APPS, "1", "quiet", "/usr/bin/quiet"});
    EXPECT_EQ(activities.size(), 3u);

    // Stop: no reply, the uninstaller is not to run, and the window hears of it.
    EXPECT_EQ(ask(SVC, msg::kStop, ""), std::vector<std::string>{""});
    EXPECT_FALSE(context.uninstallOnExit.load());
    uint32_t flags = 0;
    ASSERT_TRUE(sink.waitFor(event::kStatusChanged, &flags));
    EXPECT_EQ(flags, 512u);
}

TEST_F(ClientRequestTest, TheServicesMessagesCountOnlyOnTheirOwnPipe) {
    // Even from root: the browser helper's pipe takes neither, and each of
    // the service's messages has one pipe. A refused one is an unknown request.
    for (const std::string& pipe : {IE, SVC}) {
        SCOPED_TRACE(pipe);
        peer({"batch", pipe, "1", "planted.exe", "/tmp/planted"});
        EXPECT_EQ(activities.size(), 0u);
    }
    for (const std::string& pipe : {IE, APPS}) {
        SCOPED_TRACE(pipe);
        ask(pipe, msg::kStop, "");
    }
    ASSERT_EQ(ask(IE, msg::kWebsiteCheck, "blocked.example"), std::vector<std::string>{rBlocked});
    for (const auto& [code, flags] : sink.events()) EXPECT_NE(code, event::kStatusChanged) << "a stop was taken";
    std::lock_guard lock(m);
    ASSERT_FALSE(logLines.empty());
    EXPECT_NE(toUtf8(logLines.front()).find("refused"), std::string::npos) << toUtf8(logLines.front());
}

TEST_F(ClientRequestTest, BadAndVanishingCallersLeaveThePipesServing) {
    // Cut after the first field, and a field too long to send: no decision, no reply.
    peer({"cut", IE, toUtf8(msg::kWebsiteCheck), ""});
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, std::string(1100, 'a')), std::vector<std::string>{""});
    EXPECT_EQ(activities.size(), 0u);
    // A caller that hangs up without reading its answer.
    peer({"leave", IE, toUtf8(msg::kWebsiteCheck), "", "", "blocked.example", "", "1"});

    // A caller that hangs up while parked: the parent's answer goes nowhere,
    // and the pipe serves the next caller.
    peer({"leave", SVC, toUtf8(msg::kApplicationCheck), "", "", "", "homework.exe", "1"});
    waitForPark();
    pipes.AnswerPending(msg::kPermitted);
    EXPECT_FALSE(pipes.hasPendingRequest());
    EXPECT_EQ(ask(SVC, msg::kApplicationCheck, "", "game.exe"), std::vector<std::string>{rBlocked});
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "allowed.example"), std::vector<std::string>{rAllowed});

    // Stopping with a request parked ends its exchange without an answer.
    auto parked = askLater(IE, msg::kWebsiteCheck, "challenge.example");
    waitForPark();
    pipes.Stop();
    EXPECT_EQ(parked.get(), std::vector<std::string>{""});
    EXPECT_FALSE(pipes.hasPendingRequest());
    pipes.AnswerPending(msg::kPermitted);  // nothing left to answer
}

// A process started by `starter` (a copy of the shell under that path), as
// the process that execs the browser is while its start is held: its parent
// is the starter and its command line is still the starter's child's.
struct HeldStart {
    HeldStart(const std::string& starter, const std::vector<std::string>& words = {}) {
        std::filesystem::create_directories(std::filesystem::path(starter).parent_path());
        if (!std::filesystem::exists(starter)) std::filesystem::copy_file("/bin/sh", starter);
        // The starter stays the parent: it waits for its child instead of
        // replacing itself by it.
        std::string command = "exec " + starter + " -c 'sh -c \"while :; do sleep 0.05; done\"";
        for (const std::string& word : words) command += " " + word;
        command += " & echo $!; wait'";
        out = ::popen(command.c_str(), "r");
        char line[64] = {};
        if (out && std::fgets(line, sizeof line, out)) pid = std::atoi(line);
        for (int i = 0; i < 200 && pid > 0; ++i) {
            auto lineage = platform::processLineage(pid);
            auto parent = lineage ? platform::queryProcess(lineage->parentPid) : std::nullopt;
            if (parent && parent->executablePath == starter) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    ~HeldStart() {
        if (pid > 0) platform::terminateProcess(pid);
        if (out) ::pclose(out);
    }
    FILE* out = nullptr;
    pid_t pid = 0;
};

TEST_F(ClientRequestTest, BrowserStartNeedsTheHelperAsParentAndItsRegistration) {
    const std::string program = runtime.dir() / "program";
    auto start = [&](pid_t pid) {
        return ask(SVC, msg::kBrowserStartCheck, "", "CHROMIUM", "", kBrowserProgramPath, static_cast<uint32_t>(pid));
    };
    EXPECT_EQ(ask(SVC, msg::kBrowserStartCheck, "", "firefox-esr", "", "/usr/lib/firefox-esr/firefox-esr", 1),
              std::vector<std::string>{rBlocked});

    HeldStart byHelper(program + "/" + kBrowserHelperProgram);
    ASSERT_GT(byHelper.pid, 0);
    const std::string helperProgram = program + "/" + kBrowserHelperProgram;
    EXPECT_EQ(start(byHelper.pid), std::vector<std::string>{rBlocked});  // helper not registered
    ASSERT_TRUE(platform::registryCreateKey(platform::RegistryRoot::localMachine, kBrowserHelperKey));
    // A library by the helper's name is not the helper program, and a
    // program that may not run is none either.
    std::filesystem::permissions(helperProgram,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(program + "/" + platform::SharedLibrary::fileNameFor(kBrowserHelperLibrary)) << "";
    EXPECT_EQ(start(byHelper.pid), std::vector<std::string>{rBlocked});
    std::filesystem::permissions(helperProgram, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    ASSERT_TRUE(platform::registrySetValue(platform::RegistryRoot::currentUser, kBrowserHelperSwitchKey, "Flags", "1"));
    EXPECT_EQ(start(byHelper.pid), std::vector<std::string>{rPermitted});
    // The user's switch that turned the add-on off is gone.
    EXPECT_FALSE(platform::registryKeyExists(platform::RegistryRoot::currentUser, kBrowserHelperSwitchKey));
    EXPECT_TRUE(sink.events().empty());

    struct Case {
        const char* what;
        std::string starter;
        std::vector<std::string> words;
        const char16_t* answer;
        std::string reply;
    };
    const std::string elsewhere = runtime.dir() / "home/kid";
    const std::vector<Case> cases = {
        // Started from a terminal, or by a copy of the helper: the parent decides.
        {"terminal", elsewhere + "/bash", {}, msg::kPermitted, rPermitted},
        {"copied helper", elsewhere + "/" + kBrowserHelperProgram, {}, msg::kBlocked, rBlocked},
        // The helper's own start, when the switch already shows on the way in.
        {"private", program + "/" + kBrowserHelperProgram, {"--incognito"}, msg::kBlocked, rBlocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        HeldStart held(c.starter, c.words);
        ASSERT_GT(held.pid, 0);
        auto parked = std::async(std::launch::async, [&] { return start(held.pid); });
        uint32_t flags = 0;
        ASSERT_TRUE(sink.waitFor(event::kChallenge, &flags));
        EXPECT_EQ(flags, kRequestBrowserStart);
        waitForPark();
        EXPECT_EQ(context.challenge().messageText, kBrowserStartText);
        EXPECT_EQ(toUtf8(context.challenge().secondText), kBrowserProgramPath);
        pipes.AnswerPending(c.answer);
        EXPECT_EQ(parked.get(), std::vector<std::string>{c.reply});
        // A browser the parent let through is known to the monitor by its id and start.
        std::lock_guard<std::mutex> guard(context.browserLock());
        const auto lineage = platform::processLineage(held.pid);
        ASSERT_TRUE(lineage);
        const clientContext::browserPermit permit{static_cast<uint32_t>(held.pid), lineage->startTime};
        EXPECT_EQ(std::count(context.permittedBrowsers.begin(), context.permittedBrowsers.end(), permit),
                  c.answer == msg::kPermitted ? 1 : 0);
    }
}

TEST_F(ClientRequestTest, OlderSystemsWatchTheBrowserAndRelaunchIt) {
    context.osMajorVersion = 5;
    EXPECT_EQ(ask(SVC, msg::kBrowserStartCheck, "", "chromium", "", "", 4321), std::vector<std::string>{rBlocked});
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        ASSERT_EQ(context.browserWatchList().count(), 1u);
        EXPECT_EQ(context.browserWatchList().first()->value, 4321u);
        EXPECT_EQ(context.browserPath, u"chromium");
    }
    // The browser asks through its helper: it needs no more watching.
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "allowed.example", "", "", "", 4321), std::vector<std::string>{rAllowed});
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_TRUE(context.browserWatchList().empty());
    }

    // The monitor ended a private browser and raised the challenge; nothing is parked.
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.privateSwitch = true;
    }
    context.setChallenge({kBrowserStartText, u"", 0x400084});
    pipes.AnswerPending(msg::kPermitted);
    // The challenge is spent: a second answer starts nothing.
    pipes.AnswerPending(msg::kPermitted);
    context.setChallenge({kBrowserStartText, u"", 0x400084});
    pipes.AnswerPending(msg::kBlocked);
    std::lock_guard lock(m);
    EXPECT_EQ(started, (std::vector<std::string>{"chromium --incognito"}));
    EXPECT_EQ(logLines, (std::vector<wstr>{kBrowserRelaunchAllowedText, kBrowserRelaunchRefusedText}));
    std::lock_guard<std::mutex> guard(context.browserLock());
    EXPECT_TRUE(context.relaunch);
}

// The monitor's challenge about a browser it ended takes the one slot for the
// parent's questions: it waits while a request is parked, a request that
// comes while it waits is answered blocked, and the parent's yes starts the
// browser again once.
TEST_F(ClientRequestTest, MonitorsBrowserChallengeTakesTheOneSlot) {
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.browserPath = u"/usr/lib/chromium/chromium";
        context.privateSwitch = false;
    }
    const clientContext::challengeText browser{kBrowserStartText, u"/usr/lib/chromium/chromium", 0x400084};
    auto parked = askLater(IE, msg::kWebsiteCheck, "challenge.example");
    waitForPark();
    EXPECT_FALSE(pipes.raiseMonitorChallenge(browser));
    EXPECT_EQ(context.challenge().messageText, u"challenge.example");
    pipes.AnswerPending(msg::kBlocked);
    EXPECT_EQ(parked.get(), std::vector<std::string>{rBlocked});

    ASSERT_TRUE(pipes.raiseMonitorChallenge(browser));
    EXPECT_FALSE(pipes.raiseMonitorChallenge(browser));
    EXPECT_EQ(ask(IE, msg::kWebsiteCheck, "challenge.example"), std::vector<std::string>{rBlocked});
    EXPECT_FALSE(pipes.hasPendingRequest());
    EXPECT_EQ(context.challenge().messageText, kBrowserStartText);
    pipes.AnswerPending(msg::kPermitted);
    pipes.AnswerPending(msg::kPermitted);  // spent: starts nothing more
    {
        std::lock_guard lock(m);
        EXPECT_EQ(started, (std::vector<std::string>{"/usr/lib/chromium/chromium"}));
        EXPECT_EQ(logLines, (std::vector<wstr>{kBrowserRelaunchAllowedText}));
    }
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_GT(context.relaunchUntil, std::chrono::steady_clock::now());
    }
    // The slot is free again.
    auto next = askLater(IE, msg::kWebsiteCheck, "challenge.example");
    waitForPark();
    pipes.AnswerPending(msg::kAllowed);
    EXPECT_EQ(next.get(), std::vector<std::string>{rAllowed});
}

// 16 callers in separate processes over the three pipes, 2,000 checks each;
// every answer must be the one for its own request, redirect targets included.
TEST_F(ClientRequestTest, SixteenCallersOnThreePipes) {
    settings().setNumber(kKeyLogActivity, 0);
    const std::string pipesByCaller[] = {IE, SVC, APPS};
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int i = 0; i < 16; ++i) {
        callers.push_back(std::async(std::launch::async, [&, i] {
            return peer({"load", pipesByCaller[i % 3], "2000", std::to_string(i)});
        }));
    }
    for (auto& caller : callers) EXPECT_EQ(caller.get(), std::vector<std::string>{"ok"});
}

}  // namespace
