// The table of held starts without the kernel: a clock the test moves, and
// answers recorded in the order the table lets starts go.
#include "kservices/heldStarts.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kservices/velkservices.h"

namespace {

using namespace std::chrono_literals;
using vel::kservices::gateClock;
using vel::kservices::heldLimits;
using vel::kservices::heldStart;
using vel::kservices::heldStarts;

// Time stands still until advance is called, so each deadline below is checked at an exact
// instant; it starts 1000 s past the clock's epoch.
class manualClock final : public gateClock {
public:
    time_point now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    time_point now_{std::chrono::seconds(1000)};
};

// One call of the table's answer callback: the start's fd and whether it was let through. The
// defaulted == lets whole vectors of answers be compared.
struct answer {
    int fd;
    bool allow;
    bool operator==(const answer&) const = default;
};

// The table is built with 2 question slots, room for 8 held starts, a 100 ms callback limit, a
// 1000 ms decision limit and 3 workers. Its answer callback records each answer in the order the
// table gives it.
class heldStartsTable : public ::testing::Test {
protected:
    static constexpr size_t workers = 3;
    heldStartsTable()
        : table_(clock_, [this](heldStart& start, bool allow) {
              answers_.push_back({start.fd, allow});
          }) {
        configure(2, 8);
    }
    void configure(unsigned slots, size_t maxHeld) {
        heldLimits limits;
        limits.callbackLimit = 100ms;
        limits.decisionLimit = 1000ms;
        limits.maxHeld = maxHeld;
        limits.questionSlots = slots;
        table_.configure(limits, workers);
    }
    bool hold(int fd) {
        heldStart start;
        start.fd = fd;
        // pid is 100 + fd, so the start with fd 11 reads back as pid 111.
        start.pid = static_cast<uint32_t>(100 + fd);
        start.path = u"/usr/games/x";
        return table_.hold(start).has_value();
    }
    // Holds a start, asks about it and has the question leave it pending.
    void holdPending(int fd, size_t worker = 0) {
        ASSERT_TRUE(hold(fd));
        const auto asked = table_.nextQuestion(worker);
        ASSERT_TRUE(asked);
        // Result 0 with pending 1 leaves the start waiting for a decision code rather than
        // answered.
        ASSERT_TRUE(table_.answerQuestion(worker, asked->id, 0, 1));
    }

    manualClock clock_;
    std::vector<answer> answers_;
    heldStarts table_;
};

// Three starts but two slots: worker 2 gets no question while both are out, and answering one
// frees a slot for the third start. stats().reported is expected to count all three questions
// handed out.
TEST_F(heldStartsTable, questionsGoOutInArrivalOrderNoMoreThanTheSlots) {
    for (int fd : {11, 12, 13}) ASSERT_TRUE(hold(fd));
    const auto first = table_.nextQuestion(0);
    const auto second = table_.nextQuestion(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pid, 111u);
    EXPECT_EQ(second->pid, 112u);
    EXPECT_EQ(first->path, u"/usr/games/x");
    EXPECT_FALSE(table_.canAsk()) << "both slots are asking";
    EXPECT_FALSE(table_.nextQuestion(2));

    // Result 1 allows, so fd 12 is answered before fd 11's question returns.
    table_.answerQuestion(1, second->id, 1, 0);
    const auto third = table_.nextQuestion(1);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->pid, 113u);
    EXPECT_EQ(answers_, (std::vector<answer>{{12, true}}));
    EXPECT_EQ(table_.stats().reported, 3u);
}

// Each row is a question's result and pending flag, whether the start is answered at once, and
// how. Only result 0 with pending set leaves the start waiting.
TEST_F(heldStartsTable, questionResultDecidesOrWaitsForACode) {
    const struct {
        int result;
        int32_t pending;
        bool answered;
        bool allow;
    } cases[] = {
        {1, 0, true, true},    // allowed
        {1, 1, true, true},    // 1 allows whatever the flag says
        {0, 0, true, false},   // refused
        {0, 1, false, false},  // waits for a decision code
    };
    int fd = 20;
    for (const auto& c : cases) {
        answers_.clear();
        ASSERT_TRUE(hold(++fd));
        const auto asked = table_.nextQuestion(0);
        ASSERT_TRUE(asked);
        const auto waitsUntil = table_.answerQuestion(0, asked->id, c.result, c.pending);
        EXPECT_EQ(waitsUntil.has_value(), !c.answered) << "result " << c.result << " pending " << c.pending;
        if (c.answered)
            EXPECT_EQ(answers_, (std::vector<answer>{{fd, c.allow}}));
        else
            EXPECT_EQ(*waitsUntil, clock_.now() + 1000ms);
    }
}

// Four waiting starts take four codes oldest first. Denied refuses 31, the two allowing codes let
// 32 and 33 through, and the unknown 12345 refuses 34. The fifth code finds no waiting start and
// counts as dropped.
TEST_F(heldStartsTable, decisionCodesAnswerThePendingStartsOldestFirst) {
    configure(4, 8);
    for (int fd : {31, 32, 33, 34}) holdPending(fd);
    table_.deliverDecision(velDecisionDenied);
    table_.deliverDecision(velDecisionAllowed);
    table_.deliverDecision(velDecisionAllowedClientStopped);
    table_.deliverDecision(12345);               // unknown: refused
    table_.deliverDecision(velDecisionAllowed);  // nobody waits for it
    EXPECT_EQ(answers_, (std::vector<answer>{{31, false}, {32, true}, {33, true}, {34, false}}));
    EXPECT_EQ(table_.stats().droppedDecisions, 1u);
    EXPECT_EQ(table_.size(), 0u);
}

// A code that comes while the question is still out is kept. When the question then returns
// pending, the kept code decides at once, so answerQuestion gives no deadline.
TEST_F(heldStartsTable, codeBeforeItsQuestionReturnsIsKeptForIt) {
    ASSERT_TRUE(hold(41));
    const auto asked = table_.nextQuestion(0);
    ASSERT_TRUE(asked);
    table_.deliverDecision(velDecisionDenied);  // the service decided before its callback returned
    EXPECT_TRUE(answers_.empty());
    EXPECT_FALSE(table_.answerQuestion(0, asked->id, 0, 1));
    EXPECT_EQ(answers_, (std::vector<answer>{{41, false}}));

    // A code kept for a question that then answers without pending belongs to nobody.
    ASSERT_TRUE(hold(42));
    const auto other = table_.nextQuestion(0);
    ASSERT_TRUE(other);
    table_.deliverDecision(velDecisionAllowed);
    // This question answers without pending, so the kept code is dropped. 43 then stays waiting,
    // and only 41 and 42 have answers.
    table_.answerQuestion(0, other->id, 0, 0);
    EXPECT_EQ(table_.stats().droppedDecisions, 1u);
    holdPending(43);
    EXPECT_EQ(answers_.size(), 2u) << "the stale code answered a later start";
}

// 52 waits for a code until now + 1000 ms. 51 is queued but not asked, so its callback deadline at
// now + 100 ms comes first.
TEST_F(heldStartsTable, deadlinesAllowAStuckQuestionAndRefuseAMissingDecision) {
    holdPending(52, 1);     // pending: decision deadline
    ASSERT_TRUE(hold(51));  // queued: callback deadline
    const auto queuedDeadline = clock_.now() + 100ms;
    EXPECT_EQ(table_.nextDeadline(), queuedDeadline);

    clock_.advance(99ms);
    table_.expire();
    EXPECT_TRUE(answers_.empty());
    // At exactly 100 ms the callback deadline has passed, and the queued start is allowed rather
    // than refused.
    clock_.advance(1ms);
    table_.expire();
    EXPECT_EQ(answers_, (std::vector<answer>{{51, true}}));
    // Only 52's decision deadline is left: the time it was held plus 1000 ms.
    EXPECT_EQ(table_.nextDeadline(), queuedDeadline - 100ms + 1000ms);

    // At 1000 ms after the hold, 52 is refused. With nothing held, nextDeadline gives
    // time_point::max().
    clock_.advance(900ms);
    table_.expire();
    EXPECT_EQ(answers_, (std::vector<answer>{{51, true}, {52, false}}));
    EXPECT_EQ(table_.nextDeadline(), gateClock::time_point::max());
    EXPECT_EQ(table_.stats().callbackTimeouts, 1u);
    EXPECT_EQ(table_.stats().decisionTimeouts, 1u);

    // The refused start's late code must not answer the start left pending after it...
    holdPending(53);
    // The first code after 52's timeout is taken as 52's late answer and dropped. Only the next
    // code reaches 53.
    table_.deliverDecision(velDecisionAllowed);
    EXPECT_EQ(answers_.size(), 2u) << "the late code answered a start it was not for";
    table_.deliverDecision(velDecisionDenied);
    EXPECT_EQ(answers_.back(), (answer{53, false}));
    // ...but after one more decision limit it is not waited for any more.
    clock_.advance(1001ms);
    holdPending(54);
    table_.deliverDecision(velDecisionAllowed);
    EXPECT_EQ(answers_.back(), (answer{54, true}));
}

// expire has already allowed the start at its deadline, so the question's later refusal gives no
// second answer and no deadline.
TEST_F(heldStartsTable, resultOfAQuestionAnsweredAtItsDeadlineIsDropped) {
    ASSERT_TRUE(hold(61));
    const auto asked = table_.nextQuestion(0);
    ASSERT_TRUE(asked);
    clock_.advance(100ms);
    table_.expire();
    EXPECT_FALSE(table_.answerQuestion(0, asked->id, 0, 0));
    EXPECT_EQ(answers_, (std::vector<answer>{{61, true}}));
}

// With room for 3, the fourth start is turned away, and the heldStart passed in keeps its fields.
TEST_F(heldStartsTable, fullTableOrStuckSlotsTurnStartsAway) {
    configure(2, 3);
    heldStart refused;
    for (int fd : {71, 72, 73}) ASSERT_TRUE(hold(fd));
    refused.fd = 74;
    refused.path = u"/bin/x";
    EXPECT_TRUE(table_.full());
    EXPECT_FALSE(table_.hold(refused));
    EXPECT_EQ(refused.fd, 74) << "a start turned away stays with the caller";
    EXPECT_EQ(refused.path, u"/bin/x");

    // Both slots asking past the callback limit: the table no longer takes starts.
    table_.releaseAll();
    answers_.clear();
    configure(2, 8);
    ASSERT_TRUE(hold(81));
    ASSERT_TRUE(hold(82));
    const auto first = table_.nextQuestion(0);
    const auto second = table_.nextQuestion(1);
    ASSERT_TRUE(first && second);
    // At 99 ms both slots are asking but not yet past the callback limit, so a start is still
    // taken. At 100 ms the next one is turned away although the table has room. turnedAway then
    // counts 74 and 84.
    clock_.advance(99ms);
    EXPECT_TRUE(hold(83));
    clock_.advance(1ms);
    EXPECT_FALSE(hold(84));
    EXPECT_FALSE(table_.full()) << "turned away for the stuck slots, not for room";
    table_.answerQuestion(0, first->id, 1, 0);
    EXPECT_TRUE(hold(85)) << "a slot is free again";
    EXPECT_EQ(table_.stats().turnedAway, 2u);
}

// releaseAll allows both the waiting start and the one whose question is out. The late answer and
// code that follow change nothing and leave the table empty.
TEST_F(heldStartsTable, releaseAllowsEverythingAndForgetsCodesInFlight) {
    holdPending(92);
    ASSERT_TRUE(hold(91));
    const auto asked = table_.nextQuestion(1);
    ASSERT_TRUE(asked);
    table_.releaseAll();
    ASSERT_EQ(answers_.size(), 2u);
    for (const auto& a : answers_) EXPECT_TRUE(a.allow);
    table_.answerQuestion(1, asked->id, 0, 0);
    table_.deliverDecision(velDecisionDenied);
    EXPECT_EQ(answers_.size(), 2u);
    EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
