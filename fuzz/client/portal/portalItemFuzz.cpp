// Poll responses as the portal (or anyone on the way) might send them: every
// byte sequence must read to its end without a crash, a hang or an overrun,
// and the form encoding of whatever text arrives must stay within its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/portal/portalItemReader.h"
#include "client/portal/webConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    vel::xmlMemoryStream stream(body);
    vel::portalItemReader reader;
    vel::portalItem item;
    for (size_t items = 0; reader.readNext(stream, item); ++items) {
        if (items > size + 1) __builtin_trap();  // every call consumes input
        if (item.kind == vel::itemKind::setting) {
            const std::string pair = vel::webConnection::formBody({{"v", item.settingValue}});
            if (pair.size() > vel::kFormPairCapacity - 1) __builtin_trap();
        }
    }
    return 0;
}
