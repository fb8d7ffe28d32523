/*
 * Tests the readers that turn one portal item element into a rule: protectionReader builds a
 * protectedEntry from a site or app element, and accessTimeReader builds an accessTime from an
 * accessTime element and its text. readItem does the connection's part by consuming the start tag
 * and checking its name, so every reader starts with the stream just past that tag. Each read
 * returns whether the item ended inside the input, and the cases cover name shaping, the mapping
 * of ProtectionType and AgeRating texts to numbers, and items that are cut off or oversized.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/rules/accessTimeReader.h"
#include "client/rules/protectionReader.h"
#include "foundation/xmlStream.h"

namespace vel {
namespace {

// Reads the item's start tag the way the portal connection does, then hands
// the stream to the reader.
template <class Read>
bool readItem(const std::string& document, std::string_view element, Read&& read) {
    xmlMemoryStream stream(document);
    EXPECT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_EQ(stream.tagName(), element);
    // The reader's result is returned so each case can check whether the item was complete.
    return read(stream);
}

// Collects the completion flag and the entry fields the cases compare, so sites and apps share one
// result shape.
struct siteResult {
    bool complete;
    std::u16string name;
    int32_t ageRating;
    int32_t protectionType;
};

// A fresh entry and reader are used for every document, so nothing carries over between cases.
siteResult readSite(const std::string& document) {
    protectedEntry entry;
    bool complete =
        readItem(document, kSiteElement, [&](xmlStream& s) { return protectionReader().readSite(s, entry); });
    return {complete, entry.name(), entry.ageRating, entry.protectionType};
}

siteResult readApp(const std::string& document) {
    protectedEntry entry;
    bool complete = readItem(document, kApplicationElement,
                             [&](xmlStream& s) { return protectionReader().readApplication(s, entry); });
    return {complete, entry.name(), entry.ageRating, entry.protectionType};
}

// Names are lowercased and, unless scope is exact in any case, cut to the host, with any scheme
// dropped; every site gets 0x40 added to its parsed type, e.g. Blocked 2 becomes 0x42 and
// CheckLanguage 0x200001 becomes 0x200041; "12+" becomes 8192 while a bare number is kept as
// given.
TEST(protectionReader, siteItems) {
    const struct {
        const char* document;
        const char16_t* name;
        int32_t ageRating;
        int32_t protectionType;
    } cases[] = {
        {R"(<site SiteUrl="Example.org/Games/Page.html" scope="exact" ProtectionType="Blocked" AgeRating="12+"/>)",
         u"example.org/games/page.html", 8192, 2 + 0x40},
        {R"(<site SiteUrl="Example.org/Games/Page.html" ProtectionType="Blocked" AgeRating="12+"/>)", u"example.org",
         8192, 0x42},
        {R"(<site SiteUrl="a.org/x" scope="EXACT" />)", u"a.org/x", 0, 0x40},
        {R"(<site SiteUrl="a.org/x" scope="page"></site>)", u"a.org", 0, 0x40},
        {R"(<site SiteUrl="a.org" ProtectionType="CheckLanguage"/>)", u"a.org", 0, 0x200041},
        {R"(<site SiteUrl="a.org" ProtectionType="allowed"/>)", u"a.org", 0, 0x41},
        {R"(<site SiteUrl="a.org" ProtectionType="1"/>)", u"a.org", 0, 0x41},
        {R"(<site SiteUrl="a.org" AgeRating="4096"/>)", u"a.org", 4096, 0x40},
        {R"(<site SiteUrl="a.org" AgeRating="12"/>)", u"a.org", 12, 0x40},
        // Attribute names in any case; the last of a repeated attribute counts.
        {R"(<site siteurl="first.org" SITEURL="second.org" protectiontype="silent"/>)", u"second.org", 0, 0x48},
        // A scheme is dropped rather than leaving "http:" as the key.
        {R"(<site SiteUrl="HTTP://a.org/x"/>)", u"a.org", 0, 0x40},
        {R"(<site SiteUrl="https://a.org/x" scope="exact"/>)", u"a.org/x", 0, 0x40},
        // A marker the portal already set is not added a second time.
        {R"(<site SiteUrl="a.org" ProtectionType="66"/>)", u"a.org", 0, 0x42},
        // No ProtectionType: still a website rule, so clearing user sites reaches it.
        {R"(<site SiteUrl="a.org"/>)", u"a.org", 0, 0x40},
        // An attribute without '=' has no value; it must not take an older one.
        {R"(<site SiteUrl="18+" AgeRating ></site>)", u"18+", 0, 0x40},
        {R"(<site category="news"/>)", u"", 0, 0x40},
    };
    // Every case must read as complete, even one with no SiteUrl, which leaves the name empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        siteResult result = readSite(c.document);
        EXPECT_TRUE(result.complete);
        EXPECT_EQ(result.name, c.name);
        EXPECT_EQ(result.ageRating, c.ageRating);
        EXPECT_EQ(result.protectionType, c.protectionType);
    }
}

TEST(protectionReader, siteCategoryAndAccessTimeTexts) {
    protectedEntry entry;
    xmlMemoryStream stream(
        R"(<site SiteUrl="a.org" category="News &amp; Media" accessTime="7@8@30@17@0@62@5@school$"/>)");
    ASSERT_EQ(stream.nextToken(), xmlStartTag);
    EXPECT_TRUE(protectionReader().readSite(stream, entry));
    // The attribute's "&amp;" is decoded to '&'; the accessTime attribute is kept as its raw text,
    // not parsed.
    EXPECT_EQ(entry.category(), u"News & Media");
    EXPECT_EQ(entry.accessTime(), u"7@8@30@17@0@62@5@school$");
}

TEST(protectionReader, applicationItems) {
    // Applications get 0x80 added instead of 0x40, so accesstime 32 becomes 0xA0; the exe name is
    // lowercased and "16+" becomes 131072.
    siteResult game = readApp(R"(<app exe="Game.EXE" ProtectionType="accesstime" AgeRating="16+"/>)");
    EXPECT_TRUE(game.complete);
    EXPECT_EQ(game.name, u"game.exe");
    EXPECT_EQ(game.protectionType, 0xA0);
    EXPECT_EQ(game.ageRating, 131072);

    // A path in "exe" is not a scope: nothing is cut.
    siteResult path = readApp(R"(<app exe="Tools/Run.exe" ProtectionType="blocked"></app>)");
    EXPECT_EQ(path.name, u"tools/run.exe");
    EXPECT_EQ(path.protectionType, 0x82);
}

TEST(protectionReader, itemsThatMustNotBeApplied) {
    // The response ends inside the item: its last value may be cut short.
    siteResult cut = readSite(R"(<site SiteUrl="a.org" ProtectionType="bloc)");
    EXPECT_FALSE(cut.complete);
    EXPECT_FALSE(readSite(R"(<site SiteUrl="a.org")").complete);
    EXPECT_FALSE(readApp(R"(<app exe="a.exe">)").complete);

    // A name longer than any lookup buffer is refused.
    EXPECT_FALSE(readSite("<site SiteUrl=\"" + std::string(2048, 'a') + "\"/>").complete);
    EXPECT_TRUE(readSite("<site SiteUrl=\"" + std::string(2047, 'a') + "/x\"/>").complete);
}

TEST(protectionReader, readsOnlyItsOwnItemAndLeavesTheNextOne) {
    // Each reader consumes its element through its end, including nested elements, so the loop's
    // next start tag is always the next item and the nested note's ProtectionType is never
    // applied.
    xmlMemoryStream stream(R"(<site SiteUrl="a.org"/><app exe="b.exe"/>)"
                           R"(<site SiteUrl="c.org"><note ProtectionType="blocked"/></site><app exe="d.exe" />)");
    protectionReader reader;
    std::u16string names;
    // Tokens other than start tags, such as the end tags left between items, are skipped.
    for (int code; (code = stream.nextToken()) != xmlEndOfInput;) {
        if (code != xmlStartTag) continue;
        protectedEntry entry;
        if (stream.tagName() == kSiteElement) {
            EXPECT_TRUE(reader.readSite(stream, entry));
            EXPECT_EQ(entry.protectionType, 0x40) << "a nested element's attributes are not the item's";
        } else if (stream.tagName() == kApplicationElement) {
            EXPECT_TRUE(reader.readApplication(stream, entry));
        }
        names += entry.name() + u" ";
    }
    EXPECT_EQ(names, u"a.org b.exe c.org d.exe ");
}

TEST(protectionReader, parseProtectionTypeAndAgeRating) {
    // Names match in any case, a numeric text gives its value except 2097152, which gives the same
    // 0x200001 as CheckLanguage, and unknown or empty text gives 0.
    const struct {
        const char* text;
        int32_t value;
    } types[] = {
        {"allowed", 1},
        {"1", 1},
        {"CheckLanguage", 0x200001},
        {"2097152", 0x200001},
        {"BLOCKED", 2},
        {"2", 2},
        {"challenge", 4},
        {"4", 4},
        {"silent", 8},
        {"8", 8},
        {"redirect", 16},
        {"16", 16},
        {"accessTime", 32},
        {"32", 32},
        {"unknown", 0},
        {"", 0},
        {"64", 64},
    };
    for (const auto& t : types) EXPECT_EQ(parseProtectionType(t.text), t.value) << t.text;

    const struct {
        // Texts ending in '+' map to fixed values, plain numbers pass through, and any other text
        // gives 0.
        const char* text;
        int32_t value;
    } ages[] = {
        {"3+", 1024},   {"7+", 2048},   {"11+", 4096},   {"12+", 8192},   {"13+", 16384},
        {"14+", 32768}, {"15+", 65536}, {"16+", 131072}, {"17+", 262144}, {"18+", 524288},
        {"4096", 4096}, {"12", 12},     {"adult", 0},    {"", 0},
    };
    for (const auto& a : ages) EXPECT_EQ(parseAgeRating(a.text), a.value) << a.text;
}

// complete is an out-parameter so the record comes back even when the item was cut off.
accessTime readAccessTimeItem(const std::string& document, bool& complete) {
    accessTime record;
    complete = readItem(document, kAccessTimeElement,
                        [&](xmlStream& s) { return accessTimeReader().readAccessTime(s, record); });
    return record;
}

TEST(accessTimeReader, items) {
    bool complete = false;
    accessTime school =
        readAccessTimeItem(R"(<accessTime id="7" startHour="8" startMinute="30" endHour="17" endMinute="0" )"
                           R"(activeDays="62" protectionToken="5">school</accessTime>)",
                           complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(school, (accessTime{7, 8, 30, 17, 0, 62, 5, u"school"}));

    // Attribute names match in any case; absent attributes stay 0 and an element without text
    // gives an empty name.
    accessTime empty = readAccessTimeItem(R"(<accessTime ID="3" ActiveDays="1"></accessTime>)", complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(empty, (accessTime{3, 0, 0, 0, 0, 1, 0, u""}));

    accessTime selfClosed = readAccessTimeItem(R"(<accessTime id="4" endHour="0x1"/>)", complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(selfClosed.id, 4);

    // A name longer than 259 characters is cut to 259.
    accessTime named = readAccessTimeItem("<accessTime id='5'>" + std::string(300, 'n') + "</accessTime>", complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(named.name, std::u16string(259, u'n'));

    // "&amp;#39;" ends as an apostrophe, so the character reference left after the entity is
    // decoded is decoded as well.
    accessTime decoded = readAccessTimeItem("<accessTime id='6'>Mum&amp;#39;s &lt;rule&gt;</accessTime>", complete);
    EXPECT_EQ(decoded.name, u"Mum's <rule>");
}

TEST(accessTimeReader, responseEndingInsideTheItem) {
    // complete starts true so each call must clear it; a cut inside element text and a cut inside
    // an attribute value both count as incomplete.
    bool complete = true;
    readAccessTimeItem(R"(<accessTime id="7" startHour="8">scho)", complete);
    EXPECT_FALSE(complete);
    readAccessTimeItem(R"(<accessTime id="7" startHour="8)", complete);
    EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace vel
