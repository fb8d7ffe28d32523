#pragma once
// Reads the portal's single access-time windows ("accessTime" items of a poll
// response): the numbers come from attributes, the name from the item's text.
#include <string_view>

#include "client/rules/accessTimesDB.h"
#include "foundation/xmlStream.h"

namespace vel {

inline constexpr char kAccessTimeElement[] = "accessTime";

inline constexpr char kIdAttribute[] = "id";
inline constexpr char kStartHourAttribute[] = "startHour";
inline constexpr char kStartMinuteAttribute[] = "startMinute";
inline constexpr char kEndHourAttribute[] = "endHour";
inline constexpr char kEndMinuteAttribute[] = "endMinute";
inline constexpr char kActiveDaysAttribute[] = "activeDays";
inline constexpr char kProtectionTokenAttribute[] = "protectionToken";

class accessTimeReader {
public:
    // Fills `record` (zero-filled by the caller) from an "accessTime" item
    // whose start tag the caller has read. Attribute names compare without
    // regard to case; the text becomes the name, cut to 259 characters; an
    // item without text keeps an empty name.
    // Returns false when the input ended inside the item: the record may be
    // incomplete and must not be applied.
    bool readAccessTime(xmlStream& stream, accessTime& record) const;
};

}  // namespace vel
