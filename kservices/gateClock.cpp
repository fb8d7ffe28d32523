/*
 * Supplies the gate's clock, backed by std::chrono::steady_clock.
 */
#include "kservices/gateClock.h"

namespace vel::kservices {
namespace {

class steadyClock final : public gateClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const gateClock& gateClock::steady() {
    // One function-local instance, built on the first call and shared by every caller.
    static const steadyClock clock;
    return clock;
}

}  // namespace vel::kservices
