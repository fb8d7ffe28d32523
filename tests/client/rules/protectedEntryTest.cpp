/*
 * Checks that protectedEntry lines of the form name|category|accessTime|ageRating^protectionType^
 * parse and format consistently. parseEntryLine accepts either '|' or '^' as a separator and cuts
 * text fields to 259 units. It reads malformed numbers as 0 and turns units above 0xFF into '?'.
 * formatEntryLine writes the same layout, so a formatted entry parses back equal. The setters
 * change one field at a time, and copies stay independent of the original.
 */
#include "client/rules/protectedEntry.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

// One table row: the raw line and the five values the parser must produce from it.
struct lineCase {
    const char16_t* line;
    const char16_t* name;
    const char16_t* category;
    const char16_t* accessTime;
    int32_t ageRating;
    int32_t protectionType;
};

TEST(parseEntryLine, readsTheFiveFields) {
    const lineCase cases[] = {
        {u"example.org|news||4096^66^", u"example.org", u"news", u"", 4096, 66},
        {u"a|b", u"a", u"b", u"", 0, 0},
        {u"", u"", u"", u"", 0, 0},
        {u"x|c|7@8@30@17@0@62@5@school$|1024^2097217^", u"x", u"c", u"7@8@30@17@0@62@5@school$", 1024, 0x200041},
        {u"x^c^t^12^34^", u"x", u"c", u"t", 12, 34},                       // either separator ends a field
        {u"x|c|t|1^2^extra|more^99^", u"x", u"c", u"t", 1, 2},             // after the fifth separator: ignored
        {u"x|c|t|junk^12a^", u"x", u"c", u"t", 0, 0},                      // malformed numbers read 0
        {u"x|c|t|1^2", u"x", u"c", u"t", 1, 2},                            // no final separator
        {u"caf\u00e9.fr|\u4e2d||1^2^", u"caf\u00e9.fr", u"?", u"", 1, 2},  // units above 0xFF become '?'
        {u"a\r|b|c|1^2^\r", u"a\r", u"b", u"c", 1, 2},
    };
    // Each row is parsed on its own, and the failure message shows the line in UTF-8 so a failing
    // row can be found.
    for (const auto& c : cases) {
        const protectedEntry e = parseEntryLine(c.line);
        EXPECT_EQ(e, protectedEntry(c.name, c.category, c.accessTime, c.ageRating, c.protectionType)) << toUtf8(c.line);
    }
}

TEST(parseEntryLine, anOverlongFieldIsCutAndItsNeighboursStay) {
    // The 300-unit name is cut to 259 units, yet the parser still finds the separator after it, so
    // "cat" lands in the category instead of the rest of the name.
    const wstr longName(300, u'n');
    const protectedEntry e = parseEntryLine(longName + u"|cat|" + wstr(600, u't') + u"|4096^66^");
    EXPECT_EQ(e.name(), wstr(259, u'n'));
    EXPECT_EQ(e.category(), u"cat");
    EXPECT_EQ(e.accessTime(), wstr(259, u't'));
    EXPECT_EQ(e.ageRating, 4096);
    EXPECT_EQ(e.protectionType, 66);
}

// The rows cover an empty access time, negative and extreme numbers, and three fields at the
// 259-unit limit, all of which must survive a format and parse unchanged.
TEST(formatEntryLine, roundTripsThroughTheParser) {
    const protectedEntry entries[] = {
        {u"example.org", u"news", u"", 4096, 66},
        {u"notepad.exe", u"", u"7@8@30@17@0@62@5@school$", 0, 0x81},
        {u"", u"", u"", -5, INT32_MIN},
        {u"redirect.example", u"target.example", u"", kAge18Plus, kRedirect | siteEntry},
        {wstr(259, u'a'), wstr(259, u'b'), wstr(259, u'c'), INT32_MAX, 0x200041},
    };
    for (const auto& e : entries) {
        const wstr line = formatEntryLine(e);
        EXPECT_EQ(parseEntryLine(line), e) << toUtf8(line);
    }
    EXPECT_EQ(formatEntryLine(entries[0]), u"example.org|news||4096^66^");
}

TEST(formatEntryLine, keepsTheNumbersWhenFieldsAreTooLong) {
    // The 400-unit name is cut when parsed back, but the numbers after it still read 8192 and 66,
    // so the cut does not shift the later fields.
    const protectedEntry e(wstr(400, u'n'), u"c", u"", 8192, 66);
    const protectedEntry back = parseEntryLine(formatEntryLine(e));
    EXPECT_EQ(back.name(), wstr(259, u'n'));
    EXPECT_EQ(back.ageRating, 8192);
    EXPECT_EQ(back.protectionType, 66);
}

TEST(protectedEntry, fieldsCanBeChangedOneByOne) {
    protectedEntry e(u"a.org", u"news", u"", 1024, kBlock | siteEntry);
    e.setCategory(u"\u043d\u043e\u0432\u043e\u0441\u0442\u0438");  // needs 16-bit storage
    e.setAccessTime(u"t");
    EXPECT_EQ(e.name(), u"a.org");
    EXPECT_EQ(e.category(), u"\u043d\u043e\u0432\u043e\u0441\u0442\u0438");
    EXPECT_EQ(e.accessTime(), u"t");
    e.setName(u"b.org");
    e.setCategory(u"");
    EXPECT_EQ(e.name(), u"b.org");
    EXPECT_EQ(e.category(), u"");
    // type() gives kBlock alone, without the siteEntry bit that was combined into the
    // constructor's value.
    EXPECT_EQ(e.type(), kBlock);
    // Copying makes an independent entry: renaming the copy leaves the original's name as it was.
    protectedEntry copy = e;
    EXPECT_EQ(copy, e);
    copy.setName(u"c.org");
    EXPECT_EQ(e.name(), u"b.org");
}

}  // namespace
}  // namespace vel
