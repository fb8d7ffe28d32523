#include "platform/DeviceNames.h"

namespace platform {

// No drive letters exist on Linux: nothing ever needs translating.
std::optional<std::u16string> deviceNameOf(const std::u16string&) { return std::nullopt; }

}  // namespace platform
