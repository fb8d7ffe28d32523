#pragma once
// UTF-8 bytes from the OS (paths, names) turned into the UTF-16 of the wire,
// for the parts that link the platform layer only. Malformed bytes, overlong
// forms, surrogates and values past U+10FFFF each become one U+FFFD, so a
// hostile name still converts to something and never throws.
#include <string>
#include <string_view>

namespace platform {

std::u16string utf16FromUtf8(std::string_view bytes);

}  // namespace platform
