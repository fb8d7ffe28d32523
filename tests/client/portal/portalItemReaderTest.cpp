// Reading poll responses item by item, from memory.
#include <gtest/gtest.h>

#include "client/portal/portalItemReader.h"

namespace vel {
namespace {

// Runs the reader over an in-memory body until readNext returns false and keeps every result whose
// kind is not none, so unrecognised elements drop out and each test sees only items the reader
// accepted.
std::vector<portalItem> readAll(std::string_view body) {
    xmlMemoryStream stream(body);
    portalItemReader reader;
    std::vector<portalItem> items;
    portalItem item;
    // One portalItem object is reused for every call and copied after each, so any field readNext
    // leaves unset would reach later items, which is what the leak check below guards.
    while (reader.readNext(stream, item))
        if (item.kind != itemKind::none) items.push_back(item);
    return items;
}

// Each element is wrapped in an items root and must give exactly one item; command elements map to
// a different kind for each id value, and install is accepted with an explicit end tag too.
TEST(portalItemReader, eachElementGivesItsKind) {
    struct {
        const char* xml;
        itemKind kind;
    } const cases[] = {
        {R"(<update type="protection" file="http://p/x.vel"/>)", itemKind::update},
        {R"(<uninstall authorisation="1"/>)", itemKind::uninstall},
        {R"(<accessTime id="7">school</accessTime>)", itemKind::accessTime},
        {R"(<setting id="a" value="b" type="string"/>)", itemKind::setting},
        {R"(<site SiteUrl="example.org"/>)", itemKind::site},
        {R"(<app exe="game.exe"/>)", itemKind::app},
        {R"(<command id="clearAccessTimes"/>)", itemKind::clearAccessTimes},
        {R"(<command id="clearCategories"/>)", itemKind::clearCategories},
        {R"(<command id="clearUserProtectedApps"/>)", itemKind::clearUserProtectedApps},
        {R"(<command id="clearUserProtectedSites"/>)", itemKind::clearUserProtectedSites},
        {R"(<command id="install"></command>)", itemKind::install},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        auto items = readAll(std::string("<items>") + c.xml + "</items>");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].kind, c.kind);
    }
}

TEST(portalItemReader, namesCompareExactlyAndAttributesIgnoreCase) {
    // Element names and command ids match case-sensitively: ClearAccessTimes and Site give
    // nothing, and reboot is no known command id.
    EXPECT_TRUE(readAll(R"(<command id="ClearAccessTimes"/><Site SiteUrl="a"/><command ID="reboot"/>)").empty());

    // Attribute names match in any case (TYPE, File, ID, Authorisation, Id), but UPDATE is no
    // element, so five elements give four items and index 0 is the lowercase update.
    auto items = readAll(R"(<UPDATE TYPE="x"/><update TYPE="settings" File="http://p/s.vel"/>)"
                         R"(<setting ID="maxAgeRating" VALUE="32768" Type="int"/>)"
                         R"(<uninstall Authorisation="418263570914682035571920364818"/>)"
                         R"(<command Id="install"/>)");
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].updateType, "settings");
    EXPECT_EQ(items[0].updateFile, "http://p/s.vel");
    EXPECT_EQ(items[1].settingId, u"maxAgeRating");
    EXPECT_EQ(items[1].settingValue, u"32768");
    EXPECT_EQ(items[1].settingType, "int");
    // The authorisation value comes back as the exact digit string, not as a parsed number.
    EXPECT_EQ(items[2].uninstallCode, "418263570914682035571920364818");
    EXPECT_EQ(items[3].kind, itemKind::install);
}

TEST(portalItemReader, fieldsOfAnEarlierItemDoNotLeakIntoTheNext) {
    // Each pair repeats an element with fewer attributes, so the items at indices 1, 3 and 5 must
    // show empty values for whatever only their predecessor set.
    auto items = readAll(R"(<update type="protection" file="http://p/a"/><update/>)"
                         R"(<setting id="a" value="1" type="int"/><setting id="b"/>)"
                         R"(<site SiteUrl="a.example" category="games"/><site SiteUrl="b.example"/>)");
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[1].updateType, "");
    EXPECT_EQ(items[1].updateFile, "");
    EXPECT_EQ(items[3].settingValue, u"");
    EXPECT_EQ(items[3].settingType, "");
    EXPECT_EQ(items[5].entry.category(), u"");
    EXPECT_EQ(items[5].entry.name(), u"b.example");
}

TEST(portalItemReader, anItemCutOffByTheEndOfInputIsDropped) {
    // Each body ends partway through its second item: inside an attribute value, just after a
    // start tag's last attribute, or inside element text; in every case only the first site comes
    // back.
    const char* cuts[] = {
        R"(<items><site SiteUrl="a.example"/><site SiteUrl="b.exa)",
        R"(<items><site SiteUrl="a.example"/><setting id="x" value="1)",
        R"(<items><site SiteUrl="a.example"/><command id="clearCategories")",
        R"(<items><site SiteUrl="a.example"/><accessTime id="3">scho)",
        R"(<items><site SiteUrl="a.example"/><uninstall authorisation="418263570914682035571920364818")",
    };
    for (const char* body : cuts) {
        SCOPED_TRACE(body);
        auto items = readAll(body);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].entry.name(), u"a.example");
    }
}

}  // namespace
}  // namespace vel
