/*
 * Parses decimal or hexadecimal text into a signed 32-bit value, scanning from the end. One
 * template serves both byte and UTF-16 text.
 */
#include "foundation/readNumber.h"

namespace vel {

namespace {

template <class Text>
int32_t scanNumber(const Text& text) {
    const bool hex = text.size() >= 3 && text[2] == 'x';
    const uint32_t base = hex ? 16 : 10;
    uint32_t sum = 0, place = 1;
    // Counting i down from size() stops before index 0 wraps, and an empty text skips the loop and
    // gives 0.
    for (size_t i = text.size(); i-- > 0;) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == '-') {
            sum = 0u - sum;
            place *= base;
            continue;
        } else if (c == '+') {
            place *= base;
            continue;
        } else
            break;
        sum += digit * place;
        place *= base;
    }
    return static_cast<int32_t>(sum);
}

struct unsignedBytes {
    std::string_view text;
    size_t size() const { return text.size(); }
    // Bytes are read unsigned, so 0x80..0xFF compare as 128..255 rather than as negatives, and
    // they end the scan like any other non-digit.
    unsigned char operator[](size_t i) const { return static_cast<unsigned char>(text[i]); }
};

}  // namespace

int32_t readNumber(std::string_view text) { return scanNumber(unsignedBytes{text}); }
int32_t readNumber(wstr_view text) { return scanNumber(text); }

}  // namespace vel
