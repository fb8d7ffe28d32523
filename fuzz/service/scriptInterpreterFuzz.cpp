// A child writes a script's first line: the "#!" reader takes any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ScriptInterpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto interpreter = platform::parseInterpreterLine(std::string_view(reinterpret_cast<const char*>(data), size));
    if (interpreter && (interpreter->empty() || interpreter->size() > 254)) __builtin_trap();
    return 0;
}
