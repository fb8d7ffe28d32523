#pragma once
// The gate's monotonic time. Behind an interface so that the table of held
// starts and the interpreter expectations can be driven by tests without
// waiting for real deadlines.
#include <chrono>

namespace vel::kservices {

class gateClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~gateClock() = default;
    virtual time_point now() const = 0;

    // std::chrono::steady_clock: CLOCK_MONOTONIC, the clock the gate's timerfd reads.
    static const gateClock& steady();
};

}  // namespace vel::kservices
