/*
 * Copies the two frequency settings into the atomic intervals that the poll and upload threads
 * read.
 */
#include "client/portal/portalIntervals.h"

#include "client/rules/settingBucket.h"
#include "foundation/readNumber.h"

namespace vel {

void portalIntervals::takeFromSettings(const settingBucket& settings) {
    auto take = [&](const char16_t* key, std::atomic<int32_t>& interval) {
        const wstr value = settings.get(key);
        if (value.empty()) return;
        const int32_t ms = readNumber(value);
        // Each interval is stored on its own, so a thread may briefly see the new poll value with
        // the old upload value.
        if (ms > 0) interval.store(ms);
    };
    take(kCallHomeFrequencyKey, poll_);
    take(kSendHomeFrequencyKey, upload_);
}

}  // namespace vel
