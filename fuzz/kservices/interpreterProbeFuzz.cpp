// Any file may be started: the interpreter probe must survive every content.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kservices/interpreterProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel::kservices::probeProgram([data, size](void* buffer, size_t want, uint64_t offset) -> long {
        if (offset >= size) return 0;
        const size_t n = want < size - offset ? want : size - offset;
        std::memcpy(buffer, data + offset, n);
        return static_cast<long>(n);
    });
    return 0;
}
