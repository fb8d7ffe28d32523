#pragma once
// Turns fuzz input into socket messages for a reader: the bytes are cut
// into messages by a one-byte length before each and sent over a real
// SOCK_SEQPACKET pair whose writing end is then closed.
#include <cstddef>
#include <cstdint>

#include "foundation/slFileObject.h"
#include "platform/SeqPacketSocket.h"

namespace vel::fuzz {

// Nothing reads until all are sent: more would fill the socket buffer and
// block the writer.
inline constexpr int kMaxFedMessages = 48;

// Attaches `reader` to the reading end, where the messages wait (reads
// time out after 1 ms once they are taken); false when no socket pair
// could be made.
inline bool feedMessages(const uint8_t* data, size_t size, slFileObject& reader) {
    auto sockets = platform::SeqPacketSocket::pair();
    if (!sockets) return false;
    slFileObject writer;
    writer.attach(sockets.value().first.release(), slFileObject::Medium::message);
    reader.attach(sockets.value().second.release(), slFileObject::Medium::message);
    reader.setReadTimeout(1);
    size_t at = 0;
    for (int sent = 0; at < size && sent < kMaxFedMessages; ++sent) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > 0 && !writer.write(data + at, length)) break;
        at += length;
    }
    writer.close();
    return true;
}

}  // namespace vel::fuzz
