/*
 * Keeps every event reported through clientEventSink as a pair of event code and request flags in
 * a vector guarded by a mutex, so a test thread can read the events while another thread reports
 * them. onClientEvent appends a pair and then wakes all waiters. waitFor sleeps on the condition
 * variable until the code has been seen often enough or the limit runs out.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "client/rules/clientEventSink.h"

namespace vel::test {

// Records every event; tests wait for a count.
class RecordingSink : public clientEventSink {
public:
    void onClientEvent(uint32_t eventCode, uint32_t requestFlags) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            events_.emplace_back(eventCode, requestFlags);
        }
        // Notifying after the guard is released lets a woken waiter take the lock at once.
        changed_.notify_all();
    }
    std::vector<std::pair<uint32_t, uint32_t>> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    size_t count(uint32_t code) const {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (auto& e : events_) n += e.first == code;
        return n;
    }
    bool waitFor(uint32_t code, size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> guard(lock_);
        // The predicate recounts the whole vector on each wake, so events recorded before the call
        // also count; false means the limit ran out first.
        return changed_.wait_for(guard, limit, [&] {
            size_t seen = 0;
            for (auto& e : events_) seen += e.first == code;
            return seen >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
    }

private:
    // Mutable so the const readers and waitFor can lock it and wait.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<uint32_t, uint32_t>> events_;
};

}  // namespace vel::test
