// Arbitrary bytes as a rule file: header, record lengths and ciphertext. The
// first input byte picks the reader's capacity; every outcome must be a clean
// failure or a text within that capacity.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/slEncryptedFileObject.h"

namespace {

const std::string& scratchFile() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "velfuzz-XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        ::setenv("VEL_COMMON_APPDATA", folder.c_str(), 1);
        // libvelc carries coverage counters too; unloading it after each
        // input would leave the fuzzer reading unmapped counters.
        static auto* keepLoaded = new vel::slEncryptedFileObject;
        (void)keepLoaded;
        return vel::dataFolder() + "fuzz.vel";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t capacity = 1 + size_t(data[0]) * 16;
    {
        std::ofstream out(scratchFile(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    vel::slEncryptedFileObject file;
    if (!file.open(scratchFile(), vel::slEncryptedFileObject::Disposition::openExisting)) return 0;
    vel::wstr text;
    uint32_t raw = 0;
    // Alternate the field kinds as a store would.
    for (int field = 0; field < 64; ++field) {
        const bool ok = (field % 3 == 2) ? file.readRaw32(raw) : file.readString(text, capacity);
        if (!ok) break;
        if (field % 3 != 2 && text.size() + 1 > capacity) std::abort();
    }
    return 0;
}
