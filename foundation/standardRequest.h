#pragma once
// The standard request of the client pipes: message id, A, B, C, D as string
// fields of fixed capacities and E as a raw 32-bit integer. A field longer
// than its capacity is left out by the writer, as every peer does.
#include <cstdint>

#include "foundation/WideString.h"
#include "foundation/slFileObject.h"

namespace vel {

struct standardRequest {
    wstr messageId;
    wstr a;
    wstr b;
    wstr c;
    wstr d;
    uint32_t e = 0;
};

// Writes all six fields. False only when the connection failed; a field left
// out for its length is not a failure.
bool writeStandardRequest(slFileObject& out, const standardRequest& request);
// Writes the message id alone (the client's requests to the service).
bool writeMessageId(slFileObject& out, wstr_view id);

// The receiver reads the id first, then decides whether the rest follows.
bool readMessageId(slFileObject& in, wstr& id);
// Reads A to E after the id; false when any field fails.
bool readRequestFields(slFileObject& in, standardRequest& request);

// A reply: the reply id, and for a redirect the target as a second field.
bool writeReply(slFileObject& out, wstr_view reply);
bool writeRedirectReply(slFileObject& out, wstr_view target);
// Reads a reply of at most `capacity` units; an empty reply when the read fails.
wstr readReply(slFileObject& in, size_t capacity);

}  // namespace vel
