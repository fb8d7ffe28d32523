#pragma once
// The description and publisher of an executable, for application reports.
// On this platform they come from the package that installed the file.
#include <string>

#include "foundation/WideString.h"

namespace vel {

// Each text keeps at most this many units, terminator included.
inline constexpr size_t kVersionTextCapacity = 260;

struct versionInfo {
    wstr description;
    wstr publisher;
};

// Empty texts when the file belongs to no package.
versionInfo readVersionInfo(wstr_view executablePath);

}  // namespace vel
