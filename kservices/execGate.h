#pragma once
// The program-start gate: fanotify FAN_OPEN_EXEC_PERM marks hold every program
// start in the kernel until it is answered. See execGate.cpp for who owns a
// held start and who may answer it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kservices/gateClock.h"
#include "kservices/heldStarts.h"
#include "kservices/interpreterExpectations.h"
#include "platform/FileDescriptor.h"

namespace vel::kservices {

struct gateSettings {
    // Folders whose programs are held; empty: every filesystem that can hold programs.
    std::vector<std::string> watchFolders;
    std::chrono::milliseconds decisionLimit{300000};
    std::chrono::milliseconds callbackLimit{10000};
    size_t maxHeld = 1024;
    // How many questions may be asked at once; one more worker always reads.
    unsigned callbackThreads = 4;

    // The defaults, overridden by $VEL_KSERVICES_WATCH, $VEL_KSERVICES_DECISION_LIMIT_MS,
    // $VEL_KSERVICES_CALLBACK_LIMIT_MS and $VEL_KSERVICES_MAX_HELD.
    static gateSettings fromEnvironment();
};

// What the gate asks about each start. Returns 1 (allow), or 0 with `pending`
// left 0 (refuse) or set to 1 (the decision follows through deliverDecision).
using startQuestion = std::function<int(const std::u16string& path, uint32_t pid, int32_t& pending)>;

class execGate {
public:
    execGate();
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
        uint64_t reported = 0;          // starts handed to the question
        uint64_t ownProcess = 0;        // allowed at once: the adapter's own process
        uint64_t interpreters = 0;      // allowed at once: the loader of an allowed start
        uint64_t loaderRefused = 0;     // refused at once: the loader started directly by an account other than root
        uint64_t overflowAllowed = 0;   // allowed at once: callbacks stuck, or root's start with too many held
        uint64_t overflowRefused = 0;   // refused at once: too many held, started by an account other than root
        uint64_t decisionTimeouts = 0;  // pending starts refused at the decision limit
        uint64_t callbackTimeouts = 0;  // starts allowed at the callback limit
        uint64_t droppedDecisions = 0;  // codes that had no start to answer
        uint64_t kernelOverflows = 0;   // queue overflow notices from the kernel
        size_t marks = 0;
    };
    counters stats() const;

private:
    using clock = gateClock;

    bool openLoop(std::string& why);
    void closeLoop();
    void workerLoop(size_t slot);
    // Reads one buffer of events and handles it. Called and returns with
    // `lock` held; releases it meanwhile.
    void readEvents(std::unique_lock<std::mutex>& lock, char* buffer, size_t size);
    void handleEvent(int fd, uint32_t pid);
    // Asks about queued starts while a question slot is free.
    void askQueued(std::unique_lock<std::mutex>& lock, size_t slot);
    void onTimer();
    // Marks the filesystems mounted since the last look. Called and returns
    // with `lock` held; releases it meanwhile.
    void onMountsChanged(std::unique_lock<std::mutex>& lock);
    void armTimerLocked(clock::time_point deadline);
    void rearm(int fd);
    // Carries out the table's answer; caller holds mutex_.
    void answerLocked(heldStart& start, bool allow);
    void respondLocked(int fd, bool allow);

    const gateClock& clock_;
    gateSettings settings_;
    startQuestion question_;
    std::atomic<bool> active_{false};
    platform::FileDescriptor fanotify_;  // closed only under mutex_, once the table is empty
    platform::FileDescriptor epoll_;     // every worker waits here; one wakes per readiness
    platform::FileDescriptor stopFd_;    // eventfd, readable once the gate stops
    platform::FileDescriptor timer_;     // timerfd for the earliest deadline
    platform::FileDescriptor queued_;    // semaphore eventfd: one count per start queued for an idle worker
    // /proc/self/mountinfo, which polls as changed whenever a filesystem is
    // mounted; open only when every filesystem is watched.
    platform::FileDescriptor mounts_;
    uint32_t ownPid_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable readersDone_;
    bool stopping_ = false;
    size_t reading_ = 0;                                  // workers between a read and the table
    size_t signalled_ = 0;                                // counts in queued_ not yet taken
    clock::time_point armed_ = clock::time_point::max();  // the timer's deadline
    heldStarts table_;
    interpreterExpectations expected_;
    counters stats_;  // the loop's own counts; the table keeps the rest

    std::vector<std::thread> workers_;
};

}  // namespace vel::kservices
