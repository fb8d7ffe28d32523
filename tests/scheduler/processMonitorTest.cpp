/*
 * Tests processMonitor against real child processes. A sweep ends programs that a rule database
 * blocks or challenges and logs each one; it ends the watched browser only when that browser was
 * started with a watched switch and a rule names it. A round sends access-time ticks while a
 * window is open, and on system versions below 6 it walks the browser watch list under
 * browserLock. Each test builds a clientContext over a ManualClock fixed on a Wednesday morning in
 * UTC, with a RecordingSink for events, and starts its children from a temporary folder.
 */
#include "client/enforcement/processMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/enforcement/decisionChain.h"
#include "platform/Clock.h"
#include "tests/scheduler/childProcess.h"
#include "tests/scheduler/recordingSink.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Builds the path of a helper program that sits next to the test binary, found through the
// /proc/self/exe link.
std::string besideTest(const std::string& name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Appends the test's pid, so two runs of the tests at once never share a program name that a sweep
// would match, e.g. "velblocked-4242".
std::string unique(const std::string& stem) { return stem + "-" + std::to_string(::getpid()); }

class ProcessMonitorTest : public ::testing::Test {
protected:
    // With UTC set, localInstant gives one fixed instant, so the 10:30 start time does not depend
    // on the machine's zone.
    void SetUp() override {
        platform::setTimeZoneForTest("UTC");
        clock.set(platform::localInstant(2024, 5, 15, 10, 30, 0));  // a Wednesday
        context.setEventSink(&sink);
    }
    // Gives the time zone back, so later tests run on the machine's own zone.
    void TearDown() override { platform::setTimeZoneForTest(nullptr); }

    // Adds an application rule keyed by the name: the type is or-ed with applicationEntry, and the
    // other text fields are left empty.
    void rule(protectionDB& db, const std::string& name, int32_t type) {
        const wstr key = fromUtf8(name);
        db.add(key, new protectedEntry(key, u"", u"", 0, type | applicationEntry));
    }
    // Collects every logged line, as UTF-8, in log, so a test can compare what the sweep wrote.
    activityLogger logger() {
        return [this](wstr_view line) { log.push_back(toUtf8(line)); };
    }

    platform::ManualClock clock;
    clientContext context{clock};
    test::RecordingSink sink;
    test::TempDir dir;
    std::vector<std::string> log;
};

// Seven programs run "sleep 30" under different names. Only the blocked one, the challenged one
// and the portal block under an empty user entry must end, so the sweep must report 3. The
// allowed, silent, user-allowed and unlisted programs must keep running.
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
    // Gives the user-allowed case a portal block before its own rule goes in, so that case shows
    // the user's allow winning over it. The last case gets a null user entry, which must count as
    // no rule.
    rule(context.protectionDatabase(), cases[4].name, kBlock);
    context.userDatabase().add(fromUtf8(cases[6].name), nullptr);
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const Case& c : cases) {
        if (c.db) rule(*c.db, c.name, c.type);
        // Rules hold lower-case names; the program's own name is matched without regard to case.
        std::string fileName = c.name;
        // Upper-cases the first letter of each program that must end, e.g. "Velblocked-4242",
        // while its rule holds "velblocked-4242", so a match has to ignore case.
        if (c.ended) fileName[0] = 'V';
        children.push_back(std::make_unique<ChildProcess>("/bin/sleep", dir.path(), fileName,
                                                          std::vector<std::string>{"30"}));
        ASSERT_GT(children.back()->pid(), 0);
    }
    processMonitor monitor(context);
    // 3 is the number of cases marked ended. Programs without a rule, or with an allow or silent
    // rule, are not counted.
    EXPECT_EQ(monitor.sweep(logger()), 3u);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].ended)
            EXPECT_TRUE(children[i]->killedWithin(5s));
        else
            EXPECT_TRUE(children[i]->running());
    }
    // The test does not depend on the order of the endings, so the log is sorted before it is
    // compared.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"Illegal application terminated " + cases[0].name,
                                             "Illegal application terminated " + cases[1].name,
                                             "Illegal application terminated " + cases[6].name}));
}

// With activity logging set to 0, the blocked program is still ended and counted, but no line
// reaches the logger.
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

// Starts three instances of the helper under the browser's executable name. With no rule, the
// sweep ends none of them. Once an allow rule exists, the instances started with "-Private" and
// "-EXTOFF" end, while the one given an address keeps running, and each ending logs the
// relaunch-refused text.
TEST_F(ProcessMonitorTest, SweepEndsTheWatchedBrowserOnlyWithASwitchAndARule) {
    const std::string browser = toUtf8(kBrowserExecutable);
    ChildProcess privateOne(besideTest("idleChild"), dir.path(), browser, {"-Private"});
    ChildProcess plain(besideTest("idleChild"), dir.path(), browser, {"http://example.org"});
    {
        // Without a rule the browser is left alone, switches or not.
        processMonitor monitor(context);
        EXPECT_EQ(monitor.sweep(logger()), 0u);
        EXPECT_TRUE(privateOne.running());
    }
    rule(context.protectionDatabase(), browser, kAllow);
    ChildProcess noAddOns(besideTest("idleChild"), dir.path(), browser, {"-EXTOFF"});
    processMonitor monitor(context);
    EXPECT_EQ(monitor.sweep(logger()), 2u);
    EXPECT_TRUE(privateOne.killedWithin(5s));
    EXPECT_TRUE(noAddOns.killedWithin(5s));
    EXPECT_TRUE(plain.running());
    EXPECT_EQ(log, (std::vector<std::string>(2, toUtf8(kBrowserRelaunchRefusedText))));
}

// queryProcess joins the arguments with spaces, so "-a" and "b c" give "velquery -a b c". It also
// reports the program's full path in the folder.
TEST_F(ProcessMonitorTest, QueryProcessReadsOneProcessAndLeavesValuesOfAMissingOne) {
    ChildProcess child(besideTest("idleChild"), dir.path(), "velquery", {"-a", "b c"});
    wstr commandLine = u"old", path = u"old";
    ASSERT_TRUE(processMonitor::queryProcess(static_cast<uint32_t>(child.pid()), commandLine, path));
    EXPECT_EQ(toUtf8(commandLine), "velquery -a b c");
    EXPECT_EQ(toUtf8(path), dir.path() + "/velquery");

    ::kill(child.pid(), SIGKILL);
    ASSERT_TRUE(child.killedWithin(5s));
    // For a reaped pid, and again for pid 0, it returns false and leaves both out-values as they
    // were.
    EXPECT_FALSE(processMonitor::queryProcess(static_cast<uint32_t>(child.pid()), commandLine, path));
    EXPECT_EQ(toUtf8(commandLine), "velquery -a b c");
    EXPECT_FALSE(processMonitor::queryProcess(0, commandLine, path));
}

// The window added here covers 10:30 but not 11:30, as the tick counts show. Three rounds inside
// it give 3 ticks. After the clock moves to 11:30, four rounds add only one tick (4). With
// temporaryAccess set, two more rounds add two (6), and every tick carries flags 0.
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
    // Records the steady time of each event and then forwards it to the recording sink. At the
    // fourth event it moves the clock past the window, so the fifth round is the first to find the
    // window closed.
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
    // Five ticks are expected: four while the window is open and the single one after it closes.
    ASSERT_TRUE(sink.waitFor(event::kAccessTimeTick, 5, 10s));
    // Three more half-second rounds pass, and they must add no tick.
    std::this_thread::sleep_for(1600ms);  // three more rounds
    monitor.stop();
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 5u);
    ASSERT_GE(closing.at.size(), 5u);
    // Five ticks half a second apart span four gaps, 4 × 500 ms = 2000 ms. Checking for at least
    // 1900 ms leaves room for timer slack.
    EXPECT_GE(closing.at[4] - closing.at[0], 1900ms);
}

TEST_F(ProcessMonitorTest, BrowserWatchEndsAHelperlessBrowserOnOlderSystems) {
    ChildProcess quiet(besideTest("idleChild"), dir.path(), unique("velwatchplain"), {"http://a.example"});
    ChildProcess privateOne(besideTest("idleChild"), dir.path(), unique("velwatch"), {"-PRIVATE"});
    ChildProcess noAddOns(besideTest("idleChild"), dir.path(), unique("velwatch2"), {"-extoff"});
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        context.browserWatchList().append(0x7ffffff0u);  // ended long ago
        context.browserWatchList().append(static_cast<uint32_t>(quiet.pid()));
        context.browserWatchList().append(static_cast<uint32_t>(privateOne.pid()));
        context.browserWatchList().append(static_cast<uint32_t>(noAddOns.pid()));
    }
    processMonitor monitor(context);
    monitor.runRound();  // this platform counts as version 6: the watch sleeps
    EXPECT_TRUE(privateOne.running());
    EXPECT_EQ(sink.count(event::kChallenge), 0u);

    // From version 5 on, the watch runs. One round ends the "-PRIVATE" instance, matching the
    // switch regardless of case, and raises exactly one challenge with kRequestBrowserStart. It
    // also sets privateSwitch and drops that id from the list, leaving 3 of the 4 ids.
    context.osMajorVersion = 5;
    monitor.runRound();
    EXPECT_TRUE(privateOne.killedWithin(5s));
    EXPECT_TRUE(noAddOns.running());  // one termination per round
    EXPECT_TRUE(quiet.running());
    EXPECT_EQ(sink.events(), (std::vector<std::pair<uint32_t, uint32_t>>{{event::kChallenge, kRequestBrowserStart}}));
    const auto challenge = context.challenge();
    EXPECT_EQ(challenge.messageText, kBrowserStartText);
    EXPECT_EQ(challenge.requestFlags, kHelperlessBrowserRequestFlags);
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_TRUE(context.privateSwitch);
        EXPECT_EQ(context.browserWatchList().count(), 3u);
    }

    // The next round ends the "-extoff" instance and clears privateSwitch. That leaves 2 ids: the
    // one that ended long ago and the quiet browser, which is never ended.
    monitor.runRound();
    EXPECT_TRUE(noAddOns.killedWithin(5s));
    {
        std::lock_guard<std::mutex> guard(context.browserLock());
        EXPECT_FALSE(context.privateSwitch);
        EXPECT_EQ(context.browserWatchList().count(), 2u);
    }
    EXPECT_TRUE(quiet.running());
}

// The pipe threads add and remove watched ids while the monitor walks the list.
TEST_F(ProcessMonitorTest, BrowserWatchListSurvivesConcurrentChanges) {
    context.osMajorVersion = 5;
    // A 1 ms round interval makes the monitor walk the list as often as it can while the thread
    // below changes it under browserLock.
    processMonitor monitor(context, 1ms);
    monitor.start();
    std::thread pipes([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            std::lock_guard<std::mutex> guard(context.browserLock());
            auto& list = context.browserWatchList();
            // Two steps in three append an id in 0x7fff0000..0x7fff003f, which is not running, and
            // every third step removes the first entry if there is one. Because none of these ids
            // runs, no challenge may be raised.
            if (i % 3 == 2 && list.first())
                list.remove(list.first());
            else
                list.append(0x7fff0000u + i % 64);  // ids that do not run
        }
    });
    pipes.join();
    monitor.stop();
    // stop must leave the monitor's thread ended even after the list was changed under it.
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(sink.count(event::kChallenge), 0u);
}

}  // namespace
}  // namespace vel
