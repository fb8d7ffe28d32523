#pragma once
// Device name of a volume -> drive name ("\device\harddiskvolume1" -> "c:"),
// both lower-case, to turn device paths of executables into drive paths.
// Never stored, so it keeps the base text conversions.
#include <functional>
#include <optional>

#include "foundation/mapDB.h"

namespace vel {

// The longest path translate() produces.
inline constexpr size_t kMaxPathLength = 259;

class volumeList : public mapDB<wstr, wstr> {
public:
    // Asks for the device name of one drive ("a:"); nullopt when it has none.
    using deviceQuery = std::function<std::optional<wstr>(const wstr& drive)>;

    // The system's query by default; tests hand in their own. Builds the list.
    explicit volumeList(deviceQuery query = {});

    // Asks for "a:" .. "y:" ("z:" is not queried) and adds device -> drive.
    void rebuild();
    // Walks the devices in key order; the first one that starts `path` and
    // ends there or at a '\' replaces that start with its drive. True when a
    // device was replaced. A result longer than kMaxPathLength is not cut (a
    // cut would lose the file name that lookups need): path stays as it was
    // and the result is false.
    bool translate(wstr& path) const;
    // translate(); when nothing matched, rebuild() and translate() once more.
    bool translateWithRefresh(wstr& path);

private:
    deviceQuery query_;
};

}  // namespace vel
