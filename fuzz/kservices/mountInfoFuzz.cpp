// Mount points are partly chosen by users (removable media, user mounts): the
// mountinfo reader must survive every text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kservices/mountMarks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel::kservices::mountMarks::candidates(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
