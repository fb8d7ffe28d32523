#include "browserhelper/badWordList.h"

#include <array>
#include <cstdint>
#include <cwctype>
#include <string_view>

namespace vel::bho {
namespace {

// One word a line, letters a to z only (generated from badWordList.txt).
constexpr std::string_view kWords =
#include "browserhelper/badWordList.inc"
    ;

struct trieNode {
    bool wordEnd = false;
    std::array<uint16_t, 26> next{};  // 0: no link (the root is never a child)
};

constexpr size_t countNodes() {
    // Upper bound: every letter of the list a node of its own, plus the root.
    size_t letters = 1;
    for (char c : kWords)
        if (c != '\n') ++letters;
    return letters;
}

template <size_t N>
struct trie {
    std::array<trieNode, N> nodes{};
    size_t used = 1;
    size_t words = 0;
};

constexpr auto buildTrie() {
    trie<countNodes()> t;
    size_t node = 0;
    bool inWord = false;
    for (char c : kWords) {
        if (c == '\n') {
            if (inWord) {
                if (!t.nodes[node].wordEnd) ++t.words;
                t.nodes[node].wordEnd = true;
            }
            node = 0;
            inWord = false;
            continue;
        }
        const int letter = c - 'a';
        if (letter < 0 || letter >= 26) throw "badWordList.txt holds a character outside a to z";
        if (t.nodes[node].next[letter] == 0) t.nodes[node].next[letter] = static_cast<uint16_t>(t.used++);
        node = t.nodes[node].next[letter];
        inWord = true;
    }
    if (inWord) throw "badWordList.txt must end with a line break";
    return t;
}

constinit const auto kTrie = buildTrie();
static_assert(countNodes() < 65536, "the trie's links are 16 bits");

// Letters by their block, not by the process's locale (the "C" locale
// knows no accented letter, which would split "word" + accent into a match).
// Combining marks count as letters: they accent the letter before them.
bool isLetter(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (c < 0x100) return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
    if (c < 0x2000) return true;                   // Latin, Greek, Cyrillic ... blocks and combining marks
    if (c < 0x2C00) return false;                  // punctuation, symbols, arrows
    if (c >= 0xD800 && c <= 0xF8FF) return false;  // surrogates, private use
    if (c >= 0xFE00 && c <= 0xFE6F) return false;  // variation selectors, small forms
    if (c >= 0xFF00 && c <= 0xFF20) return false;  // full-width punctuation and digits
    return std::iswalpha(static_cast<wint_t>(c)) != 0 || (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace

bool findBadWord(wstr_view text, wstr& wordOut, size_t capacity) {
    size_t i = 0;
    while (i < text.size()) {
        if (!isLetter(text[i])) {
            ++i;
            continue;
        }
        const size_t start = i;
        size_t node = 0;
        bool matching = true;
        for (; i < text.size() && isLetter(text[i]); ++i) {
            if (!matching) continue;
            char16_t c = text[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c < u'a' || c > u'z' || kTrie.nodes[node].next[c - u'a'] == 0) {
                matching = false;
                continue;
            }
            node = kTrie.nodes[node].next[c - u'a'];
        }
        if (matching && kTrie.nodes[node].wordEnd) {
            const size_t length = i - start;
            wordOut.assign(text.substr(start, capacity > 0 ? std::min(length, capacity - 1) : 0));
            return true;
        }
    }
    return false;
}

size_t badWordCount() { return kTrie.words; }

}  // namespace vel::bho
