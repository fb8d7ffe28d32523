/*
 * Case folding and conversions between UTF-16 strings (wstr) and byte strings. toLower folds only
 * Basic Latin, Latin-1, Latin Extended-A, Greek and Cyrillic capitals, and the case-insensitive
 * compare folds unit by unit with it. narrow and widen treat each unit as one Latin-1 byte, with
 * '?' for units above 0xFF. toUtf8 and fromUtf8 perform real UTF-8 conversion and put U+FFFD in
 * place of anything malformed. escapeHtml lets text show as literal text inside HTML.
 */
#include "foundation/WideString.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>

namespace vel {

char16_t toLower(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    // Latin-1 capitals 0xC0–0xDE lie 32 below their small letters. 0xD7, the multiplication sign,
    // is left unchanged.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs upper/lower on even/odd, with a shifted run in the middle.
        if (c == 0x130) return u'i';
        // In 0x139–0x148 and 0x179–0x17E the capitals are odd, so 0x139 becomes 0x13A. In the
        // other runs they are even, so 0x100 becomes 0x101. 0x138 and 0x149 have no pair and stay
        // as they are.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        if (c == 0x178) return 0xFF;
        if (c < 0x138 || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c : static_cast<char16_t>(c + 1);
        return c;
    }
    // Greek capitals lie 32 below their small letters, with 0x3A2 skipped. Cyrillic 0x410–0x42F
    // also adds 32, while 0x400–0x40F adds 80, so 0x400 becomes 0x450.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
    return c;
}

wstr toLower(wstr_view text) {
    wstr out(text);
    for (auto& c : out) c = toLower(c);
    return out;
}

// Folded units are ordered by code value, not by locale. When one string is a prefix of the other,
// the shorter sorts first.
int compareIgnoreCase(wstr_view a, wstr_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = toLower(a[i]), y = toLower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Checking the sizes first avoids the loop when the lengths differ.
bool equalsIgnoreCase(wstr_view a, wstr_view b) { return a.size() == b.size() && compareIgnoreCase(a, b) == 0; }

// out must hold text.size() bytes; no terminator is written.
void narrowInto(wstr_view text, char* __restrict out) {
    const char16_t* __restrict in = text.data();
    const size_t count = text.size();
    constexpr size_t kBlock = 32;  // a fixed trip count the compiler vectorises at -O2
    size_t i = 0;
    // Full blocks of 32 go first, then the tail loop finishes. A 70-unit text takes two blocks and
    // a 6-unit tail.
    for (; count - i >= kBlock; i += kBlock)
        for (size_t k = 0; k < kBlock; ++k) out[i + k] = in[i + k] > 0xFF ? '?' : static_cast<char>(in[i + k]);
    for (; i < count; ++i) out[i] = in[i] > 0xFF ? '?' : static_cast<char>(in[i]);
}

void widenInto(std::string_view text, wstr& buffer) {
    // Each byte becomes one unit from 0 to 255, a Latin-1 mapping rather than UTF-8 decoding.
    buffer.resize(text.size());
    const unsigned char* __restrict in = reinterpret_cast<const unsigned char*>(text.data());
    char16_t* __restrict out = buffer.data();
    size_t i = 0;
#ifdef __SSE2__
    // Sixteen bytes become sixteen units by interleaving with zeros.
    const __m128i zero = _mm_setzero_si128();
    // Unpacking the low and high halves with zeros yields eight 16-bit units each, in
    // little-endian order. The scalar loop then finishes the tail, or the whole text when SSE2 is
    // absent.
    for (; text.size() - i >= 16; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < text.size(); ++i) out[i] = in[i];
}

std::string narrow(wstr_view text) {
    std::string out(text.size(), '\0');
    narrowInto(text, out.data());
    return out;
}

wstr widen(std::string_view text) {
    wstr out;
    widenInto(text, out);
    return out;
}

std::string toUtf8(wstr_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x1F600. A
        // lone surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

wstr fromUtf8(std::string_view text) {
    wstr out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // The lead byte sets the count of continuation bytes: 110xxxxx needs 1, 1110xxxx needs 2
        // and 11110xxx needs 3. A stray continuation byte or a byte from 0xF8 up gives -1.
        int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
        char32_t cp = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
        // i + extra < size keeps every continuation byte inside the text.
        bool good = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
        for (int k = 1; good && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                good = false;
            else
                cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // This rejects overlong forms (C0 80 decodes below 0x80), values above 0x10FFFF and
        // encoded surrogates. minimum[extra] is read only when good holds, so extra is never -1
        // there.
        if (good && (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        // A bad sequence yields one U+FFFD and advances one byte, so each following byte is read
        // again as a lead byte.
        if (!good) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Code points above the BMP are split into a high and a low surrogate.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// Returns the length up to the first NUL, never more than limit.
size_t lengthWithin(wstr_view text, size_t limit) {
    const size_t n = std::min(text.size(), limit);
    for (size_t i = 0; i < n; ++i)
        if (text[i] == u'\0') return i;
    return n;
}

wstr escapeHtml(wstr_view text) {
    wstr out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        case u'\'':
            out += u"&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace vel
