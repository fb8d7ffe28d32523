/*
 * Encodes and decodes the UI messages exchanged between client and host, driven by one table. The
 * table gives each kind its id string, printable name and direction, how many 32-bit numbers and
 * strings follow the id, and each string's capacity. A message goes out as the id field, then its
 * numbers, then its strings, and uiMessage fields its layout does not count are not sent. Reading
 * finds the layout by id, compared without case, rejects an id meant for the other direction, and
 * reads the remaining fields in the same order.
 */
#include "foundation/uiMessage.h"

#include <array>

namespace vel::ui {
namespace {

// How each message is laid out on the wire.
struct layout {
    kind what;
    const char16_t* id;
    const char* name;
    direction to;
    // Writer and reader test these counts only with >= 1 and >= 2, so a kind sends at most two
    // numbers and two strings.
    int numbers;
    int texts;
    size_t capacity;   // of the first string
    size_t capacity2;  // of the second string
};

// Both lookups scan this table in order and return the first match; a capacity of 0 belongs to a
// string the kind does not carry, so it is never read.
constexpr std::array<layout, 18> kTable{{
    {kind::showPage, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0001}", "showPage", direction::toHost, 0, 1, kNameCapacity, 0},
    {kind::navigate, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0002}", "navigate", direction::toHost, 0, 1, kAddressCapacity,
     0},
    {kind::setInnerHtml, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0003}", "setInnerHtml", direction::toHost, 0, 2,
     kNameCapacity, kHtmlCapacity},
    {kind::setFocus, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0004}", "setFocus", direction::toHost, 0, 1, kNameCapacity, 0},
    {kind::readValue, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0005}", "readValue", direction::toHost, 1, 1, kNameCapacity,
     0},
    {kind::showWindow, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0006}", "showWindow", direction::toHost, 0, 0, 0, 0},
    {kind::hideWindow, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0007}", "hideWindow", direction::toHost, 0, 0, 0, 0},
    {kind::setIcon, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0008}", "setIcon", direction::toHost, 1, 1, kTipCapacity, 0},
    {kind::askYesNo, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0009}", "askYesNo", direction::toHost, 1, 2, kNameCapacity,
     kTextCapacity},
    {kind::beep, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A000A}", "beep", direction::toHost, 0, 0, 0, 0},
    {kind::setValue, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A000B}", "setValue", direction::toHost, 0, 2, kNameCapacity,
     kTextCapacity},
    {kind::hello, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0081}", "hello", direction::toClient, 1, 0, 0, 0},
    {kind::pageEvent, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0082}", "pageEvent", direction::toClient, 2, 2, kNameCapacity,
     kNameCapacity},
    {kind::pageLoaded, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0083}", "pageLoaded", direction::toClient, 0, 1,
     kNameCapacity, 0},
    {kind::navigateError, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0084}", "navigateError", direction::toClient, 0, 1,
     kAddressCapacity, 0},
    {kind::windowEvent, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0085}", "windowEvent", direction::toClient, 1, 0, 0, 0},
    {kind::value, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0086}", "value", direction::toClient, 1, 1, kTextCapacity, 0},
    {kind::answer, u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0087}", "answer", direction::toClient, 2, 0, 0, 0},
}};

const layout* find(kind k) {
    for (const auto& entry : kTable)
        if (entry.what == k) return &entry;
    // A kind without an entry gives nullptr, which the callers turn into a default or a failure.
    return nullptr;
}

const layout* find(wstr_view id) {
    for (const auto& entry : kTable)
        if (equalsIgnoreCase(id, entry.id)) return &entry;
    return nullptr;
}

// The message id's field: a GUID in braces, NUL included.
constexpr size_t kIdCapacity = 39;

}  // namespace

direction directionOf(kind k) {
    const layout* entry = find(k);
    // A kind without an entry counts as going to the host.
    return entry ? entry->to : direction::toHost;
}

const char* kindName(kind k) {
    const layout* entry = find(k);
    return entry ? entry->name : "unknown";
}

bool writeUiMessage(slFileObject& out, const uiMessage& message) {
    const layout* entry = find(message.what);
    if (!entry) return false;
    // Checked before anything is written: a message cut in the middle would
    // leave the peer reading the next one's fields in its place.
    if (entry->texts >= 1 && fieldCount(message.text, entry->capacity) > entry->capacity) return false;
    if (entry->texts >= 2 && fieldCount(message.text2, entry->capacity2) > entry->capacity2) return false;
    // Each id in the table is 38 units long, so it fits the 39-unit field with its NUL.
    if (!out.writeString(entry->id, kIdCapacity)) return false;
    // Numbers come before strings for every kind: readValue sends its number, then the name.
    if (entry->numbers >= 1 && !out.writeRaw32(message.number)) return false;
    if (entry->numbers >= 2 && !out.writeRaw32(message.number2)) return false;
    if (entry->texts >= 1 && !out.writeString(message.text, entry->capacity)) return false;
    if (entry->texts >= 2 && !out.writeString(message.text2, entry->capacity2)) return false;
    return true;
}

readResult readUiMessage(slFileObject& in, direction to, uiMessage& message) {
    wstr id;
    // A failed id read means the stream ended (the peer went away) when atEnd is set; otherwise it
    // is malformed, for example an id longer than 38 units.
    if (!in.readString(id, kIdCapacity)) return in.atEnd() ? readResult::closed : readResult::malformed;
    const layout* entry = find(id);
    // Returning here leaves the rest of the message's fields unread in the stream.
    if (!entry || entry->to != to) return readResult::malformed;
    // Reset first so that fields the layout does not carry hold their defaults; a later failure
    // leaves the fields read so far filled in.
    message = uiMessage{};
    message.what = entry->what;
    if (entry->numbers >= 1 && !in.readRaw32(message.number)) return readResult::malformed;
    if (entry->numbers >= 2 && !in.readRaw32(message.number2)) return readResult::malformed;
    if (entry->texts >= 1 && !in.readString(message.text, entry->capacity)) return readResult::malformed;
    if (entry->texts >= 2 && !in.readString(message.text2, entry->capacity2)) return readResult::malformed;
    return readResult::ok;
}

}  // namespace vel::ui
