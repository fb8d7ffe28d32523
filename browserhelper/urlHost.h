#pragma once
// The host of a URL by the generic URL syntax: scheme up to the first ':'
// (at most 32 characters), then after "//" an optional "user[:password]@"
// and the host up to ':', '/', '?', '#', '\' or the end; without "//" the
// text after the colon ("accessTime:accessTimeOn" has the host
// "accessTimeOn"). Percent escapes in the host are decoded.
#include <optional>

#include "foundation/WideString.h"

namespace vel::bho {

inline constexpr size_t kSchemeCapacity = 32;

// The host, or nullopt when the URL does not parse (no scheme, a scheme of
// other characters or too long, a host longer than 256 characters, a bad
// escape). A URL such as "file:///x" parses with an empty host.
std::optional<wstr> hostOfUrl(wstr_view url);

// Default port of a known scheme, 0 for an unknown one or one without a port.
int defaultPort(wstr_view scheme);

}  // namespace vel::bho
