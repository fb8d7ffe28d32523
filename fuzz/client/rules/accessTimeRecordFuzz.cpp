// Access-time record texts, from rule files and from protection entries: any
// text parses to a record whose name fits its buffer, and that record's text
// fits its buffer and reads back as the same numbers.
#include <cstdint>
#include <cstdlib>

#include "client/rules/accessTimesDB.h"
#include "platform/Clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes per unit, so separators, NULs and wide units all occur.
    vel::wstr text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    const vel::accessTime record = vel::parseAccessTime(text);
    if (record.name.size() > vel::kAccessTimeTextCapacity - 1) std::abort();

    const vel::wstr again = vel::accessTimeText(record);
    if (again.size() > vel::kAccessTimeTextCapacity - 1 || again.back() != u'$') std::abort();
    vel::accessTime back = vel::parseAccessTime(again);
    back.name = record.name;
    vel::accessTime numbers = record;
    if (!(back == numbers)) std::abort();

    // Any numbers make a window that the check judges without overflow.
    platform::LocalDay day;
    day.now = 1715767200;
    day.midnight = 1715731200;
    day.weekday = 3;
    vel::accessTimesDB::isOpen(record, day);
    return 0;
}
