// Addresses and page text as a page can make them: the host parser, the
// translation of the helper's own addresses and the bad-word search.
#include <cstddef>
#include <cstdint>

#include "browserhelper/badWordList.h"
#include "browserhelper/bhoAddresses.h"
#include "browserhelper/bhoNames.h"
#include "browserhelper/urlHost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel::wstr text(size / 2, u'\0');
    for (size_t i = 0; i + 1 < size; i += 2) text[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    auto host = vel::bho::hostOfUrl(text);
    if (host && host->size() > vel::bho::kHostCapacity) __builtin_trap();
    const vel::wstr logic = vel::bho::toLogicAddress(text);
    (void)vel::bho::toBrowserAddress(logic);
    (void)vel::bho::servedResourcePath(text);
    vel::wstr word;
    if (vel::bho::findBadWord(text, word, 8) && word.size() > 7) __builtin_trap();
    return 0;
}
