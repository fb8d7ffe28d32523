/*
 * Writes and reads the standard request and reply fields over slFileObject, one field at a time in
 * a fixed order, taking each string's capacity from msg.
 */
#include "foundation/standardRequest.h"

#include "foundation/pipeMessages.h"

namespace vel {
namespace {

// Leaves out a field that does not fit, so the peer reads the next one in its place.
bool writeFieldIfFits(slFileObject& out, wstr_view text, size_t capacity) {
    const size_t n = fieldCount(text, capacity);
    // Returns true with nothing written: for capacity 39, a text of 39 or more units gives N above
    // 39.
    if (n > capacity) return true;
    return out.writeCountedString(text, n);
}

}  // namespace

bool writeStandardRequest(slFileObject& out, const standardRequest& request) {
    // The && chain stops at the first failed write, so E is sent only after every string field was
    // written or left out.
    return writeFieldIfFits(out, request.messageId, msg::kIdCapacity) &&
           writeFieldIfFits(out, request.a, msg::kFieldACapacity) &&
           writeFieldIfFits(out, request.b, msg::kFieldBCapacity) &&
           writeFieldIfFits(out, request.c, msg::kFieldCCapacity) &&
           writeFieldIfFits(out, request.d, msg::kFieldDCapacity) && out.writeRaw32(request.e);
}

bool writeMessageId(slFileObject& out, wstr_view id) { return writeFieldIfFits(out, id, msg::kIdCapacity); }

bool readMessageId(slFileObject& in, wstr& id) { return in.readString(id, msg::kIdCapacity); }

bool readRequestFields(slFileObject& in, standardRequest& request) {
    // Reads in the writer's order; on failure the fields before the failing one are already filled
    // and the rest keep their old values.
    return in.readString(request.a, msg::kFieldACapacity) && in.readString(request.b, msg::kFieldBCapacity) &&
           in.readString(request.c, msg::kFieldCCapacity) && in.readString(request.d, msg::kFieldDCapacity) &&
           in.readRaw32(request.e);
}

bool writeReply(slFileObject& out, wstr_view reply) { return writeFieldIfFits(out, reply, msg::kPeerReplyCapacity); }

bool writeRedirectReply(slFileObject& out, wstr_view target) {
    return writeReply(out, msg::kRedirect) && writeFieldIfFits(out, target, msg::kRedirectTargetCapacity);
}

wstr readReply(slFileObject& in, size_t capacity) {
    wstr reply;
    // A failed read and a field holding only its NUL both give an empty reply.
    if (!in.readString(reply, capacity)) reply.clear();
    return reply;
}

}  // namespace vel
