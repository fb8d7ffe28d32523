#include "platform/Clock.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// Bumped when a test moves the zone, so that no cached day outlives it.
std::atomic<unsigned> zoneGeneration{0};

bool sameDate(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

bool toLocalFields(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

bool fromLocalFields(std::tm fields, std::time_t& out) {
    fields.tm_isdst = -1;
    errno = 0;
    std::time_t t = std::mktime(&fields);
    // -1 is also one second before the epoch; only errno tells them apart.
    if (t == static_cast<std::time_t>(-1) && errno != 0) return false;
    out = t;
    return true;
}

std::time_t localInstant(int year, int month, int day, int hour, int minute, int second) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    std::time_t t = 0;
    fromLocalFields(fields, t);
    return t;
}

bool Clock::localDay(LocalDay& out) const {
    const std::time_t t = now();
    const unsigned generation = zoneGeneration.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        if (cache_.valid && cache_.zoneGeneration == generation && t >= cache_.from && t < cache_.until) {
            out = LocalDay{t, cache_.weekday, cache_.from};
            return true;
        }
    }

    std::tm today{};
    if (!toLocalFields(t, today)) return false;
    std::tm midnightFields = today;
    midnightFields.tm_hour = 0;
    midnightFields.tm_min = 0;
    midnightFields.tm_sec = 0;
    std::time_t midnight = 0;
    if (!fromLocalFields(midnightFields, midnight)) return false;
    out = LocalDay{t, today.tm_wday, midnight};

    // Cache the day only when its bounds are unambiguous: every instant in
    // [midnight, next midnight) must carry today's date.
    std::tm nextFields = midnightFields;
    nextFields.tm_mday += 1;
    std::time_t nextMidnight = 0;
    std::tm lastSecond{};
    if (midnight <= t && fromLocalFields(nextFields, nextMidnight) && nextMidnight > t &&
        toLocalFields(nextMidnight - 1, lastSecond) && sameDate(lastSecond, today)) {
        std::lock_guard<std::mutex> guard(cacheLock_);
        cache_ = Cache{midnight, nextMidnight, today.tm_wday, generation, true};
    }
    return true;
}

std::time_t SystemClock::now() const { return std::time(nullptr); }

std::time_t ManualClock::now() const {
    reads_.fetch_add(1, std::memory_order_relaxed);
    return instant_.load(std::memory_order_relaxed);
}

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

void setTimeZoneForTest(const char* zone) {
    if (zone)
        ::setenv("TZ", zone, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace platform
