#pragma once
// One owned thread that runs queued jobs in order, so a request thread can
// hand off work that may wait (for the activity list lock, for the portal)
// and answer its caller without waiting itself. Stands in for the
// short-lived thread per job: same hand-off, but the thread is joined.
//
// The queue is bounded: a job offered while it is full is dropped and
// counted, so a stalled consumer (a portal that is down) cannot grow memory
// without limit. stop() runs the jobs already queued, then joins.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vel {

class backgroundWorker {
public:
    explicit backgroundWorker(size_t capacity = 4096);
    ~backgroundWorker();
    backgroundWorker(const backgroundWorker&) = delete;
    backgroundWorker& operator=(const backgroundWorker&) = delete;

    // False when the job was dropped (queue full or stopped).
    bool post(std::function<void()> job);
    // Runs what is queued and ends the thread; later posts are refused.
    void stop();
    // Returns once every job posted before the call has run.
    void drain();
    uint64_t dropped() const;

private:
    void run();

    const size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool running_ = false;   // a job is being run
    bool finished_ = false;  // the thread has left
    uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace vel
