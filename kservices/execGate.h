#pragma once
// The program-start gate: fanotify FAN_OPEN_EXEC_PERM marks hold every program
// start in the kernel until it is answered. See execGate.cpp for who owns a
// held start and who may answer it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vel::kservices {

struct gateSettings {
    // Folders whose programs are held; empty: every filesystem that can hold programs.
    std::vector<std::string> watchFolders;
    std::chrono::milliseconds decisionLimit{300000};
    std::chrono::milliseconds callbackLimit{10000};
    size_t maxHeld = 1024;
    // How many questions may be asked at once; one more worker always reads.
    unsigned callbackThreads = 4;

    // The defaults, overridden by $VEL_KSERVICES_WATCH, $VEL_KSERVICES_DECISION_LIMIT_MS
    // and $VEL_KSERVICES_CALLBACK_LIMIT_MS.
    static gateSettings fromEnvironment();
};

// What the gate asks about each start. Returns 1 (allow), or 0 with `pending`
// left 0 (refuse) or set to 1 (the decision follows through deliverDecision).
using startQuestion = std::function<int(const std::u16string& path, uint32_t pid, int32_t& pending)>;

class execGate {
public:
    execGate() = default;
    execGate(const execGate&) = delete;
    execGate& operator=(const execGate&) = delete;
    ~execGate() { stop(); }

    // Places the marks and starts the threads. False with `why` set when
    // fanotify permission events are not available or no mark could be placed.
    bool start(const gateSettings& settings, startQuestion question, std::string& why);
    // Answers every held start (allowed), releases the marks, joins the threads.
    void stop();
    bool active() const { return active_.load(); }

    // A decision code for the oldest start waiting for one.
    void deliverDecision(uint32_t code);
    // The process completed an exec or exited: its interpreter opens are over.
    void forgetProcess(uint32_t pid);

    struct counters {
        uint64_t reported = 0;         // starts handed to the question
        uint64_t ownProcess = 0;       // allowed at once: the adapter's own process
        uint64_t interpreters = 0;     // allowed at once: interpreter of a start
        uint64_t overflowAllowed = 0;  // allowed at once: too many held, or callbacks stuck
        uint64_t decisionTimeouts = 0; // pending starts refused at the decision limit
        uint64_t callbackTimeouts = 0; // starts allowed at the callback limit
        uint64_t droppedDecisions = 0; // codes that had no start to answer
        uint64_t kernelOverflows = 0;  // queue overflow notices from the kernel
        size_t marks = 0;
    };
    counters stats() const;

private:
    struct fileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const fileId&) const = default;
    };
    enum class heldState { queued, asking, pending };
    struct heldStart {
        int fd = -1;
        uint32_t pid = 0;
        std::u16string path;
        std::vector<fileId> interpreter;  // what this program's start opens next
        heldState state = heldState::queued;
        std::chrono::steady_clock::time_point deadline;
    };
    struct expectation {
        std::vector<fileId> files;
        std::chrono::steady_clock::time_point until;
    };
    using clock = std::chrono::steady_clock;

    bool placeMarks(const gateSettings& settings, std::string& why);
    bool openLoop(std::string& why);
    void closeLoop();
    void workerLoop(size_t slot);
    // Reads one buffer of events and handles it. Called and returns with
    // `lock` held; releases it meanwhile.
    void readEvents(std::unique_lock<std::mutex>& lock, char* buffer, size_t size);
    // Asks the question for the oldest queued start and applies the answer.
    void askOne(std::unique_lock<std::mutex>& lock, size_t slot);
    // Asks about queued starts while a question slot is free.
    void askQueued(std::unique_lock<std::mutex>& lock, size_t slot);
    void armTimerLocked(clock::time_point deadline);
    void rearm(int fd);
    void handleEvent(int fd, uint32_t pid);
    void expireLocked(clock::time_point now);
    clock::time_point nextDeadlineLocked() const;
    // Removes the start from the table and answers it; caller holds mutex_.
    void answerLocked(uint64_t id, bool allow);
    void respondLocked(int fd, bool allow);
    void expectLocked(uint32_t pid, const std::vector<fileId>& files);
    bool allCallbacksStuckLocked(clock::time_point now) const;

    gateSettings settings_;
    startQuestion question_;
    std::atomic<bool> active_{false};
    int fanotify_ = -1;
    int epoll_ = -1;   // every worker waits here; one wakes per readiness
    int stopFd_ = -1;  // eventfd, readable once the gate stops
    int timer_ = -1;   // timerfd for the earliest deadline
    int queued_ = -1;  // semaphore eventfd: one count per start queued for an idle worker
    uint32_t ownPid_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable readersDone_;
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, heldStart> held_;
    std::deque<uint64_t> queue_;          // waiting for a thread to ask the question
    std::deque<uint64_t> pendingOrder_;   // waiting for a decision code, oldest first
    std::deque<uint32_t> earlyCodes_;     // codes that came before their callback returned
    std::deque<clock::time_point> lateCodesExpected_;  // timed-out pending starts
    std::vector<clock::time_point> busySince_;        // per worker thread; max() unless asking
    size_t asking_ = 0;
    size_t reading_ = 0;         // workers between a read and the table
    size_t signalled_ = 0;       // counts in queued_ not yet taken
    clock::time_point armed_ = clock::time_point::max();  // the timer's deadline
    std::unordered_map<uint32_t, expectation> expected_;
    std::atomic<size_t> expectedSize_{0};  // expected_.size(), readable without the lock
    counters stats_;

    std::vector<std::thread> workers_;
};

}  // namespace vel::kservices
