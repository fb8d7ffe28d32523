// Entry lines from rule files: any text parses to an entry whose fields fit
// their capacity, and that entry formats to a line that parses back alike.
#include <cstdint>
#include <cstdlib>

#include "client/rules/protectedEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes per unit, so separators, line feeds and wide units all occur.
    vel::wstr line;
    for (size_t i = 0; i + 1 < size; i += 2) line += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const vel::protectedEntry entry = vel::parseEntryLine(line);
    const size_t limit = vel::kEntryFieldCapacity - 1;
    if (entry.name().size() > limit || entry.category().size() > limit || entry.accessTime().size() > limit)
        std::abort();
    if (!(vel::parseEntryLine(vel::formatEntryLine(entry)) == entry)) std::abort();
    return 0;
}
