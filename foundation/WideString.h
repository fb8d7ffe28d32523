#pragma once
// The system's wide strings: UTF-16 std::u16string, as on the wire and in the
// fixed capacities of files and messages.
#include <string>
#include <string_view>

namespace vel {

using wstr = std::u16string;
using wstr_view = std::u16string_view;

// Lower-cases every unit that has a simple lower-case form (Latin-1 and the
// common Latin, Greek and Cyrillic blocks); other units stay as they are.
char16_t toLower(char16_t c);
wstr toLower(wstr_view text);
// Compares as if both texts were lower-cased: <0, 0 or >0.
int compareIgnoreCase(wstr_view a, wstr_view b);
bool equalsIgnoreCase(wstr_view a, wstr_view b);

// 8-bit forms are Latin-1: a unit above 0xFF narrows to '?'.
std::string narrow(wstr_view text);
wstr widen(std::string_view text);
// The same into the caller's storage, vectorised, for the hot paths (rule
// file records): `out` receives text.size() bytes, or is resized to hold
// text.size() units.
void narrowInto(wstr_view text, char* out);
void widenInto(std::string_view text, wstr& out);

// UTF-8 conversion; malformed UTF-8 bytes and lone surrogates become U+FFFD.
std::string toUtf8(wstr_view text);
wstr fromUtf8(std::string_view text);

// Text made safe to put into HTML, between tags or in a quoted attribute:
// rule names, addresses and log lines come from the portal and from pages.
wstr escapeHtml(wstr_view text);

// Length of `text` up to its first NUL, searched no further than `limit`.
size_t lengthWithin(wstr_view text, size_t limit);

// Shorthand for tests and literals: u"..." works too, this is for std::string values.
inline wstr w(std::string_view ascii) { return widen(ascii); }

}  // namespace vel
