// The portal connection against a real HTTP portal (velPortal) on loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/portal/webConnection.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

using test::portalProcess;

// formBody joins name=value pairs with '&' in the order given; a space becomes '+', UTF-8 bytes
// and the characters & ? = # become lowercase percent escapes, and letters, digits, !'()*-._~ and
// the ':' and '/' of an address pass through unchanged.
TEST(formEncoding, bodiesKeepTheOrderAndEncodeValues) {
    struct {
        std::vector<std::pair<const char*, wstr>> parameters;
        std::string body;
    } const cases[] = {
        // An empty value leaves its pair out altogether.
        {{{"action", u"3"}, {"pcId", u"42"}, {"url", u"example.org"}, {"mode", u""}},
         "action=3&pcId=42&url=example.org"},
        {{{"description", u"My Game"}, {"publisher", u"A&B"}}, "description=My+Game&publisher=A%26B"},
        {{{"exeName", u"caf\u00e9.exe"}}, "exeName=caf%c3%a9.exe"},
        {{{"url", u"http://a.example/x?y=1#z"}}, "url=http://a.example/x%3fy%3d1%23z"},
        {{{"v", u"!'()*-._~"}}, "v=!'()*-._~"},
        {{{"v", u"\u20ac"}}, "v=%e2%82%ac"},
        {{{"a", u""}, {"b", u""}}, ""},
    };
    for (const auto& c : cases) {
        // formBody takes views, so they are built from each case's owned strings, which outlive
        // the call.
        std::vector<std::pair<const char*, wstr_view>> views;
        for (const auto& [name, value] : c.parameters) views.emplace_back(name, value);
        EXPECT_EQ(webConnection::formBody(views), c.body);
    }
}

TEST(formEncoding, aLongPairIsCutBeforeACharacterThatWouldNotFit) {
    // Each é encodes to "%c3%a9", six bytes, after the four bytes of "url=", so a body cut only
    // between characters has a length of four plus a multiple of six; a cut inside one escape
    // sequence would fail that check.
    const wstr value(200, u'\u00e9');  // 6 bytes each once encoded
    const std::string body = webConnection::formBody({{"url", value}});
    EXPECT_LE(body.size(), kFormPairCapacity - 1);
    EXPECT_EQ((body.size() - 4) % 6, 0u) << "a character was split: " << body;
    EXPECT_EQ(body.substr(body.size() - 6), "%c3%a9");
}

TEST(webConnectionExchange, reportsArriveAsFormPostsInTheirParameterOrder) {
    portalProcess portal;
    ASSERT_TRUE(portal.running());
    webConnection connection(portal.config());
    // The empty first argument adds no pair, since empty values are left out of the body.
    EXPECT_TRUE(connection.reportSite(u"", u"example.org", u"42"));
    // The body order is set by the report itself, not by the argument order: exeName comes before
    // description and publisher although it is passed fourth.
    EXPECT_TRUE(connection.reportApplication(u"My Game", u"A&B", u"42", u"caf\u00e9.exe", u"4"));
    EXPECT_TRUE(connection.acknowledgeItems(u"42"));
    const std::vector<std::string> expected{
        "POST /system/client.aspx action=3&pcId=42&url=example.org",
        "POST /system/client.aspx action=2&pcId=42&exeName=caf%c3%a9.exe&description=My+Game&publisher=A%26B&mode=4",
        "POST /system/client.aspx action=4&pcId=42",
    };
    // Each record is the method, the path and the form body, one per request in arrival order.
    EXPECT_EQ(portal.records(), expected);
}

TEST(webConnectionExchange, aPostThatCannotConnectIsTriedNinetyNineTimes) {
    // Nothing listens on the closed port, and retryPause is set to zero so the many tries run
    // without waiting.
    portalConfig config = portalConfig::forAddress("http://127.0.0.1:" + std::to_string(test::closedPort()));
    config.retryPause = std::chrono::milliseconds(0);
    webConnection connection(config);
    EXPECT_FALSE(connection.reportSite(u"0", u"example.org", u"42"));
    // A refused connection is retried up to 99 times before reportSite returns false, and only
    // this kind of failure sets portalUnreachable.
    EXPECT_EQ(connection.lastAttempts(), 99);
    EXPECT_TRUE(connection.portalUnreachable());
}

TEST(webConnectionExchange, aPostRefusedWithAnHttpErrorIsNotSentAndNotRetried) {
    portalProcess portal;
    portalConfig config = portal.config();
    config.reportAddress = portal.address() + "/missing";
    // The portal answers, but with 404 for this path, so the report ends after one attempt with
    // the status kept in httpStatus.
    webConnection connection(config);
    EXPECT_FALSE(connection.reportSite(u"0", u"example.org", u"42"));
    EXPECT_EQ(connection.lastAttempts(), 1);
    EXPECT_EQ(connection.httpStatus(), 404);
    EXPECT_FALSE(connection.portalUnreachable());
}

TEST(webConnectionExchange, thePollSendsItsQueryAndStreamsTheBody) {
    // A body of 2000 sites checks that readNextItem hands out items one per call across the whole
    // response, each site in document order.
    std::string body = "<items>";
    for (int i = 0; i < 2000; ++i)
        body += "<site SiteUrl=\"s" + std::to_string(i) + ".example\" ProtectionType=\"2\"/>";
    body += "</items>";
    portalProcess portal(test::polls({{body, {}}}));
    webConnection connection(portal.config());
    int sites = 0;
    while (connection.readNextItem(u"a b&c")) {
        if (connection.item().kind == itemKind::site) {
            EXPECT_EQ(connection.item().entry.name(), u"s" + widen(std::to_string(sites)) + u".example");
            ++sites;
        }
    }
    EXPECT_EQ(sites, 2000);
    // responseComplete is true only after the body ended normally.
    EXPECT_TRUE(connection.responseComplete());
    // The pcId cannot add parameters to the address.
    EXPECT_EQ(portal.records().at(0), "GET /system/client.aspx?action=5&pcId=a+b%26c&build=28082009");
}

TEST(webConnectionExchange, aPollThatFailsYieldsNoItems) {
    struct {
        const char* what;
        std::vector<std::string> options;
        bool down;
    } const cases[] = {
        {"HTTP error", {"--status", "500"}, false},
        {"no answer within the stall limit", {"--delay-ms", "2500"}, false},
        {"portal down", {}, true},
    };
    // Whether the portal answers 500, stalls past the limit or cannot be reached, the poll yields
    // no item and no complete response, and a second call also yields nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        portalProcess portal(test::polls({{"<items><site SiteUrl=\"a.example\"/></items>", c.options}}));
        portalConfig config = portal.config();
        // Only the poll address moves to a closed port; the portal process itself keeps running.
        if (c.down) config.pollAddress = "http://127.0.0.1:" + std::to_string(test::closedPort());
        webConnection connection(config);
        EXPECT_FALSE(connection.readNextItem(u"42"));
        EXPECT_FALSE(connection.responseComplete());
        EXPECT_FALSE(connection.readNextItem(u"42"));
        if (c.down) {
            // Only the unreachable case is checked for attempts, which then equal maxAttempts.
            EXPECT_EQ(connection.lastAttempts(), config.maxAttempts);
        }
    }
}

TEST(webConnectionExchange, aCutResponseEndsAtTheCutAndIsNotComplete) {
    const std::string body = "<items><site SiteUrl=\"a.example\"/><site SiteUrl=\"b.exa";
    // --cut-at stops the portal after body.size() bytes, inside the second site's name, so only
    // a.example is delivered and the response is not complete.
    portalProcess portal(test::polls({{body + "mple\"/></items>", {"--cut-at", std::to_string(body.size())}}}));
    webConnection connection(portal.config());
    std::vector<wstr> names;
    while (connection.readNextItem(u"42"))
        if (connection.item().kind == itemKind::site) names.push_back(connection.item().entry.name());
    EXPECT_EQ(names, std::vector<wstr>{u"a.example"});
    EXPECT_FALSE(connection.responseComplete());
}

TEST(webConnectionDownload, replacesTheFileOnlyWhenTheWholeBodyArrived) {
    portalProcess portal;
    test::TempDir dir;
    const std::string target = dir / "rules.vel";
    test::writeFileBytes(target, "old");
    test::writeFileBytes(portal.filesDir() + "/new.vel", std::string(100000, 'n'));
    webConnection connection(portal.config());

    // A 404 and a non-http address both fail without touching the existing target, which still
    // holds "old".
    EXPECT_NE(connection.download(portal.address() + "/files/missing.vel", target), kDownloadOk);
    EXPECT_EQ(test::fileBytes(target), "old");
    EXPECT_NE(connection.download("file:///etc/hostname", target), kDownloadOk);
    EXPECT_EQ(test::fileBytes(target), "old");

    // down is an unchanged copy of the portal config; the unreachable host comes from the URL
    // given to download, and the tries still stop at down.maxAttempts.
    portalConfig down = portal.config();
    webConnection unreachable(down);
    EXPECT_NE(unreachable.download("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x", target),
              kDownloadOk);
    EXPECT_EQ(unreachable.lastAttempts(), down.maxAttempts);
    EXPECT_EQ(test::fileBytes(target), "old");

    EXPECT_EQ(connection.download(portal.address() + "/files/new.vel", target), kDownloadOk);
    EXPECT_EQ(test::fileBytes(target), std::string(100000, 'n'));
    // The replaced file must carry permission bits 0666, and only the target remains in the
    // folder.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0666));
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Callers must tell "the portal would not give the file" from "the file came
// but could not be put in place".
TEST(webConnectionDownload, aFileThatCannotBePutInPlaceIsToldApartFromAFailedTransfer) {
    // Each case fails after one attempt with its own code: a transfer that succeeded but could not
    // be written to its target gives kDownloadCopyFailed, while a bad scheme or a refusal gives
    // the platform's HTTP code.
    portalProcess portal;
    test::TempDir dir;
    test::writeFileBytes(portal.filesDir() + "/new.vel", "n");
    std::filesystem::create_directory(dir / "folder");
    webConnection connection(portal.config());
    const std::string file = portal.address() + "/files/new.vel";
    const struct {
        const char* what;
        std::string url, target;
        int expected;
    } cases[] = {
        {"target folder missing", file, dir / "missing/rules.vel", kDownloadCopyFailed},
        {"target is a folder", file, dir / "folder", kDownloadCopyFailed},
        {"not http", "file:///etc/hostname", dir / "rules.vel", platform::kHttpBadScheme},
        {"not on the portal", portal.address() + "/files/missing.vel", dir / "rules.vel", platform::kHttpRefused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection.download(c.url, c.target), c.expected) << c.what;
        EXPECT_EQ(connection.lastAttempts(), 1) << c.what;
    }
    // The bad-scheme and copy-failure codes must differ, or callers could not tell the two
    // outcomes apart.
    EXPECT_NE(platform::kHttpBadScheme, kDownloadCopyFailed);
    // Nothing is left behind but the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace vel
