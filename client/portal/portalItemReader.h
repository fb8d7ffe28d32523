#pragma once
// Reads a poll response item by item from any xmlStream: the network stream
// of the portal connection, or a memory stream in tests and fuzzing.
#include "client/portal/portalItem.h"
#include "client/rules/accessTimeReader.h"
#include "client/rules/protectionReader.h"
#include "foundation/xmlStream.h"

namespace vel {

class portalItemReader {
public:
    // Reads the next top-level event. End of input gives false. A start tag
    // gives true with the item's kind and content; any other event, an
    // unknown element or command, gives true with kind none.
    // An item that the input ends inside is dropped (kind none): its last
    // value may be cut short, and the next call reports the end. A site or
    // app item that its reader refuses (an over-long name) is dropped too.
    bool readNext(xmlStream& stream, portalItem& item) const;

private:
    protectionReader protectionReader_;
    accessTimeReader accessTimeReader_;
};

}  // namespace vel
