/*
 * Frames data over one descriptor, which is either a message socket or a byte-stream file. A
 * string goes out as a little-endian 32-bit unit count followed by two bytes per UTF-16 unit, low
 * byte first. Every typed field passes through write and read, which choose whole-message or
 * byte-stream calls by medium. On a socket, reads can share one deadline, enforced by tightening
 * the socket's receive limit, and can fire a stall hook once. A short read or an empty message
 * sets atEnd, and every read then fails until attach, detach or close.
 */
#include "foundation/slFileObject.h"

#include <cstring>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/SeqPacketSocket.h"

namespace vel {
namespace {

// Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01, and getLe32 turns them back into
// 0x01020304.
void putLe32(uint32_t v, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLe32(const unsigned char* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

}  // namespace

bool slFileObject::writeString(wstr_view text, size_t capacity) {
    // With capacity 39, a 38-unit text gives N = 39 and is written; a 39-unit text gives 40 and
    // fails before anything reaches the descriptor.
    const size_t n = fieldCount(text, capacity);
    if (n > capacity) return false;
    return writeCountedString(text, n);
}

bool slFileObject::writeCountedString(wstr_view text, size_t n) {
    // A zero N would leave no room for the NUL, and the upper limit keeps 2*N within 32 bits.
    if (n == 0 || n > UINT32_MAX / 2) return false;
    if (!writeRaw32(static_cast<uint32_t>(n))) return false;
    // Zero-filled, so the final unit and any units past the text stay NUL: "ab" with N = 3 gives
    // 61 00 62 00 00 00.
    std::vector<unsigned char> bytes(2 * n, 0);
    for (size_t i = 0; i + 1 < n && i < text.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
    }
    return write(bytes.data(), bytes.size());
}

bool slFileObject::write(const void* bytes, size_t count) {
    if (!fd_.valid()) return false;
    if (medium_ == Medium::message) {
        return platform::sendMessage(fd_.get(), bytes, count).ok();
    }
    return platform::writeAll(fd_.get(), bytes, count).ok();
}

bool slFileObject::readString(wstr& buffer, size_t capacity) {
    uint32_t n = 0;
    if (!readRaw32(n)) return false;
    // The count is checked before any text is read, so `buffer` keeps its old contents on every
    // failure.
    if (n == 0 || n > capacity) return false;
    std::vector<unsigned char> bytes(2 * size_t(n));
    if (!read(bytes.data(), bytes.size())) return false;
    buffer.clear();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        // Units after the first NUL are dropped, but the whole field has been consumed, so the
        // next read starts at the next field.
        if (c == u'\0') break;
        buffer += c;
    }
    return true;
}

bool slFileObject::read(void* bytes, size_t count) {
    if (atEnd_ || !fd_.valid()) return false;
    if (medium_ == Medium::message) {
        if (stallHook_) {
            // A message already waiting is taken without ado; otherwise the
            // hook runs first when none comes within the grace.
            auto now = platform::receiveMessageExactNoWait(fd_.get(), bytes, count);
            // Only EAGAIN means nothing is waiting yet; a message, a closed peer or any other
            // error is settled here without the hook.
            if (now || now.error().code != EAGAIN) {
                if (!now) return false;
                if (now.value() == 0 && count != 0) {
                    atEnd_ = true;
                    return false;
                }
                return now.value() == count;
            }
            auto until = std::chrono::steady_clock::now() + stallGrace_;
            // The grace wait never outlasts the request deadline.
            if (deadline_ && *deadline_ < until) until = *deadline_;
            // Only a wait that times out runs the hook, and stalling clears it, so later reads
            // skip this path and block directly.
            if (!platform::waitForMessage(fd_.get(), until)) stalling();
        }
        // A deadline that has already passed fails the read without receiving.
        if (deadline_ && !armForDeadline()) return false;
        auto got = platform::receiveMessageExact(fd_.get(), bytes, count);
        if (!got) return false;
        if (got.value() == 0 && count != 0) {
            atEnd_ = true;
            return false;
        }
        return got.value() == count;
    }
    const auto got = platform::readUpTo(fd_.get(), bytes, count);
    if (!got) return false;
    // Fewer bytes than asked counts as end of file, even when some bytes arrived.
    if (got.value() < count) {
        atEnd_ = true;
        return false;
    }
    return true;
}

bool slFileObject::writeRaw32(uint32_t value) {
    unsigned char bytes[4];
    putLe32(value, bytes);
    return write(bytes, 4);
}

bool slFileObject::readRaw32(uint32_t& value) {
    unsigned char bytes[4];
    if (!read(bytes, 4)) return false;
    value = getLe32(bytes);
    return true;
}

void slFileObject::attach(platform::FileDescriptor fd, Medium medium) {
    fd_ = std::move(fd);
    medium_ = medium;
    // The stored read timeout is applied to the new descriptor only when it is a socket and the
    // timeout is not negative.
    atEnd_ = false;
    deadline_.reset();
    stallHook_ = nullptr;
    if (readTimeoutMs_ >= 0 && medium_ == Medium::message) platform::setReceiveTimeout(fd_.get(), readTimeoutMs_);
}

// The socket's own receive limit keeps each blocking read within the
// deadline: set once to half the time (a read begun in the first half ends
// by the deadline), and to the time left for each read in the second half.
// A request that arrives at once costs one setsockopt, as a plain limit would.
void slFileObject::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    armed_ = std::chrono::milliseconds(0);
    if (!fd_.valid() || medium_ != Medium::message) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With 1 ms or less left, armed_ stays zero, so each read sets the remaining time itself; with
    // 5000 ms left, reads skip setsockopt until under 2500 ms remain.
    if (left.count() <= 1) return;
    armed_ = left / 2;
    platform::setReceiveTimeout(fd_.get(), static_cast<int>(armed_.count()));
}

void slFileObject::setStallHook(std::function<void()> hook, std::chrono::milliseconds grace) {
    stallHook_ = std::move(hook);
    stallGrace_ = grace;
}

void slFileObject::stalling() {
    // std::exchange clears the hook before it runs, so it runs at most once per setStallHook, and
    // a stalling call from inside the hook does nothing.
    if (auto hook = std::exchange(stallHook_, nullptr)) hook();
}

bool slFileObject::armForDeadline() {
    // Rounded up, so 0.4 ms left counts as 1 ms and still allows a read instead of failing it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // With 2500 ms armed and 3000 ms left, a read that waits out the whole limit still ends before
    // the deadline, so the limit is left as it is.
    if (armed_.count() > 0 && left >= armed_) return true;
    armed_ = left;
    return platform::setReceiveTimeout(fd_.get(), static_cast<int>(left.count())).ok();
}

void slFileObject::setReadTimeout(int milliseconds) {
    // Kept so that attach applies it to a later socket too.
    readTimeoutMs_ = milliseconds;
    if (fd_.valid() && medium_ == Medium::message) platform::setReceiveTimeout(fd_.get(), milliseconds);
}

platform::FileDescriptor slFileObject::detach() {
    // Only the end mark is cleared; the medium, any deadline and any hook stay set.
    atEnd_ = false;
    return std::move(fd_);
}

void slFileObject::close() {
    // The read timeout survives close and is applied again by the next attach.
    fd_.reset();
    atEnd_ = false;
    deadline_.reset();
    stallHook_ = nullptr;
}

}  // namespace vel
