#pragma once
// A growable byte store whose memory comes from a replaceable allocation
// pair. Each block remembers the release function it was allocated with, so
// swapping the pair while a block is held never frees it with the wrong one.
#include <cstddef>

namespace velc {

using AllocateFn = void* (*)(size_t);
using ReleaseFn = void (*)(void*);

class byteBuffer {
public:
    byteBuffer() = default;
    byteBuffer(const byteBuffer&) = delete;
    byteBuffer& operator=(const byteBuffer&) = delete;
    ~byteBuffer();

    // Makes room for `size` bytes (contents not kept) and sets the size.
    // False when the allocation failed; the buffer is then empty.
    bool resize(size_t size, AllocateFn allocate, ReleaseFn release);
    unsigned char* data() { return data_; }
    size_t size() const { return size_; }

private:
    void free();

    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    ReleaseFn release_ = nullptr;
};

}  // namespace velc
