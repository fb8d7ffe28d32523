// The exit event and service control of the platform layer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/NamedEvent.h"
#include "platform/ServiceControl.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Checks four things: a signal sent before any wait is kept; two signals in a row wake only one
// wait; a wait with no limit returns once another thread signals; and the owner can set its own
// event.
TEST(NamedEventTest, ASignalWakesOneWaitAndIsNotLostBeforeIt) {
    vel::test::ScopedRuntime runtime;
    auto event = NamedEvent::create("velEvent");
    ASSERT_TRUE(event) << event.error().message;
    // Nothing has been signalled yet, so a 10 ms wait times out and returns false.
    EXPECT_FALSE(event.value().wait(10ms));

    ASSERT_TRUE(NamedEvent::signal("velEvent"));
    ASSERT_TRUE(NamedEvent::signal("velEvent"));
    // Even a 0 ms wait succeeds, because the earlier signals were stored.
    EXPECT_TRUE(event.value().wait(0ms));
    EXPECT_FALSE(event.value().wait(10ms));  // auto-reset: piled-up signals wake once

    // The thread signals after 50 ms, so the unlimited wait below has to block first and then be
    // woken.
    std::thread signaller([] {
        std::this_thread::sleep_for(50ms);
        NamedEvent::signal("velEvent");
    });
    EXPECT_TRUE(event.value().wait());
    signaller.join();

    ASSERT_TRUE(event.value().set());
    EXPECT_TRUE(event.value().wait(1s));
}

// A signal needs a living owner. It fails before the event is created and again once the object
// that owns it is destroyed.
TEST(NamedEventTest, SignallingAMissingOrDeadEventFails) {
    vel::test::ScopedRuntime runtime;
    EXPECT_FALSE(NamedEvent::signal("velEvent"));
    {
        auto event = NamedEvent::create("velEvent");
        ASSERT_TRUE(event);
        // Moving the event keeps it alive: the moved-to object owns it until the end of the block.
        NamedEvent moved = std::move(event.value());
        EXPECT_TRUE(NamedEvent::signal("velEvent"));
    }
    EXPECT_FALSE(NamedEvent::signal("velEvent"));
    struct stat st {};
    EXPECT_NE(::stat(NamedEvent::path("velEvent").c_str(), &st), 0);  // the owner removed its file
}

// Two creates of one name: the second takes the name over. Replacing the first object then
// destroys it, and it must leave the second one's file in place so that signals still reach the
// second.
TEST(NamedEventTest, ALaterCreatorReplacesAFileLeftBehind) {
    vel::test::ScopedRuntime runtime;
    auto first = NamedEvent::create("velEvent");
    ASSERT_TRUE(first);
    auto second = NamedEvent::create("velEvent");
    ASSERT_TRUE(second);
    first = NamedEvent::create("other");  // the first goes, and must not take the second's file
    ASSERT_TRUE(NamedEvent::signal("velEvent"));
    EXPECT_TRUE(second.value().wait(1s));
}

// Points VEL_SYSTEMCTL at a shell script written in the test folder. The script appends its
// arguments to the calls file and then runs the body it was given, so a test can check the exact
// commands run as well as their outcome.
class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = dir_ / "systemctl";
        calls_ = dir_ / "calls";
    }
    // Clearing the variable stops the fake script from reaching later tests.
    void TearDown() override { ::unsetenv("VEL_SYSTEMCTL"); }
    void fakeSystemctl(const std::string& body) {
        std::ofstream(script_) << "#!/bin/sh\necho \"$@\" >> " << calls_ << "\n" << body << "\n";
        ::chmod(script_.c_str(), 0755);
        ::setenv("VEL_SYSTEMCTL", script_.c_str(), 1);
    }
    std::string calls() {
        std::stringstream text;
        text << std::ifstream(calls_).rdbuf();
        return text.str();
    }

    vel::test::TempDir dir_;
    std::string script_, calls_;
};

TEST_F(ServiceControlTest, StartRunsSystemctlAndReportsItsOutcome) {
    fakeSystemctl("exit 0");
    EXPECT_TRUE(startService("velService"));
    EXPECT_TRUE(serviceRunning("velService"));
    // A zero exit is success for both calls. startService runs "start <name>", and serviceRunning
    // runs "is-active --quiet <name>".
    EXPECT_EQ(calls(), "start velService\nis-active --quiet velService\n");

    fakeSystemctl("exit 5");
    EXPECT_FALSE(startService("velService"));
    EXPECT_FALSE(serviceRunning("velService"));
}

// The value "none" turns service control off. Nothing is run, a start reports success, and the
// service never counts as running.
TEST_F(ServiceControlTest, OffMeansNothingIsRun) {
    ::setenv("VEL_SYSTEMCTL", "none", 1);
    EXPECT_FALSE(serviceManagerAvailable());
    EXPECT_TRUE(startService("velService"));
    EXPECT_FALSE(serviceRunning("velService"));
}

// The script execs a 30 s sleep. A cancel callback that turns true after 100 ms must end the start
// with ECANCELED well within 10 s, and a 100 ms limit must end it with ETIMEDOUT.
TEST_F(ServiceControlTest, AHangingStartEndsOnCancelAndOnTheLimit) {
    fakeSystemctl("exec sleep 30");
    auto t0 = std::chrono::steady_clock::now();
    auto cancelled = startService("velService", 60s, [&] { return std::chrono::steady_clock::now() - t0 > 100ms; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code, ECANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    auto late = startService("velService", 100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ETIMEDOUT);
}

// A path where no file exists makes both calls return failure instead of crashing.
TEST_F(ServiceControlTest, AMissingSystemctlIsAFailureNotACrash) {
    ::setenv("VEL_SYSTEMCTL", (dir_ / "nothing-here").c_str(), 1);
    EXPECT_FALSE(startService("velService"));
    EXPECT_FALSE(serviceRunning("velService"));
}

}  // namespace
}  // namespace platform
