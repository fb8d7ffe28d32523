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

std::time_t LocalDay::instantAt(int64_t seconds) const {
    const int64_t wall = static_cast<int64_t>(midnight) + offsetAtMidnight + seconds;
    const int64_t before = wall - offsetAtMidnight;
    if (!changes || before < change) return static_cast<std::time_t>(before);
    const int64_t after = wall - offsetAfter;
    if (after >= change) return static_cast<std::time_t>(after);
    return change;
}

namespace {

bool offsetAt(std::time_t t, long& offset) {
    std::tm fields{};
    if (!toLocalFields(t, fields)) return false;
    offset = fields.tm_gmtoff;
    return true;
}

// Fills the offsets of the day [midnight, until).
bool findOffsets(LocalDay& day, std::time_t until) {
    long atEnd = 0;
    if (!offsetAt(day.midnight, day.offsetAtMidnight) || !offsetAt(until - 1, atEnd)) return false;
    day.changes = atEnd != day.offsetAtMidnight;
    if (!day.changes) return true;
    // The first instant with a different offset; zones change at most once a day.
    std::time_t low = day.midnight, high = until - 1;
    while (high - low > 1) {
        const std::time_t mid = low + (high - low) / 2;
        long offset = 0;
        if (!offsetAt(mid, offset)) return false;
        (offset == day.offsetAtMidnight ? low : high) = mid;
    }
    day.change = high;
    day.offsetAfter = atEnd;
    return true;
}

}  // namespace

bool Clock::localDay(LocalDay& out) const {
    const std::time_t t = now();
    const unsigned generation = zoneGeneration.load(std::memory_order_acquire);
    {
        std::lock_guard<std::mutex> guard(cacheLock_);
        if (cache_.valid && cache_.zoneGeneration == generation && t >= cache_.day.midnight && t < cache_.until) {
            out = cache_.day;
            out.now = t;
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
    LocalDay day;
    day.now = t;
    day.weekday = today.tm_wday;
    day.midnight = midnight;

    std::tm nextFields = midnightFields;
    nextFields.tm_mday += 1;
    std::time_t nextMidnight = 0;
    if (!fromLocalFields(nextFields, nextMidnight) || nextMidnight <= midnight) {
        // No sound end of the day: judge by the offset at this instant alone.
        if (!offsetAt(midnight, day.offsetAtMidnight)) return false;
        out = day;
        return true;
    }
    if (!findOffsets(day, nextMidnight)) return false;
    out = day;

    // Cache the day only when its bounds are unambiguous: every instant in
    // [midnight, next midnight) must carry today's date.
    std::tm lastSecond{};
    if (midnight <= t && nextMidnight > t && toLocalFields(nextMidnight - 1, lastSecond) &&
        sameDate(lastSecond, today)) {
        std::lock_guard<std::mutex> guard(cacheLock_);
        cache_ = Cache{day, nextMidnight, generation, true};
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
