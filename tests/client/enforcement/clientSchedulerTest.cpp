/*
 * Tests for clientScheduler run against a test portal process that replies with canned bodies and
 * records each request as a line of text. Each test builds its options with optionsFor and starts
 * the scheduler with a recording sink. It then uses eventually to wait for polls, queue draining
 * or portal records, and checks the recorded request lines. SetUp points VEL_SYSTEMCTL at "none"
 * and shortens the pipe connect retry pause to 20ms, and TearDown unsets the variable and sets the
 * pause to 500ms.
 */
#include "client/enforcement/clientScheduler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "tests/client/enforcement/recordingSink.h"
#include "tests/support/TempDir.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr char kEmptyBody[] = "<?xml version=\"1.0\"?><items/>";

// Checks the condition every 10ms and returns true once it holds, or false once the deadline has
// passed without it holding; the default limit is 10 seconds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// rfind(prefix, 0) == 0 is a starts-with test, so the prefix "GET" counts "GET
// /system/client.aspx" but not a POST line.
size_t countRecords(const test::portalProcess& portal, const std::string& prefix) {
    const auto lines = portal.records();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class ClientSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        pipeConnection::setConnectRetryPauseForTest(20ms);
    }
    void TearDown() override {
        ::unsetenv("VEL_SYSTEMCTL");
        pipeConnection::setConnectRetryPauseForTest(500ms);
    }
    // A 20ms first poll delay makes the first poll come almost at once, and tests that must see no
    // poll raise it to 1h; sweep is turned off for every test.
    clientSchedulerOptions optionsFor(const test::portalProcess& portal) {
        clientSchedulerOptions options;
        options.portal = portal.config();
        options.firstPollDelay = 20ms;
        options.sweep = false;
        return options;
    }

    // Members are built in declaration order, so runtime exists before context and sink and is
    // destroyed after them.
    test::ScopedRuntime runtime;
    clientContext context;
    test::RecordingSink sink;
};

TEST_F(ClientSchedulerTest, PollIntervalFollowsCallHomeFrequencyFromTheNextPoll) {
    // The portal answers with callHomeFrequency 200 while the stored value is 30000. The scheduler
    // reaching three polls, with the interval read back as 200ms, shows that the new value governs
    // the wait from the next poll on rather than the stored 30s.
    test::portalProcess portal({{"<items><setting id=\"callHomeFrequency\" value=\"200\" type=\"string\"/></items>"}});
    ASSERT_TRUE(portal.running());
    // Stored interval: 30 seconds, far beyond this test.
    context.settings().setString(kCallHomeFrequencyKey, u"30000");
    clientScheduler scheduler(context, optionsFor(portal));
    scheduler.Start(&sink);
    ASSERT_TRUE(eventually([&] { return scheduler.polls() >= 3; })) << "polls: " << scheduler.polls();
    EXPECT_EQ(scheduler.intervals().poll(), 200ms);
    EXPECT_GE(countRecords(portal, "GET /system/client.aspx"), 3u);
    scheduler.Stop();
}

TEST_F(ClientSchedulerTest, WithoutCallHomeFrequencyThePollWaitsTwoMinutes) {
    test::portalProcess portal({{kEmptyBody}});
    clientScheduler scheduler(context, optionsFor(portal));
    scheduler.Start(&sink);
    ASSERT_TRUE(eventually([&] { return scheduler.polls() >= 1; }));
    // With no callHomeFrequency the interval is kDefaultPollIntervalMs, so no second poll can
    // happen in this 300ms window.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(scheduler.polls(), 1u);
    EXPECT_EQ(scheduler.intervals().poll(), std::chrono::milliseconds(kDefaultPollIntervalMs));
}

TEST_F(ClientSchedulerTest, StartBringsTheSettingsToThisBuildAndServesThePortalsRules) {
    // Starts from an old build date and a mode with the update-waiting flag set, which Start is
    // expected to replace with kClientBuildStamp and plain kDefaultMode.
    context.settings().setCurrentMode(kDefaultMode | kModeUpdateWaiting);
    context.settings().setString(kKeyBuildDate, u"01012000");
    test::portalProcess portal({{"<items><site SiteUrl=\"blocked.example\" ProtectionType=\"blocked\"/></items>"}});
    clientScheduler scheduler(context, optionsFor(portal));
    EXPECT_TRUE(scheduler.Start(&sink));
    EXPECT_EQ(context.settings().buildDate(), kClientBuildStamp);
    EXPECT_EQ(context.settings().currentMode(), kDefaultMode);
    EXPECT_EQ(context.eventSink(), &sink);

    // Waiting for the status-changed event before connecting lets the portal's rules load before
    // the website check is sent.
    ASSERT_TRUE(sink.waitFor(event::kStatusChanged, 1, 10s));
    pipeConnection caller;
    ASSERT_EQ(caller.connect(msg::kPipeClientIE), 0);
    ASSERT_TRUE(writeStandardRequest(caller.file(), {msg::kWebsiteCheck, u"", u"", u"www.blocked.example", u"", 0}));
    EXPECT_EQ(readReply(caller.file(), msg::kPeerReplyCapacity), msg::kBlocked);
    caller.close();
    EXPECT_TRUE(eventually([&] { return countRecords(portal, "POST /system/client.aspx action=4") >= 1; }));
}

TEST_F(ClientSchedulerTest, ActivityIsUploadedAtSendHomeFrequency) {
    test::portalProcess portal;
    context.settings().setString(kSendHomeFrequencyKey, u"50");
    auto options = optionsFor(portal);
    // A 1h first poll delay keeps polls out of the way, so the only POST comes from the 50ms
    // send-home upload of the queued activity.
    options.firstPollDelay = 1h;
    clientScheduler scheduler(context, options);
    scheduler.Start(&sink);
    scheduler.activities().add({kRequestWebsite, u"pc1", u"", u"blocked.example", u"0", 0});
    ASSERT_TRUE(eventually([&] { return scheduler.activities().size() == 0; }));
    EXPECT_EQ(countRecords(portal, "POST /system/client.aspx action=3"), 1u);
}

TEST_F(ClientSchedulerTest, TheServiceIsStartedAfterEachPoll) {
    test::TempDir dir;
    const std::string script = dir / "systemctl";
    // The fake systemctl appends its arguments to the calls file, so the file must hold exactly
    // one "start velService" line.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << (dir / "calls") << "\n";
    ::chmod(script.c_str(), 0755);
    ::setenv("VEL_SYSTEMCTL", script.c_str(), 1);
    test::portalProcess portal;
    clientScheduler scheduler(context, optionsFor(portal));
    scheduler.Start(&sink);
    ASSERT_TRUE(eventually([&] {
        std::stringstream text;
        text << std::ifstream(dir / "calls").rdbuf();
        return text.str() == "start velService\n";
    }));
}

// A portal that holds its answer must not hold the client's exit: the poll
// under way is cancelled and every thread joined at once.
TEST_F(ClientSchedulerTest, StopEndsAPollUnderWayAndJoinsEveryThread) {
    // The portal holds each answer for 30 seconds, which keeps the first poll in flight when Stop
    // is called.
    test::portalProcess portal({{kEmptyBody, {"--delay-ms", "30000"}}});
    clientScheduler scheduler(context, optionsFor(portal));
    scheduler.Start(&sink);
    scheduler.StartTemporaryAccess();
    ASSERT_TRUE(eventually([&] { return countRecords(portal, "GET") >= 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    scheduler.Stop();
    // Stop must return well under the portal's 30s delay, so the held request is cut off rather
    // than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_FALSE(scheduler.monitor().running());
    EXPECT_EQ(scheduler.polls(), 1u);  // the cut-off batch ended, nothing more began
    pipeConnection caller;
    // A 1ms retry pause makes the expected failed connect return quickly.
    pipeConnection::setConnectRetryPauseForTest(1ms);
    EXPECT_NE(caller.connect(msg::kPipeClientIE), 0);  // the pipes are closed
}

TEST_F(ClientSchedulerTest, TemporaryAccessStartsAndCancels) {
    test::portalProcess portal;
    auto options = optionsFor(portal);
    options.firstPollDelay = 1h;
    clientScheduler scheduler(context, options);
    scheduler.Start(&sink);
    scheduler.StartTemporaryAccess();
    EXPECT_TRUE(context.temporaryAccess);
    // endTime is above zero while temporary access is active and returns to 0 after it is
    // cancelled.
    EXPECT_GT(scheduler.temporaryAccessTime().endTime(), 0);
    scheduler.CancelTemporaryAccess();
    EXPECT_FALSE(context.temporaryAccess);
    EXPECT_EQ(scheduler.temporaryAccessTime().endTime(), 0);
}

}  // namespace
}  // namespace vel
