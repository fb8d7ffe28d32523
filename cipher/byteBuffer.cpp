/*
 * Implements byteBuffer's reuse-or-grow storage, releasing each block with the function recorded
 * when it was allocated.
 */
#include "cipher/byteBuffer.h"

#include <cstdlib>

namespace velc {

byteBuffer::~byteBuffer() { free(); }

void byteBuffer::free() {
    if (data_) (release_ ? release_ : std::free)(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    release_ = nullptr;
}

bool byteBuffer::resize(size_t size, AllocateFn allocate, ReleaseFn release) {
    // A size within capacity reuses the block, so capacity only drops when free() runs.
    if (size <= capacity_) {
        size_ = size;
        return true;
    }
    free();
    void* block = allocate ? allocate(size) : std::malloc(size);
    if (!block) return false;
    data_ = static_cast<unsigned char*>(block);
    // A release function is recorded only with a custom allocate; otherwise std::free is used,
    // even if a release was passed.
    release_ = allocate ? release : nullptr;
    size_ = capacity_ = size;
    return true;
}

}  // namespace velc
