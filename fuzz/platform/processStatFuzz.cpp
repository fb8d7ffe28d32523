// /proc/PID/stat of any process: the name between the brackets is the
// process's own choice, so the parser meets whatever a program calls itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ProcessTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::parseProcessStat(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
