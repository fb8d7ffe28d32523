// Hostile portal bodies: the tokenizer alone, and the item readers the way the
// portal connection drives them. The first byte picks the chunk size, so the
// same bytes are also read across network-sized and tiny chunk boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/rules/accessTimeReader.h"
#include "client/rules/protectionReader.h"
#include "foundation/xmlStream.h"

namespace {

void checkBuffers(const vel::xmlStream& stream) {
    if (stream.tagName().size() >= vel::xmlStream::nameCapacity ||
        stream.lastElement().size() >= vel::xmlStream::nameCapacity ||
        stream.data().size() >= vel::xmlStream::dataCapacity)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    if (size == 0) return 0;
    static constexpr std::size_t chunkSizes[] = {1, 2, 7, 4095};
    std::size_t chunk = chunkSizes[bytes[0] & 3];
    bool readers = bytes[0] & 4;
    std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);

    vel::xmlMemoryStream stream(body, chunk);
    vel::protectionReader protection;
    vel::accessTimeReader accessTimes;
    // Every token takes at least one byte, so a stream of n bytes ends within
    // n + 1 tokens; more would be a loop that does not advance.
    std::size_t tokens = 0;
    for (int code; (code = stream.nextToken()) != vel::xmlEndOfInput;) {
        checkBuffers(stream);
        if (++tokens > body.size()) std::abort();
        if (!readers || code != vel::xmlStartTag) continue;
        std::string_view element = stream.tagName();
        if (element == vel::kSiteElement) {
            vel::protectedEntry entry;
            protection.readSite(stream, entry);
        } else if (element == vel::kApplicationElement) {
            vel::protectedEntry entry;
            protection.readApplication(stream, entry);
        } else if (element == vel::kAccessTimeElement) {
            vel::accessTime record;
            accessTimes.readAccessTime(stream, record);
            if (record.name.size() >= vel::kAccessTimeTextCapacity) std::abort();
        }
        checkBuffers(stream);
    }
    if (stream.nextToken() != vel::xmlEndOfInput) std::abort();
    return 0;
}
