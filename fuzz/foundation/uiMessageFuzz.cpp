// Feeds arbitrary message sequences to the "velClientUI" reader, both ways:
// the input's first byte picks the direction, the rest is cut into socket
// messages by a one-byte length before each and read back until the reader
// refuses or the messages end.
#include <cstddef>
#include <cstdint>

#include "foundation/uiMessage.h"
#include "fuzz/foundation/messageFeed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto to = (data[0] & 1) ? vel::ui::direction::toClient : vel::ui::direction::toHost;
    vel::slFileObject reader;
    if (!vel::fuzz::feedMessages(data + 1, size - 1, reader)) return 0;
    vel::ui::uiMessage message;
    for (int i = 0; i < vel::fuzz::kMaxFedMessages; ++i) {
        if (vel::ui::readUiMessage(reader, to, message) != vel::ui::readResult::ok) break;
        // What was read must write again: the table's capacities hold both ways.
        vel::slFileObject sink;
        (void)vel::ui::writeUiMessage(sink, message);
    }
    return 0;
}
