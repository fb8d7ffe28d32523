#pragma once
// The 20-minute temporary access time the parent grants from the challenge
// page: while it runs every website request is allowed and the monitor ticks.
//
// One waiter thread serves every grant. It sleeps until the current end and
// ends the time only if that grant is still the current one, so a cancelled
// grant can never end a later one, and a second start moves the end to 20
// minutes after the second start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "client/rules/clientContext.h"

namespace vel {

inline constexpr std::chrono::seconds kTemporaryAccessLength{1200};

class temporaryAccess {
public:
    explicit temporaryAccess(clientContext& context, std::chrono::milliseconds length = kTemporaryAccessLength);
    ~temporaryAccess();
    temporaryAccess(const temporaryAccess&) = delete;
    temporaryAccess& operator=(const temporaryAccess&) = delete;

    // Starts (or restarts) the time: the context's flag is set and the end
    // lies `length` from now. False once the object is stopping.
    bool start();
    // Ends the time at once; the end time reads 0 afterwards.
    void cancel();
    // The end as seconds since 1970 on the context's clock; 0 when off.
    int64_t endTime() const;
    bool active() const;

    // Ends the waiter thread and joins it (shutdown). The flag is left as it is.
    void stop();

private:
    void wait();

    clientContext& context_;
    const std::chrono::milliseconds length_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool active_ = false;
    uint64_t grant_ = 0;  // which start the current end belongs to
    std::chrono::steady_clock::time_point end_{};
    int64_t endTime_ = 0;
    std::thread waiter_;
};

}  // namespace vel
