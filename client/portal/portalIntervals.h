#pragma once
// How often the scheduler polls the portal and uploads activity. The portal
// changes both through the settings "callHomeFrequency" and
// "sendHomeFrequency" (milliseconds); the poll and upload threads read them.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "foundation/WideString.h"

namespace vel {

class settingBucket;

inline constexpr char16_t kCallHomeFrequencyKey[] = u"callHomeFrequency";
inline constexpr char16_t kSendHomeFrequencyKey[] = u"sendHomeFrequency";
inline constexpr int32_t kDefaultPollIntervalMs = 120000;
inline constexpr int32_t kDefaultUploadIntervalMs = 15000;

class portalIntervals {
public:
    std::chrono::milliseconds poll() const { return std::chrono::milliseconds(poll_.load()); }
    std::chrono::milliseconds upload() const { return std::chrono::milliseconds(upload_.load()); }
    void setPoll(int32_t ms) { poll_.store(ms); }
    void setUpload(int32_t ms) { upload_.store(ms); }

    // Takes both settings where they hold a number. An absent or empty value,
    // and one that is not a positive number, leaves that interval as it was:
    // an interval of zero would turn the thread into a busy loop.
    void takeFromSettings(const settingBucket& settings);

private:
    std::atomic<int32_t> poll_{kDefaultPollIntervalMs};
    std::atomic<int32_t> upload_{kDefaultUploadIntervalMs};
};

}  // namespace vel
