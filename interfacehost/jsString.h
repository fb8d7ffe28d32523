#pragma once
// Texts the client sends (element ids, log lines, values) go into the page
// only as JavaScript string literals, never as script.
#include <string>

namespace vel {

// A JavaScript string literal of a UTF-8 text.
std::string jsString(const std::string& text);

}  // namespace vel
