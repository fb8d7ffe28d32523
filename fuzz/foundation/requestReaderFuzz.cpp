// Feeds arbitrary message sequences to a server's request reader: the input
// is cut into messages by a one-byte length before each, sent over a real
// SOCK_SEQPACKET pair, and read back as a standard request and a reply.
#include <cstddef>
#include <cstdint>

#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "fuzz/foundation/messageFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vel::slFileObject reader;
    if (!vel::fuzz::feedMessages(data, size, reader)) return 0;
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
