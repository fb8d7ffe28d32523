/*
 * Runs posted jobs in order on one thread started by the constructor; every member shares one
 * mutex and condition variable, and the lock is let go while a job runs, so posts keep working
 * meanwhile.
 */
#include "client/enforcement/backgroundWorker.h"

namespace vel {

backgroundWorker::backgroundWorker(size_t capacity) : capacity_(capacity) {
    thread_ = std::thread(&backgroundWorker::run, this);
}

backgroundWorker::~backgroundWorker() { stop(); }

bool backgroundWorker::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= capacity_) {
        ++dropped_;
        return false;
    }
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return true;
}

void backgroundWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void backgroundWorker::drain() {
    std::unique_lock lock(mutex_);
    // Waits for an empty queue with no popped job still running, or for the thread to have left,
    // so a drain after stop returns.
    changed_.wait(lock, [this] { return (jobs_.empty() && !running_) || finished_; });
}

uint64_t backgroundWorker::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void backgroundWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Empty here means stop was called, since jobs queued before it still run first.
        if (jobs_.empty()) {  // stopping, nothing left
            finished_ = true;
            changed_.notify_all();
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        changed_.notify_all();
    }
}

}  // namespace vel
