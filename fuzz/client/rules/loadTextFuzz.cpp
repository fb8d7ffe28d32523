// The text form of a protection database, fed as file records of any size
// (no line feeds, carriage returns, huge lines). Loading never fails on text;
// what it loads saves and loads back alike, apart from pairs too long to save.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/rules/protectionDB.h"

namespace {

class recordFile : public vel::slFileObject {
public:
    std::vector<vel::wstr> records;
    size_t next = 0;
    recordFile() : slFileObject(platform::FileDescriptor(::dup(0)), Medium::file) {}
    bool readString(vel::wstr& buffer, size_t capacity) override {
        if (next == records.size()) {
            atEnd_ = true;
            return false;
        }
        if (records[next].size() + 1 > capacity) return false;
        buffer = records[next++];
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte sets the record length; bytes are 8-bit units as the
    // encrypted records deliver them.
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] * 64;
    recordFile file;
    for (size_t i = 1; i < size; i += piece) {
        vel::wstr record;
        for (size_t j = i; j < size && j < i + piece; ++j) record += static_cast<char16_t>(data[j]);
        file.records.push_back(record);
    }
    vel::protectionDB db;
    if (!db.loadText(file)) std::abort();

    vel::protectionDB back;
    back.loadFromText(db.toText());
    if (back.size() > db.size()) std::abort();
    back.forEach([&](const vel::wstr& key, vel::protectedEntry* const& entry) {
        const auto original = db.find(key);
        if (!original || !entry || !original.value || !(*entry == *original.value)) std::abort();
    });
    return 0;
}
