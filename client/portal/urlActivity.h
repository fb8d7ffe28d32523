#pragma once
// One activity record waiting to be reported to the portal: a website the
// child visited or an application it used, with what the client did.
#include <cstdint>

#include "foundation/WideString.h"

namespace vel {

// Mode texts that the creators of records use.
inline constexpr char16_t kActivityModeBlocked[] = u"0";
inline constexpr char16_t kActivityModeAllowed[] = u"1";
inline constexpr char16_t kActivityModeStarted[] = u"4";

struct urlActivity {
    uint32_t requestFlags = 0;  // 0x40 website, 0x80 application
    wstr pcId;
    wstr path;  // the executable's full path (applications)
    wstr name;  // the website address or the executable name
    wstr mode;
    uint32_t processId = 0;

    bool operator==(const urlActivity&) const = default;
};

}  // namespace vel
