#pragma once
// The table of program starts the kernel holds for us: who is asked next, how
// long each start may wait, and which start a decision code answers. Pure
// logic over an injectable clock; it reads no descriptor and takes no lock.
// Its owner (the gate) serialises every call and carries the answers out.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kservices/gateClock.h"

namespace vel::kservices {

// A file as the kernel knows it, independent of the name it was reached by.
struct fileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const fileId&) const = default;
};

struct heldStart {
    int fd = -1;  // the fanotify event's descriptor; the answer goes out with it
    uint32_t pid = 0;
    std::u16string path;
    std::vector<fileId> interpreter;  // what this program's start opens next
};

struct heldLimits {
    std::chrono::milliseconds callbackLimit{10000};   // the question must return by then
    std::chrono::milliseconds decisionLimit{300000};  // a pending start's code must come by then
    size_t maxHeld = 1024;
    unsigned questionSlots = 4;  // questions asked at once
};

class heldStarts {
public:
    using time_point = gateClock::time_point;
    // Carries out the answer for a start the table has just let go of. Called
    // from inside the table's operations, so under the owner's lock: no other
    // thread can answer the same start.
    using answerFn = std::function<void(heldStart& start, bool allow)>;

    struct counters {
        uint64_t reported = 0;          // starts handed to the question
        uint64_t turnedAway = 0;        // refused entry: too many held, or every question stuck
        uint64_t decisionTimeouts = 0;  // pending starts refused at the decision limit
        uint64_t callbackTimeouts = 0;  // starts allowed at the callback limit
        uint64_t droppedDecisions = 0;  // codes that had no start to answer
    };

    struct question {
        uint64_t id = 0;
        std::u16string path;
        uint32_t pid = 0;
    };

    heldStarts(const gateClock& clock, answerFn answer) : clock_(clock), answer_(std::move(answer)) {}
    heldStarts(const heldStarts&) = delete;
    heldStarts& operator=(const heldStarts&) = delete;

    // New limits and `workers` asking threads; the table must be empty.
    void configure(const heldLimits& limits, size_t workers);

    // Takes the start in and queues it for the question. Returns its deadline,
    // or nothing when the table is full or every question slot has been stuck
    // past the callback limit: `start` is then left untouched for the caller
    // to allow at once.
    std::optional<time_point> hold(heldStart& start);

    // A start is queued and a question slot is free.
    bool canAsk() const { return !queue_.empty() && asking_ < limits_.questionSlots; }
    size_t queued() const { return queue_.size(); }
    size_t freeSlots() const { return asking_ < limits_.questionSlots ? limits_.questionSlots - asking_ : 0; }
    size_t size() const { return held_.size(); }
    bool full() const { return held_.size() >= limits_.maxHeld; }

    // The oldest queued start still held, now being asked about by `worker`.
    // Nothing when no slot is free or nothing is queued.
    std::optional<question> nextQuestion(size_t worker);
    // The question's result for start `id`: 1 allows, 0 with `pending` 0
    // refuses, 0 with `pending` set waits for a decision code. Returns the new
    // deadline when the start now waits for a code. A result for a start
    // answered meanwhile (deadline, release) is dropped.
    std::optional<time_point> answerQuestion(size_t worker, uint64_t id, int result, int32_t pending);

    // A decision code: answers the oldest start waiting for one.
    void deliverDecision(uint32_t code);
    // Answers every start whose deadline has passed.
    void expire();
    // The earliest deadline in the table; time_point::max() when empty.
    time_point nextDeadline() const;
    // Allows everything held and forgets every code and question in flight.
    void releaseAll();

    const counters& stats() const { return stats_; }

private:
    enum class stage { queued, asking, pending };
    struct entry {
        heldStart start;
        stage state = stage::queued;
        time_point deadline;
    };

    void answer(uint64_t id, bool allow);
    bool everySlotStuck(time_point now) const;
    void forgetLateCodes(time_point now);

    const gateClock& clock_;
    answerFn answer_;
    heldLimits limits_;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, entry> held_;
    std::deque<uint64_t> queue_;                // waiting for a thread to ask the question
    std::deque<uint64_t> pendingOrder_;         // waiting for a decision code, oldest first
    std::deque<uint32_t> earlyCodes_;           // codes that came before their question returned
    std::deque<time_point> lateCodesExpected_;  // timed-out pending starts
    std::vector<time_point> busySince_;         // per worker; max() unless asking
    size_t asking_ = 0;
    counters stats_;
};

}  // namespace vel::kservices
