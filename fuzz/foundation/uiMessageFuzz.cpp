// Feeds arbitrary message sequences to the "velClientUI" reader, both ways:
// the input's first byte picks the direction, the rest is cut into socket
// messages by a one-byte length before each and read back until the reader
// refuses or the messages end.
#include <cstddef>
#include <cstdint>

#include "foundation/slFileObject.h"
#include "foundation/uiMessage.h"
#include "platform/SeqPacketSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    auto sockets = platform::SeqPacketSocket::pair();
    if (!sockets) return 0;
    vel::slFileObject writer, reader;
    writer.attach(sockets.value().first.release(), vel::slFileObject::Medium::message);
    reader.attach(sockets.value().second.release(), vel::slFileObject::Medium::message);
    reader.setReadTimeout(1);
    const auto to = (data[0] & 1) ? vel::ui::direction::toClient : vel::ui::direction::toHost;
    // Nothing reads until all are sent: more would fill the socket buffer.
    constexpr int kMaxMessages = 48;
    size_t at = 1;
    for (int sent = 0; at < size && sent < kMaxMessages; ++sent) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > 0 && !writer.write(data + at, length)) break;
        at += length;
    }
    writer.close();
    vel::ui::uiMessage message;
    for (int i = 0; i < kMaxMessages; ++i) {
        if (vel::ui::readUiMessage(reader, to, message) != vel::ui::readResult::ok) break;
        // What was read must write again: the table's capacities hold both ways.
        vel::slFileObject sink;
        (void)vel::ui::writeUiMessage(sink, message);
    }
    return 0;
}
