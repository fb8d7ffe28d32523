// The host parser, the language check's word search and the helper's own addresses.
#include <gtest/gtest.h>

#include "browserhelper/badWordList.h"
#include "browserhelper/bhoAddresses.h"
#include "browserhelper/bhoPages.h"
#include "browserhelper/urlHost.h"

namespace vel::bho {
namespace {

TEST(UrlHostTest, HostsOfAddresses) {
    static const struct {
        const char16_t* url;
        const char16_t* host;  // nullptr: does not parse
    } rows[] = {
        {u"http://example.org/path?q", u"example.org"},
        {u"https://Example.ORG:8443/", u"Example.ORG"},
        {u"http://user:pw@host.test/", u"host.test"},
        {u"http://a@b@host.test/x", u"host.test"},    // the last '@' ends the user part
        {u"http://host.test?x=@evil", u"host.test"},  // an '@' after the host is no user part
        {u"http://host.test#frag", u"host.test"},
        {u"http://host.test\\@evil.test/", u"host.test"},  // a backslash ends the host as in browsers
        {u"http://[::1]:80/", u"[::1]"},
        {u"http://ex%61mple.org/", u"example.org"},
        {u"accessTime:accessTimeOn", u"accessTimeOn"},
        {u"res://velBHO.dll/blocked.htm", u"velBHO.dll"},
        {u"file:///etc/passwd", u""},
        {u"mailto:someone@host", u"someone@host"},
        {u"noscheme", nullptr},
        {u":nothing", nullptr},
        {u"9http://x/", nullptr},
        {u"http://bad%zz.test/", nullptr},
        {u"http://nul%00.allowed.test/", nullptr},  // a decoded control character
        {u"http://trail%4/", nullptr},
        {u"abcdefghijabcdefghijabcdefghijabc://x/", nullptr},  // scheme of 33 characters
    };
    for (const auto& row : rows) {
        auto host = hostOfUrl(row.url);
        if (!row.host) {
            EXPECT_FALSE(host.has_value()) << toUtf8(row.url);
        } else {
            // ASSERT stops the test before *host could dereference an empty optional.
            ASSERT_TRUE(host.has_value()) << toUtf8(row.url);
            EXPECT_EQ(*host, row.host) << toUtf8(row.url);
        }
    }
    // Host length limit: 256 characters parse, 257 do not.
    EXPECT_TRUE(hostOfUrl(u"http://" + wstr(256, u'a') + u"/").has_value());
    EXPECT_FALSE(hostOfUrl(u"http://" + wstr(257, u'a') + u"/").has_value());
}

// A match must be a whole word compared without case, and it is reported in the text's own case.
// Letters, accented ones and combining marks included, continue a word, while digits, spaces and
// punctuation end it. So a listed word inside a longer word, such as a place name, is not found.
TEST(BadWordTest, WholeWordsOnlyInAnyCase) {
    static const struct {
        const char16_t* text;
        const char16_t* word;  // nullptr: clean
    } rows[] = {
        {u"what the FUCK is this", u"FUCK"},
        {u"ShItHeAd!", u"ShItHeAd"},
        {u"a fucking nice day", u"fucking"},  // on the list itself
        {u"shitheads", nullptr},              // longer than a listed word, not listed
        {u"fuckx", nullptr},
        {u"xfuck", nullptr},
        {u"fuck\u00e9", nullptr},  // an accented letter continues the word
        {u"\u00e9fuck", nullptr},
        {u"fuck\u0301", nullptr},  // so does a combining accent
        {u"fuck123", u"fuck"},     // digits end it
        {u"cl\u00e9an text, scunthorpe", nullptr},
        {u"", nullptr},
        {u"a", nullptr},
    };
    for (const auto& row : rows) {
        wstr word;
        const bool found = findBadWord(row.text, word);
        EXPECT_EQ(found, row.word != nullptr) << toUtf8(row.text);
        if (row.word && found) {
            EXPECT_EQ(word, row.word) << toUtf8(row.text);
        }
    }
    // The first listed word is the one reported; the capacity cuts it.
    wstr word;
    // A capacity of 3 counts a terminator, so only two characters of the reported word are kept.
    ASSERT_TRUE(findBadWord(u"clean shithead then fuck", word, 3));
    EXPECT_EQ(word, u"sh");
    // The list holds more than 500 words.
    EXPECT_GT(badWordCount(), 500u);
}

// Two million units of text with no listed word must come back clean. One word added at the very
// end must still be found, so the search covers the whole text.
TEST(BadWordTest, HugeTextWithoutWordsIsClean) {
    wstr text;
    for (int i = 0; i < 200000; ++i) text += u"gardening ";
    wstr word;
    EXPECT_FALSE(findBadWord(text, word));
    text += u"fuck";
    EXPECT_TRUE(findBadWord(text, word));
}

TEST(BhoAddressesTest, ServedAddressesMapBothWays) {
    EXPECT_EQ(toLogicAddress(u"http://velbho.invalid/blocked.htm"), u"res://velBHO.dll/blocked.htm");
    EXPECT_EQ(toLogicAddress(u"http://velbho.invalid/accessTimeOn"), u"accessTime:accessTimeOn");
    EXPECT_EQ(toLogicAddress(u"http://velbho.invalid/accessTimeOn?x"), u"accessTime:accessTimeOn");
    EXPECT_EQ(toLogicAddress(u"http://example.org/"), u"http://example.org/");
    EXPECT_EQ(toBrowserAddress(u"res://velBHO.dll/blocked.htm"), u"http://velbho.invalid/blocked.htm");
    EXPECT_EQ(toBrowserAddress(u"accessTime:accessTimeOn"), u"http://velbho.invalid/accessTimeOn");
    EXPECT_EQ(toBrowserAddress(u"www.safe.test"), u"http://www.safe.test");
    EXPECT_EQ(toBrowserAddress(u"https://safe.test/a:b"), u"https://safe.test/a:b");
    // servedResourcePath drops the host and query. findResource compares names without case and
    // finds nothing for a path that climbs out with '..'. Bytes 1 to 3 of a PNG file are the
    // letters PNG of its signature.
    EXPECT_EQ(servedResourcePath(u"http://velbho.invalid/images/tmb_logo.png?v=1"), "images/tmb_logo.png");
    EXPECT_TRUE(findResource("IMAGES/TMB_LOGO.PNG").has_value());
    EXPECT_EQ(findResource("images/tmb_logo.png")->bytes.substr(1, 3), "PNG");
    EXPECT_FALSE(findResource("../etc/passwd").has_value());
}

TEST(BhoPagesTest, CheckPageHidesItsFrameAndEscapesTheAddress) {
    // Quotes and ampersands in the address become &#39; and &amp;, so they cannot close the src
    // attribute; the frame is given zero size.
    const wstr page = checkPageHtml(u"http://x.test/?a='b'&c", u"x.test");
    EXPECT_NE(page.find(u"<iframe id='tmbPreCheck' name='tmbPreCheck' src='http://x.test/?a=&#39;b&#39;&amp;c'"),
              wstr::npos);
    EXPECT_NE(page.find(u"height:0px;width:0px"), wstr::npos);
    EXPECT_NE(page.find(u"Tamberly is Checking <strong>[x.test]</strong> for Bad Language"), wstr::npos);
    // Only the '&' inside the blocked address is escaped, as %26, so it does not split the
    // portal's own query; '?' and '=' stay as they are.
    EXPECT_EQ(portalBlockedAddress(u"portal.test", u"http://a.test/?x=1&y=2", u"7"),
              u"http://portal.test/system/urlBlocked.aspx?url=http://a.test/?x=1%26y=2&pcID=7");
    // Even a 40000-character input yields a page under 16384 units.
    EXPECT_LT(blockedPageText(wstr(40000, u'a'), u"p", u"1").size(), 16384u);
}

}  // namespace
}  // namespace vel::bho
