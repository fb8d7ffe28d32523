// "settings.vel" with any content after its cipher header: four raw
// integers, then records that are either well-formed encrypted strings of any
// text or raw garbage. Loading either takes the whole file or changes nothing;
// what it took saves and loads back alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/rules/settingBucket.h"
#include "foundation/slEncryptedFileObject.h"
#include "tests/support/TempDir.h"

namespace {

const std::string& folder() {
    static vel::test::ScopedRuntime runtime;
    // velc stays loaded: unloading an instrumented library under the fuzzer
    // leaves its coverage counters behind.
    static auto* keepLoaded = new vel::slEncryptedFileObject;
    (void)keepLoaded;
    static const std::string path = vel::dataFolder();
    return path;
}

void writeFile(const uint8_t* data, size_t size) {
    vel::slEncryptedFileObject file;
    if (!file.open(folder() + vel::kSettingsFileName, vel::slEncryptedFileObject::Disposition::createAlways)) return;
    const size_t head = size < 16 ? size : 16;
    file.write(data, head);
    // The rest: records separated by 0xFF; one that starts with 0xFE is raw.
    size_t start = head;
    for (size_t i = head; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        const uint8_t* piece = data + start;
        const size_t length = i - start;
        if (length > 0 && piece[0] == 0xFE) {
            file.write(piece + 1, length - 1);
        } else {
            vel::wstr text;
            for (size_t j = 0; j < length; ++j) text += static_cast<char16_t>(piece[j]);
            file.writeString(text, vel::kWorkBufferSize);
        }
        start = i + 1;
    }
    file.commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (folder().empty()) return 0;
    writeFile(data, size);

    vel::settingBucket settings;
    settings.setString(vel::kKeyPcId, u"before");
    if (!settings.load(folder())) {
        if (settings.pcId() != u"before" || settings.currentMode() != vel::kDefaultMode) std::abort();
        return 0;
    }
    if (settings.pcId().size() > vel::kSettingStringCapacity - 1) std::abort();
    const vel::wstr status = settings.statusText();
    if (!settings.save()) std::abort();
    vel::settingBucket again;
    if (!again.load(folder())) std::abort();
    if (again.statusText() != status || again.pcId() != settings.pcId() || again.password() != settings.password() ||
        again.buildDate() != settings.buildDate())
        std::abort();
    return 0;
}
