// Feeds arbitrary message sequences to a server's request reader: the input
// is cut into messages by a one-byte length before each, sent over a real
// SOCK_SEQPACKET pair, and read back as a standard request and a reply.
#include <cstddef>
#include <cstdint>

#include "foundation/pipeMessages.h"
#include "foundation/slFileObject.h"
#include "foundation/standardRequest.h"
#include "platform/SeqPacketSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto sockets = platform::SeqPacketSocket::pair();
    if (!sockets) return 0;
    vel::slFileObject writer, reader;
    writer.attach(sockets.value().first.release(), vel::slFileObject::Medium::message);
    reader.attach(sockets.value().second.release(), vel::slFileObject::Medium::message);
    reader.setReadTimeout(1);
    // A request is a dozen messages; more would only fill the socket buffer
    // and block the writer, since nothing reads until all are sent.
    constexpr int kMaxMessages = 48;
    size_t at = 0;
    for (int sent = 0; at < size && sent < kMaxMessages; ++sent) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > 0 && !writer.write(data + at, length)) break;
        at += length;
    }
    writer.close();
    vel::standardRequest request;
    if (vel::readMessageId(reader, request.messageId)) {
        if (vel::msg::isMessage(request.messageId, vel::msg::kActivityBatch)) {
            uint32_t count = 0;
            reader.readRaw32(count);
        } else {
            vel::readRequestFields(reader, request);
        }
    }
    vel::readReply(reader, vel::msg::kPeerReplyCapacity);
    return 0;
}
