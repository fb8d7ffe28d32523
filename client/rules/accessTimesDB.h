#pragma once
// Access times: the parent's weekly windows in which the computer, or one site
// or application, may be used, with a token that says what the window allows.
// Stored as "accesstimes.vel"; the same record text travels inside a
// protection entry's own window.
#include <cstdint>
#include <optional>

#include "foundation/WideString.h"

namespace vel {

inline constexpr char kAccessTimesFileName[] = "accesstimes.vel";

// Weekday bits of `activeDays`: bit number = weekday with Sunday as 0.
inline constexpr int32_t kSunday = 1, kMonday = 2, kTuesday = 4, kWednesday = 8, kThursday = 16,
                         kFriday = 32, kSaturday = 64;

// Bits of `protectionToken`.
inline constexpr int32_t kTokenAllApplications = 0x1;
inline constexpr int32_t kTokenProtectedApplications = 0x2;
inline constexpr int32_t kTokenAllWebsites = 0x4;
inline constexpr int32_t kTokenProtectedWebsites = 0x8;
inline constexpr int32_t kTokenCardEntry = 0x10;

// Capacity of the record text and of `name`, in UTF-16 units with the terminator.
inline constexpr size_t kAccessTimeTextCapacity = 260;

// One window. Hours above 23 reach into the next day; no window spans midnight.
struct accessTime {
    int32_t id = 0;
    int32_t startHour = 0;
    int32_t startMinute = 0;
    int32_t endHour = 0;
    int32_t endMinute = 0;
    int32_t activeDays = 0;
    int32_t protectionToken = 0;
    wstr name;  // at most 259 units

    bool operator==(const accessTime&) const = default;
};

// "id@startHour@startMinute@endHour@endMinute@activeDays@protectionToken@name$",
// at most 259 units. A name that would not fit is cut so that the closing "$"
// always stays; "@", "$" and line breaks in a name become "_" so that the text
// reads back as the same fields.
wstr accessTimeText(const accessTime& record);

// Reads a record text. Fields end at "@" or "$"; the first seven "@" fields
// are the numbers in text order (more are ignored), the field ended by "$" is
// the name (at most 259 units) and ends the record. A field longer than 260
// characters keeps its first 260. Missing numbers stay 0, a missing name stays
// empty. Units above 0xFF read as "?"; the text ends at its first NUL.
accessTime parseAccessTime(wstr_view text);

// Log texts: "Allow All Applications and Allow All Websites and Allow Credit
// Card Entry" for token 21; days as "Monday Tuesday ..." in week order from Monday.
wstr accessTimeTokenText(int32_t token);
wstr accessTimeDaysText(int32_t activeDays);

}  // namespace vel
