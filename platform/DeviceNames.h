#pragma once
// Kernel device names of drive letters ("c:" -> "\device\harddiskvolume1").
// Linux paths are already in their final form, so the Linux query knows no
// device names; volumeList still works over any query handed to it.
#include <optional>
#include <string>

namespace platform {

// The device name behind a drive ("a:" .. "z:"), at most 260 units; nullopt
// when the drive has none.
std::optional<std::u16string> deviceNameOf(const std::u16string& drive);

}  // namespace platform
