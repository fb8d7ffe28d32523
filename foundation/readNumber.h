#pragma once
// The number reader of the rule stores, the portal items and the XML stream.
// It scans from the last character towards the first; the place value starts
// at 1 and is multiplied by the base after every accepted character:
//   - a digit adds digit * place;
//   - '-' negates the sum so far;
//   - '+' adds nothing;
//   - any other character ends the scan.
// When the text has at least three characters and the third is 'x' the base is
// 16 and 'a'..'f' / 'A'..'F' count as 10..15. So "4096" -> 4096, "-7" -> -7,
// "ab12" -> 12, "12a" -> 0, "" -> 0; "-0x1F" -> 31 (the 'x' ends the scan and
// the sign before it is never reached), while "0x1F" -> 0: its third
// character is '1', so the base stays 10 and 'F' ends the scan at once.
// Arithmetic wraps modulo 2^32, so very long digit runs give a defined (if
// meaningless) value instead of overflowing.
#include <cstdint>
#include <string_view>

#include "foundation/WideString.h"

namespace vel {

int32_t readNumber(std::string_view text);
// Wide form: a unit above 0xFF is not a digit and ends the scan.
int32_t readNumber(wstr_view text);

}  // namespace vel
