#include "client/rules/volumeList.h"

#include "platform/DeviceNames.h"

namespace vel {

namespace {
// A device name that does not fit its 260-unit buffer is not used: a cut name
// would match other devices.
constexpr size_t kDeviceNameCapacity = 260;
}  // namespace

volumeList::volumeList(deviceQuery query) : query_(std::move(query)) {
    if (!query_) query_ = [](const wstr& drive) { return platform::deviceNameOf(drive); };
    rebuild();
}

void volumeList::rebuild() {
    for (char16_t letter = u'a'; letter <= u'y'; ++letter) {
        const wstr drive{letter, u':'};
        const std::optional<wstr> device = query_(drive);
        if (!device || device->empty() || device->size() > kDeviceNameCapacity) continue;
        add(toLower(*device), drive);
    }
}

bool volumeList::translate(wstr& path) const {
    bool matched = false, applied = false;
    forEach([&](const wstr& device, const wstr& drive) {
        if (matched) return;
        // Only a device at the start of the path, ending at a '\' or with the
        // path: "\device\harddiskvolume1" must not take "...volume10\x".
        if (path.compare(0, device.size(), device) != 0) return;
        if (path.size() > device.size() && path[device.size()] != u'\\') return;
        matched = true;
        wstr result = drive + path.substr(device.size());
        if (result.size() > kMaxPathLength) return;
        path = std::move(result);
        applied = true;
    });
    return applied;
}

bool volumeList::translateWithRefresh(wstr& path) {
    if (translate(path)) return true;
    rebuild();
    return translate(path);
}

}  // namespace vel
