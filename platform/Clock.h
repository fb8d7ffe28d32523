#pragma once
// Local time for the access-time windows. The system clock reads the real
// time; tests use a manual clock set to a given instant, with the zone taken
// from TZ. Calendar fields come from the C library's local-time functions so
// that daylight-saving changes follow the zone database.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace platform {

// Today's view of one instant in local time.
struct LocalDay {
    std::time_t now = 0;
    int weekday = 0;           // Sunday 0 ... Saturday 6
    std::time_t midnight = 0;  // today's date at 00:00:00, converted back to a time value
    // The zone's offset from UTC at midnight, and the one change of offset
    // within the day if there is one (a daylight-saving day).
    long offsetAtMidnight = 0;
    bool changes = false;
    std::time_t change = 0;  // first instant of the new offset
    long offsetAfter = 0;

    // The instant at which today's wall clock shows `seconds` after 00:00
    // (beyond 24 hours runs on into the next day at the last offset). A wall
    // time that occurs twice gives its first occurrence; one skipped by the
    // clock gives the moment of the skip.
    std::time_t instantAt(int64_t seconds) const;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::time_t now() const = 0;

    // The local weekday and today's midnight for `now()`. False when the local
    // calendar fields cannot be computed. Repeated calls within one local day
    // reuse the last conversion.
    bool localDay(LocalDay& out) const;

private:
    struct Cache {
        LocalDay day;           // its `now` is not used
        std::time_t until = 0;  // [day.midnight, until) is one local day
        unsigned zoneGeneration = 0;
        bool valid = false;
    };
    mutable std::mutex cacheLock_;
    mutable Cache cache_;
};

class SystemClock final : public Clock {
public:
    std::time_t now() const override;
};

// A clock that stands still at the instant it was given; counts its reads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::time_t instant = 0) : instant_(instant) {}
    std::time_t now() const override;
    void set(std::time_t instant) { instant_.store(instant, std::memory_order_relaxed); }
    unsigned reads() const { return reads_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::time_t> instant_;
    mutable std::atomic<unsigned> reads_{0};
};

// The process-wide system clock.
const Clock& systemClock();

// Local calendar fields of `t`; false when they cannot be computed.
bool toLocalFields(std::time_t t, std::tm& out);
// Local calendar fields (normalised, DST decided by the zone) back to a time value.
bool fromLocalFields(std::tm fields, std::time_t& out);
// The instant of a local calendar date and time (DST decided by the zone).
std::time_t localInstant(int year, int month, int day, int hour, int minute, int second);

// Sets TZ and makes the C library read it again. For tests and tools that must
// pin the zone; the running client keeps the zone it started with.
void setTimeZoneForTest(const char* zone);

}  // namespace platform
