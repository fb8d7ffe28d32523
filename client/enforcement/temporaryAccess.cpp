/*
 * Keeps the context's temporary access flag and ends it from one waiter thread. start and cancel
 * change the state under lock_ and wake the waiter, which sleeps until end_ of the current grant.
 * Each start or cancel raises grant_, so a wake-up caused by a later call is told apart from the
 * timeout of the grant the waiter was timing.
 */
#include "client/enforcement/temporaryAccess.h"

namespace vel {

temporaryAccess::temporaryAccess(clientContext& context, std::chrono::milliseconds length)
    : context_(context), length_(length) {}

temporaryAccess::~temporaryAccess() { stop(); }

bool temporaryAccess::start() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return false;
        ++grant_;
        active_ = true;
        // The waiter times out on the steady clock, so a change of the wall clock does not move
        // the real end; endTime_ is only the end as reported on the context's clock.
        end_ = std::chrono::steady_clock::now() + length_;
        // With the default 1200 s length, a start at clock time 1000 reports an end of 2200.
        endTime_ = static_cast<int64_t>(context_.clock().now()) +
                   std::chrono::duration_cast<std::chrono::seconds>(length_).count();
        context_.temporaryAccess.store(true);
        // The thread is made on the first start only; every later grant is served by the same
        // waiter.
        if (!waiter_.joinable()) waiter_ = std::thread([this] { wait(); });
    }
    changed_.notify_all();
    return true;
}

void temporaryAccess::cancel() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++grant_;
        active_ = false;
        endTime_ = 0;
        context_.temporaryAccess.store(false);
    }
    changed_.notify_all();
}

int64_t temporaryAccess::endTime() const {
    std::lock_guard<std::mutex> guard(lock_);
    return endTime_;
}

bool temporaryAccess::active() const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_;
}

void temporaryAccess::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (waiter_.joinable()) waiter_.join();
}

void temporaryAccess::wait() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        if (!active_) {
            changed_.wait(guard);
            continue;
        }
        const uint64_t grant = grant_;
        const auto end = end_;
        // A true predicate means a stop or another start or cancel woke it, and the loop takes the
        // new state; only a timeout with the same grant falls through.
        if (changed_.wait_until(guard, end, [&] { return stopping_ || grant_ != grant; })) continue;
        // This grant ran its full length and nothing replaced it meanwhile.
        active_ = false;
        endTime_ = 0;
        context_.temporaryAccess.store(false);
        // The lock is dropped around the sink call, so a sink that calls start, cancel or endTime
        // does not block on this non-recursive mutex.
        guard.unlock();
        if (clientEventSink* sink = context_.eventSink()) sink->onClientEvent(event::kAccessTimeTick, 0);
        guard.lock();
    }
}

}  // namespace vel
