#include "platform/Utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(utf8, decodesWhatIsWellFormedAndMarksEachBadByte) {
    const struct {
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"/usr/bin/x", u"/usr/bin/x"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x8E\xAE", u"\U0001F3AE"},                // a surrogate pair
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/": no path tricks
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},            // overlong, three bytes
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"a\xE2\x82", u"a\uFFFD\uFFFD"},                    // cut at the end
        {"\x80x", u"\uFFFDx"},                              // lone continuation byte
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::utf16FromUtf8(c.bytes), c.expected) << c.bytes;
}

}  // namespace
