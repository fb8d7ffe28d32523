#pragma once
// A stream over one descriptor: a connected message socket (a pipe end) or a
// disk file. Carries the string field framing shared by the wire and the rule
// files: a 4-byte little-endian count N of UTF-16 units including the NUL,
// then the 2*N bytes of text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/WideString.h"
#include "platform/FileDescriptor.h"

namespace vel {

class slFileObject {
public:
    // A message socket keeps message boundaries and needs exact-size reads;
    // a file is a byte stream.
    enum class Medium { message, file };

    slFileObject() = default;
    slFileObject(platform::FileDescriptor fd, Medium medium) : fd_(std::move(fd)), medium_(medium) {}
    virtual ~slFileObject() = default;
    slFileObject(const slFileObject&) = delete;
    slFileObject& operator=(const slFileObject&) = delete;
    slFileObject(slFileObject&&) noexcept = default;
    slFileObject& operator=(slFileObject&&) noexcept = default;

    // Writes a string field. Fails without writing when the text (up to its
    // first NUL) does not fit `capacity` units with its NUL.
    virtual bool writeString(wstr_view text, size_t capacity);
    // One write of `count` raw bytes; one message on a socket.
    virtual bool write(const void* bytes, size_t count);
    // Reads a string field of at most `capacity` units (NUL included) into `buffer`.
    // A longer field fails the read and its text stays unread.
    virtual bool readString(wstr& buffer, size_t capacity);
    // Reads exactly `count` raw bytes. A zero-byte result sets `atEnd`.
    virtual bool read(void* bytes, size_t count);

    // Writes a string field with a count the caller computed: N, then the
    // first N-1 units of `text` (NUL-padded) and a NUL.
    bool writeCountedString(wstr_view text, size_t n);

    // Raw 32-bit little-endian integer fields.
    bool writeRaw32(uint32_t value);
    bool readRaw32(uint32_t& value);

    void attach(platform::FileDescriptor fd, Medium medium);
    platform::FileDescriptor detach();
    void close();
    bool isOpen() const { return fd_.valid(); }
    int handle() const { return fd_.get(); }
    bool atEnd() const { return atEnd_; }
    Medium medium() const { return medium_; }

    // Limit for each socket read; negative waits without limit. Servers set
    // one so that a silent peer cannot hold them.
    void setReadTimeout(int milliseconds);
    // One deadline for every socket read from now on (a whole request),
    // instead of a limit for each; close and attach clear it.
    void setReadDeadline(std::chrono::steady_clock::time_point deadline);
    // `hook` runs once, on the reading thread, when a read under the deadline
    // finds no message within `grace`, or when `stalling` says the reader will
    // wait for something else: a server hands its accepting on before it waits.
    void setStallHook(std::function<void()> hook, std::chrono::milliseconds grace);
    void stalling();

protected:
    // Before a socket read under a deadline: false when the time is up.
    bool armForDeadline();

    platform::FileDescriptor fd_;
    Medium medium_ = Medium::message;
    bool atEnd_ = false;
    int readTimeoutMs_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds armed_{0};  // the socket's receive limit while a deadline holds
    std::function<void()> stallHook_;
    std::chrono::milliseconds stallGrace_{0};
};

// N for a string field: the text's length searched up to `capacity`, plus one.
inline size_t fieldCount(wstr_view text, size_t capacity) { return lengthWithin(text, capacity) + 1; }

}  // namespace vel
