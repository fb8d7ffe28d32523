/*
 * Tests temporaryAccess against a clientContext run by a manual clock, with a RecordingSink set as
 * the context's event sink in SetUp. The first test reads end times off the manual clock. The
 * others use real time with short grant lengths and wait on the sink for kAccessTimeTick, which is
 * sent when a grant runs out by itself.
 */
#include "client/enforcement/temporaryAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "tests/client/enforcement/recordingSink.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

class TemporaryAccessTest : public ::testing::Test {
protected:
    void SetUp() override { context.setEventSink(&sink); }
    void sleepUntil(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

    // The manual clock starts at 1'000'000, so a default grant started at once ends at 1'000'000 +
    // 1200 in the clock's units.
    platform::ManualClock clock{1'000'000};
    clientContext context{clock};
    test::RecordingSink sink;
};

TEST_F(TemporaryAccessTest, StartRecordsTheEndAndCancelClearsIt) {
    temporaryAccess access(context);
    EXPECT_EQ(access.endTime(), 0);
    ASSERT_TRUE(access.start());
    EXPECT_TRUE(context.temporaryAccess);
    EXPECT_EQ(access.endTime(), 1'000'000 + 1200);
    clock.set(1'000'500);
    // Moving the clock 500 forward gives an end 500 later than the first one, not 1200 added to
    // the old end.
    access.start();  // a second start counts from now
    EXPECT_EQ(access.endTime(), 1'000'500 + 1200);
    access.cancel();
    EXPECT_FALSE(context.temporaryAccess);
    EXPECT_EQ(access.endTime(), 0);
    access.stop();
    // Neither the cancel nor the stop sends a tick.
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 0u);
    EXPECT_FALSE(access.start());  // stopped for good
}

TEST_F(TemporaryAccessTest, TheTimeEndsByItselfWithATick) {
    // A 100 ms grant keeps the wait short; the tick must come only after the flag, active() and
    // the end time have all been cleared.
    temporaryAccess access(context, 100ms);
    access.start();
    ASSERT_TRUE(sink.waitFor(event::kAccessTimeTick, 1, 10s));
    EXPECT_FALSE(context.temporaryAccess);
    EXPECT_FALSE(access.active());
    EXPECT_EQ(access.endTime(), 0);
}

// A grant that was cancelled and one that was replaced must not end the
// grant that followed them.
TEST_F(TemporaryAccessTest, AnEarlierGrantNeverEndsALaterOne) {
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancel, then start" : "start twice");
        sink.clear();
        temporaryAccess access(context, 2000ms);
        const auto t0 = std::chrono::steady_clock::now();
        access.start();
        sleepUntil(t0 + 800ms);
        if (cancelFirst) access.cancel();
        access.start();           // ends about t0 + 2800 ms
        // At this point the first grant, started at t0, would have run out at t0 + 2000 ms.
        sleepUntil(t0 + 2300ms);  // well past the first grant's end
        EXPECT_TRUE(context.temporaryAccess);
        EXPECT_EQ(sink.count(event::kAccessTimeTick), 0u);
        ASSERT_TRUE(sink.waitFor(event::kAccessTimeTick, 1, 10s));
        // The second grant starts at about t0 + 800 ms, so its tick cannot come earlier than about
        // 2800 ms; 2700 ms leaves room for timer rounding.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 2700ms);
        EXPECT_FALSE(context.temporaryAccess);
        std::this_thread::sleep_for(100ms);
        // After a further 100 ms there is still only one tick, so the cancelled or replaced grant
        // never sent one of its own.
        EXPECT_EQ(sink.count(event::kAccessTimeTick), 1u);
    }
}

TEST_F(TemporaryAccessTest, StopEndsTheWaiterOfARunningGrant) {
    temporaryAccess access(context);
    access.start();
    const auto t0 = std::chrono::steady_clock::now();
    access.stop();
    // A stop that had to wait out the running grant would take far longer than this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(sink.count(event::kAccessTimeTick), 0u);
}

}  // namespace
}  // namespace vel
