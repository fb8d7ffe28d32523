// The navigation filter against a fake tab and a fake client: sequences of
// browser events and what the logic did (asked, cancelled, navigated, wrote).
#include <gtest/gtest.h>

#include "browserhelper/bhoNames.h"
#include "browserhelper/browserObject.h"
#include "foundation/pipeMessages.h"
#include "tests/browserhelper/fakeBrowser.h"

namespace vel::bho {
namespace {

using test::fakeClient;
using test::fakeSite;

// The kinds of browser event a step can replay. run maps each one to a single browserObject
// callback: before to onBeforeNavigate, navigated to onNavigateComplete, complete to
// onDocumentComplete, error to onNavigateError.
enum class ev { before, navigated, complete, error };

// One replayed event. frame names the frame the event belongs to, and run treats "top" as the tab
// itself. cancelled is compared only for before steps and defaults to false, so most steps expect
// the navigation to go on.
struct step {
    ev kind;
    const char* frame;
    const char16_t* url;
    bool cancelled = false;  // expected outcome of a before step
};

// A canned reply the fake client gives for one host. target is the redirect address and is empty
// unless the case sets it; run stores reply and target together under the host.
struct hostAnswer {
    const char16_t* host;
    const char16_t* reply;
    const char16_t* target = u"";
};

// One table-driven scenario. answers seed the fake client, steps are replayed in order, and then
// three things are compared: the tab's navigations, the ask count for each host named in asks, and
// the messages shown. messages defaults to empty, which means no message is expected.
struct sequenceCase {
    const char* name;
    std::vector<hostAnswer> answers;
    std::vector<step> steps;
    std::vector<const char16_t*> navigations;              // the tab sent to, in order
    std::vector<std::pair<const char16_t*, size_t>> asks;  // host -> times asked
    std::vector<const char16_t*> messages = {};
};

// Short aliases for the reply strings. The sequence table uses the block and redirect replies;
// later tests use the language-check and permitted replies.
const char16_t* kBlock = msg::kBlocked;
const char16_t* kLang = msg::kAllowedCheckLanguage;
const char16_t* kPermit = msg::kPermitted;
const char16_t* kRedir = msg::kRedirect;

// navigations is compared whole, so an empty list means the tab was never sent anywhere. asks
// checks only the hosts it names, and an empty list pins no count. The retry case expects one
// navigation back after the first error and none after the second. The last case never sees a
// before event, so the completion does the asking. Its portal address carries the id "pc42" that
// EventSequences passes to the constructor.
const sequenceCase kSequences[] = {
    {"about:blank and the helper's own pages never ask",
     {},
     {{ev::before, "top", u"about:blank"},
      {ev::before, "top", u"res://velBHO.dll/blocked.htm"},
      {ev::before, "top", u"http://www.tamberly.example/x"},
      {ev::before, "top", u"http://tamberly.example/"}},
     {},
     {}},
    {"a blocked host is cancelled, shown on the blocked page, and asked once",
     {{u"bad.test", kBlock}},
     {{ev::before, "top", u"http://bad.test/a", true},
      {ev::before, "top", u"res://velBHO.dll/blocked.htm"},
      {ev::before, "top", u"http://bad.test/b", true}},
     {kBlockedPageUrl, kBlockedPageUrl},
     {{u"bad.test", 1}}},
    {"an allowed host is asked at every navigation",
     {},
     {{ev::before, "top", u"http://ok.test/1"},
      {ev::complete, "top", u"http://ok.test/1"},
      {ev::before, "top", u"http://ok.test/2"},
      {ev::complete, "top", u"http://ok.test/2"}},
     {},
     {{u"ok.test", 2}}},
    {"hosts are lower-cased before they are sent",
     {},
     {{ev::before, "top", u"http://MiXed.Test/"}},
     {},
     {{u"mixed.test", 1}}},
    {"a blocked frame sends the whole tab to the blocked page",
     {{u"ads.test", kBlock}},
     {{ev::before, "top", u"http://ok.test/"}, {ev::before, "frame1", u"http://ads.test/f", true}},
     {kBlockedPageUrl},
     {{u"ok.test", 1}, {u"ads.test", 1}}},
    {"a redirect answer navigates to the target now and once more at the next load",
     {{u"old.test", kRedir, u"http://new.test/"}},
     {{ev::before, "top", u"http://old.test/", true},
      {ev::before, "top", u"http://new.test/"},
      {ev::complete, "top", u"http://new.test/"}},
     {u"http://new.test/", u"http://new.test/"},
     {{u"old.test", 1}}},
    {"a redirect answer without a target shows the blocked page",
     {{u"old.test", kRedir, u""}},
     {{ev::before, "top", u"http://old.test/", true}},
     {kBlockedPageUrl},
     {}},
    {"a failed navigation is retried once without asking",
     {},
     {{ev::before, "top", u"http://down.test/"},
      {ev::error, "top", u""},
      {ev::complete, "top", u"http://down.test/"},
      {ev::before, "top", u"http://down.test/"},
      {ev::error, "top", u""},
      {ev::complete, "top", u"http://down.test/"}},
     {u"http://down.test/"},
     {{u"down.test", 1}}},
    {"an unparsable address is blocked without asking",
     {},
     {{ev::before, "top", u"1nvalid:x", true}},
     {kBlockedPageUrl},
     {}},
    {"a document reached without its own check is checked when it completes",
     {{u"sneaky.test", kBlock}},
     {{ev::navigated, "top", u"http://sneaky.test/"}},
     {u"http://www.tamberly.example/system/urlBlocked.aspx?url=http://sneaky.test/&pcID=pc42"},
     {{u"sneaky.test", 1}}},
};

// Replays one case against one object. The answers are stored first, so every ask made during the
// steps sees them. A before step starts with cancel false and checks the result against the step's
// expectation. Events are replayed strictly in the order listed.
void run(const sequenceCase& c, fakeSite& site, fakeClient& client, browserObject& object) {
    for (const auto& a : c.answers) client.answers[a.host] = {a.reply, a.target};
    for (const auto& s : c.steps) {
        switch (s.kind) {
        case ev::before: {
            bool cancel = false;
            object.onBeforeNavigate(s.frame, s.url, cancel);
            EXPECT_EQ(cancel, s.cancelled) << c.name << ": " << toUtf8(s.url);
            // Mimics the browser having gone to an uncancelled top-frame address, so later events
            // see the address the tab now shows.
            if (!cancel && std::string(s.frame) == "top") site.frames["top"].url = s.url;
            break;
        }
        case ev::navigated:
            object.onNavigateComplete(s.frame, s.url);
            break;
        case ev::complete:
            object.onDocumentComplete(s.frame, s.url);
            break;
        case ev::error:
            object.onNavigateError();
            break;
        }
    }
}

// Each case gets a fresh site, client and object, so no cached answer or pending state carries
// over from one case to the next.
TEST(BrowserObjectTest, EventSequences) {
    for (const auto& c : kSequences) {
        fakeSite site;
        fakeClient client;
        browserObject object(site, client, bhoConfig{}, u"pc42");
        run(c, site, client, object);
        // Copying the char16_t pointers into wstr values makes EXPECT_EQ compare the text rather
        // than the pointer values.
        std::vector<wstr> expected(c.navigations.begin(), c.navigations.end());
        EXPECT_EQ(site.navigations, expected) << c.name;
        // Only the hosts a case lists are counted; any other host may have been asked any number
        // of times.
        for (const auto& [host, times] : c.asks)
            EXPECT_EQ(client.timesAsked(host), times) << c.name << ": " << toUtf8(host);
        std::vector<wstr> messages(c.messages.begin(), c.messages.end());
        EXPECT_EQ(site.messages, messages) << c.name;
    }
}

// The blocked page is filled in two stages. The cancelled navigation sends the tab to the blocked
// page, and the test then gives that page its content element holding template text.
TEST(BrowserObjectTest, BlockedPageIsFilledOnceLoadedWithTheAddressEscaped) {
    fakeSite site;
    fakeClient client;
    client.answers[u"bad.test"] = {kBlock, u""};
    browserObject object(site, client, bhoConfig{}, u"pc42");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://bad.test/?a=1&b=<i>", cancel);
    ASSERT_TRUE(cancel);
    // The blocked page loads; its text goes into "tmbContent" only once it is complete.
    site.frames["top"].elements[kBlockedContentId] = u"Website Blocked by Tamberly";
    bool pass = false;
    // Loading the blocked page itself is never cancelled.
    object.onBeforeNavigate("top", kBlockedPageUrl, pass);
    EXPECT_FALSE(pass);
    // With the document state at 3, a completion leaves the content untouched; only state 4 makes
    // the object write it.
    site.state = 3;
    object.onDocumentComplete("top", kBlockedPageUrl);
    EXPECT_EQ(site.frames["top"].elements[kBlockedContentId], u"Website Blocked by Tamberly");
    site.state = 4;
    object.onDocumentComplete("top", kBlockedPageUrl);
    const wstr shown = site.frames["top"].elements[kBlockedContentId];
    // The blocked address is HTML-escaped: & becomes &amp;, < becomes &lt; and > becomes &gt;.
    // This holds both in the sentence and in the add-address link, where the pcID separator is
    // also an escaped &amp;.
    EXPECT_NE(shown.find(u"<strong>http://bad.test/?a=1&amp;b=&lt;i&gt;</strong> has been blocked by Tamberly"),
              wstr::npos);
    EXPECT_NE(shown.find(u"addUrl.aspx?url=http://bad.test/?a=1&amp;b=&lt;i&gt;&amp;pcID=pc42"), wstr::npos);
    EXPECT_NE(shown.find(kServedAccessTimeUrl), wstr::npos);
    // After filling, the stored page text is emptied, so a later completion of the blocked page
    // has nothing left to write.
    EXPECT_TRUE(object.blockedPageTextForTest().empty());
}

// A permitted reply for a host is remembered. The same host, and any name that ends with a dot
// followed by that host, pass without another ask. Names that only contain the host's text, with
// no dot boundary or with further labels after it, are asked as new hosts.
TEST(BrowserObjectTest, PermittedHostPassesItselfAndNamesBelowItOnly) {
    fakeSite site;
    fakeClient client;
    client.answers[u"example.org"] = {kPermit, u""};
    browserObject object(site, client, bhoConfig{}, u"");
    static const struct {
        const char16_t* url;
        bool asks;
    } rows[] = {
        {u"http://example.org/", true},  // asked once, then remembered
        {u"http://example.org/other", false},
        {u"http://www.example.org/", false},  // a name below the permitted host
        {u"http://a.b.example.org/", false},
        {u"http://badexample.org/", true},  // contains it, but is another name
        {u"http://badexample.org.evil.test/", true},
        {u"http://example.org.evil.test/", true},
    };
    for (const auto& row : rows) {
        // The asks for each row are counted as the growth of client.asked. Every row also
        // completes its document, so any ask made at completion counts too.
        const size_t before = client.asked.size();
        bool cancel = false;
        object.onBeforeNavigate("top", row.url, cancel);
        object.onDocumentComplete("top", row.url);
        EXPECT_EQ(client.asked.size() - before, row.asks ? 1u : 0u) << toUtf8(row.url);
    }
}

// When the client cannot be reached, the first navigation is cancelled, one comms-failed message
// is shown, and the tab goes to the blocked page.
TEST(BrowserObjectTest, UnreachableClientBlocksWithTheMessageAndCachesTheBlock) {
    fakeSite site;
    fakeClient client;
    client.reachable = false;
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://new.test/", cancel);
    EXPECT_TRUE(cancel);
    ASSERT_EQ(site.messages.size(), 1u);
    EXPECT_EQ(site.messages[0], kUrlCommsFailed);
    EXPECT_EQ(site.navigations, std::vector<wstr>{kBlockedPageUrl});
    // The block is cached for the host, so a second address at the same host is cancelled without
    // asking again; the single entry in asked is the failed first attempt.
    cancel = false;
    object.onBeforeNavigate("top", u"http://new.test/again", cancel);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(client.asked.size(), 1u);
}

// An empty reply is asked again until kMaxEmptyReplies asks have been made in total. After that it
// is handled like an unreachable client: the navigation is cancelled with the comms-failed
// message.
TEST(BrowserObjectTest, EmptyRepliesAreAskedAgainAFewTimesThenCountAsAFailure) {
    fakeSite site;
    fakeClient client;
    client.answers[u"mute.test"] = {u"", u""};
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://mute.test/", cancel);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(client.timesAsked(u"mute.test"), static_cast<size_t>(kMaxEmptyReplies));
    EXPECT_EQ(site.messages, std::vector<wstr>{kUrlCommsFailed});
}

// Temporary access returns the tab to the address that was blocked. After that block and the
// blocked page's completion, the access-time address is asked as host "accesstimeon". A permitted
// reply cancels that navigation and sends the tab back to the blocked page's address.
TEST(BrowserObjectTest, TemporaryAccessReturnsToTheBlockedAddress) {
    fakeSite site;
    fakeClient client;
    client.answers[u"bad.test"] = {kBlock, u""};
    client.answers[u"accesstimeon"] = {kPermit, u""};
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://bad.test/page", cancel);
    // The assignment inside the argument resets cancel before it is passed by reference.
    object.onBeforeNavigate("top", kBlockedPageUrl, cancel = false);
    object.onDocumentComplete("top", kBlockedPageUrl);
    // Cleared so the next assertion sees only the navigation the access request causes.
    site.navigations.clear();
    cancel = false;
    object.onBeforeNavigate("top", kAccessTimeUrl, cancel);
    EXPECT_TRUE(cancel);
    EXPECT_EQ(site.navigations, std::vector<wstr>{u"http://bad.test/page"});
    // The block of bad.test is no longer the cached answer: the client decides again.
    client.answers[u"bad.test"] = {msg::kAllowed, u""};
    cancel = false;
    object.onBeforeNavigate("top", u"http://bad.test/page", cancel);
    EXPECT_FALSE(cancel);
    EXPECT_EQ(client.timesAsked(u"bad.test"), 2u);
    // A refused access request is blocked like any address.
    client.answers[u"accesstimeon"] = {kBlock, u""};
    cancel = false;
    object.onBeforeNavigate("top", kAccessTimeUrl, cancel);
    EXPECT_TRUE(cancel);
}

// frameText is the text the hidden check frame exposes. replaced says whether the page should be
// swapped for the bad-language notice instead of being reloaded.
struct languageCase {
    const char* name;
    const char16_t* frameText;
    bool replaced;
};

// A language-check reply cancels the navigation and makes one write: a check page whose frame
// source is the requested address. The check then stays pending until the top document completes
// at state 4. The check frame's own navigation and completion neither ask again nor end the check.
TEST(BrowserObjectTest, LanguageCheckReplacesOrReloadsThePage) {
    static const languageCase cases[] = {
        {"a listed word in capitals", u"Hello, you SHITHEAD there", true},
        {"clean text", u"Gardening tips for the spring", false},
        {"a listed word inside a longer one", u"Scunthorpe shithead123 is a digit break", true},
        {"empty text", u"", false},
    };
    for (const auto& c : cases) {
        fakeSite site;
        fakeClient client;
        client.answers[u"words.test"] = {kLang, u""};
        browserObject object(site, client, bhoConfig{}, u"");
        bool cancel = false;
        object.onBeforeNavigate("top", u"http://words.test/p", cancel);
        EXPECT_TRUE(cancel) << c.name;
        ASSERT_EQ(site.writes.size(), 1u) << c.name;
        // The written check page embeds the requested address as the frame source, in single
        // quotes.
        EXPECT_NE(site.writes[0].second.find(u"src='http://words.test/p'"), wstr::npos);
        EXPECT_TRUE(object.languageCheckPending());
        // The check page is shown; its hidden frame loads the page unchecked.
        site.frames["top"].elements[kCheckContainerId] = u"";
        site.haveCheckFrame = true;
        site.checkFrameText = c.frameText;
        site.checkFrameUrl = u"http://words.test/p";
        bool frameCancel = false;
        // Navigations in the check frame pass, and the host is still asked only once.
        object.onBeforeNavigate("check", u"http://words.test/p", frameCancel);
        EXPECT_FALSE(frameCancel);
        EXPECT_EQ(client.timesAsked(u"words.test"), 1u);
        site.state = 3;
        object.onDocumentComplete("check", u"http://words.test/p");
        EXPECT_TRUE(object.languageCheckPending()) << c.name;
        site.state = 4;
        object.onDocumentComplete("top", u"http://words.test/p");
        EXPECT_FALSE(object.languageCheckPending());
        // A listed word adds a second write carrying the notice, and nothing is navigated. Clean
        // or empty text instead sends the tab back to the address once.
        if (c.replaced) {
            ASSERT_EQ(site.writes.size(), 2u) << c.name;
            EXPECT_NE(site.writes[1].second.find(u"contains Bad Language"), wstr::npos);
            EXPECT_TRUE(site.navigations.empty()) << c.name;
        } else {
            EXPECT_EQ(site.writes.size(), 1u) << c.name;
            ASSERT_EQ(site.navigations, std::vector<wstr>{u"http://words.test/p"}) << c.name;
            // The page then loads for real, unchecked and unasked.
            site.frames["top"].elements.clear();
            bool reload = false;
            object.onBeforeNavigate("top", u"http://words.test/p", reload);
            EXPECT_FALSE(reload) << c.name;
            // After that load completes, the reload has ended and the host has still been asked
            // only once.
            object.onDocumentComplete("top", u"http://words.test/p");
            EXPECT_FALSE(object.reloading());
            EXPECT_EQ(client.timesAsked(u"words.test"), 1u) << c.name;
        }
    }
}

// The check frame can fail in two ways. It can raise a navigation error, or the top document can
// complete without a readable check frame, because haveCheckFrame is never set here. In both cases
// the tab reloads the address itself, and the check stays pending with no reload flagged.
TEST(BrowserObjectTest, ACheckFrameThatFailsOrCannotBeReadNeverShowsThePageUnchecked) {
    for (const bool frameFails : {true, false}) {
        fakeSite site;
        fakeClient client;
        client.answers[u"words.test"] = {kLang, u""};
        browserObject object(site, client, bhoConfig{}, u"");
        bool cancel = false;
        object.onBeforeNavigate("top", u"http://words.test/p", cancel);
        ASSERT_TRUE(cancel);
        site.frames["top"].elements[kCheckContainerId] = u"";
        site.frames["top"].bodyText = u"Tamberly is Checking [words.test] for Bad Language";
        bool frameCancel = false;
        object.onBeforeNavigate("check", u"http://words.test/p", frameCancel);
        // The page refuses to be framed, or its frame cannot be read.
        if (frameFails) object.onNavigateError();
        // The completion comes from the check frame when it failed, and from the top frame when
        // the frame could not be read.
        object.onDocumentComplete(frameFails ? "check" : "top", u"http://words.test/p");
        ASSERT_EQ(site.navigations, std::vector<wstr>{u"http://words.test/p"});
        EXPECT_TRUE(object.languageCheckPending());
        EXPECT_FALSE(object.reloading());
        // It loads in the tab itself; its own text is checked there.
        site.frames["top"].elements.clear();
        // This time the decision rests on the page's own body text. A listed word in it makes a
        // second write with the notice, still with a single ask.
        site.frames["top"].bodyText = u"You FUCKING idiot";
        bool again = false;
        object.onBeforeNavigate("top", u"http://words.test/p", again);
        EXPECT_FALSE(again);
        object.onDocumentComplete("top", u"http://words.test/p");
        ASSERT_EQ(site.writes.size(), 2u);
        EXPECT_NE(site.writes[1].second.find(u"contains Bad Language"), wstr::npos);
        EXPECT_EQ(client.timesAsked(u"words.test"), 1u);
    }
}

// Once the check page is gone, the pending check ends at the next top navigation, and that address
// is asked in the usual way.
TEST(BrowserObjectTest, LeavingTheCheckPageEndsTheCheck) {
    fakeSite site;
    fakeClient client;
    client.answers[u"words.test"] = {kLang, u""};
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://words.test/p", cancel);
    ASSERT_TRUE(object.languageCheckPending());
    // The check page is gone (no "tmbContainer"): the next navigation is checked again.
    cancel = false;
    object.onBeforeNavigate("top", u"http://other.test/", cancel);
    EXPECT_FALSE(object.languageCheckPending());
    EXPECT_EQ(client.timesAsked(u"other.test"), 1u);
}

// This covers the first navigation in a tab without a document. If the blocked address is the
// start page, a question is asked. Yes sends the tab to the portal page carrying the address and
// the id "pc"; No shows nothing. Any other address shows one message and asks no question.
TEST(BrowserObjectTest, FirstNavigationWithoutDocumentAsksAboutTheStartPage) {
    static const struct {
        const char* name;
        const char16_t* homePage;
        bool yes;
        std::vector<const char16_t*> navigations;
        size_t questions;
        size_t messages;
    } cases[] = {
        {"the start page, Yes: to the portal's page",
         u"http://bad.test/",
         true,
         {u"http://www.tamberly.example/system/urlBlocked.aspx?url=http://bad.test/&pcID=pc"},
         1,
         0},
        {"the start page, No: nothing shown", u"http://bad.test/", false, {}, 1, 0},
        {"another page: Illegal Page", u"http://home.test/", false, {}, 0, 1},
    };
    for (const auto& c : cases) {
        fakeSite site;
        fakeClient client;
        client.answers[u"bad.test"] = {kBlock, u""};
        site.frames["top"].hasDocument = false;
        site.homePage = c.homePage;
        site.answerYes = c.yes;
        browserObject object(site, client, bhoConfig{}, u"pc");
        bool cancel = false;
        object.onBeforeNavigate("top", u"http://bad.test/", cancel);
        EXPECT_TRUE(cancel) << c.name;
        EXPECT_EQ(site.navigations, std::vector<wstr>(c.navigations.begin(), c.navigations.end())) << c.name;
        EXPECT_EQ(site.questions.size(), c.questions) << c.name;
        EXPECT_EQ(site.messages.size(), c.messages) << c.name;
        // If the answer was not Yes, the block is still pending. Once the tab has a document,
        // completing that address sends the tab to the blocked page.
        if (!c.yes) {
            // Once the tab has a document, the block is shown when that address completes.
            site.frames["top"].hasDocument = true;
            site.navigations.clear();
            object.onDocumentComplete("top", u"http://bad.test/");
            EXPECT_EQ(site.navigations, std::vector<wstr>{kBlockedPageUrl}) << c.name;
        }
    }
}

// While a language check is pending, navigations in a frame that is not the top frame pass
// unasked. Three times kMaxSeenUrls distinct frame addresses are sent, and none of them is
// cancelled or asked. The only ask is the first top navigation.
TEST(BrowserObjectTest, SeenAddressesStayBounded) {
    fakeSite site;
    fakeClient client;
    client.answers[u"words.test"] = {kLang, u""};
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://words.test/p", cancel);
    site.frames["top"].elements[kCheckContainerId] = u"";
    // A page in the check frame that keeps making frames of new addresses.
    for (int i = 0; i < 3 * static_cast<int>(kMaxSeenUrls); ++i) {
        bool c = false;
        object.onBeforeNavigate("f", u"http://words.test/frame" + widen(std::to_string(i)), c);
        EXPECT_FALSE(c);
    }
    EXPECT_EQ(client.asked.size(), 1u);
}

// Leaving a page whose text field holds a card number: only "permitted"
// lets the navigation go on; the request names the card and the page.
TEST(BrowserObjectTest, CardNumberInAFieldIsAskedAndOnlyPermittedPasses) {
    // Only a permitted reply lets the navigation go on. Any other reply refuses it, including the
    // blocked and allowed replies.
    static const struct {
        const char16_t* reply;
        bool goesOn;
    } rows[] = {
        {msg::kPermitted, true},
        {msg::kBlocked, false},
        {msg::kAllowed, false},
        {u"{00000000-0000-0000-0000-000000000000}", false},
    };
    for (const auto& row : rows) {
        fakeSite site;
        site.frames["top"].url = u"http://shop.test/Pay";
        // Only the second field holds a card number. It is sent with its spaces removed, and the
        // request names the page currently in the tab, not the destination.
        site.textFields = {u"Ann", u"4111 1111 1111 1111"};
        fakeClient client;
        client.cardReplies = {row.reply};
        browserObject object(site, client, bhoConfig{}, u"");
        bool cancel = false;
        object.onBeforeNavigate("top", u"http://shop.test/submit", cancel);
        EXPECT_EQ(cancel, !row.goesOn) << toUtf8(row.reply);
        ASSERT_EQ(client.cardAsked.size(), 1u);
        EXPECT_EQ(client.cardAsked[0].digits, u"4111111111111111");
        EXPECT_EQ(client.cardAsked[0].url, u"http://shop.test/Pay");
        // A refused card ends the navigation before its address is checked.
        EXPECT_EQ(client.asked.size(), row.goesOn ? 1u : 0u);
        EXPECT_TRUE(site.messages.empty());
    }
}

// An unreachable client is asked once. A reachable client that returns only empty replies is asked
// kMaxEmptyReplies times. Both cases end cancelled with the card comms-failed message. Here the
// card digits are separated by dashes.
TEST(BrowserObjectTest, CardCheckFailuresRefuseWithTheMessage) {
    for (const bool reachable : {false, true}) {
        fakeSite site;
        site.textFields = {u"4111-1111-1111-1111"};
        fakeClient client;
        client.reachable = reachable;
        client.cardReplies = {u""};  // reachable: the client drops every request
        browserObject object(site, client, bhoConfig{}, u"");
        bool cancel = false;
        object.onBeforeNavigate("top", u"http://shop.test/submit", cancel);
        EXPECT_TRUE(cancel);
        EXPECT_EQ(site.messages, std::vector<wstr>{kCardCommsFailed});
        EXPECT_EQ(client.cardAsked.size(), reachable ? static_cast<size_t>(kMaxEmptyReplies) : 1u);
    }
}

TEST(BrowserObjectTest, PagesWithoutACardNumberAndTheHelpersOwnPagesAreNotAsked) {
    fakeSite site;
    // Neither field counts as a card number. The first differs from the accepted number only in
    // its last digit; the second has extra text after the digits.
    site.textFields = {u"4111 1111 1111 1112", u"4111111111111111 x"};
    fakeClient client;
    browserObject object(site, client, bhoConfig{}, u"");
    bool cancel = false;
    object.onBeforeNavigate("top", u"http://shop.test/submit", cancel);
    EXPECT_FALSE(cancel);
    // A real card number is present now, but navigating to the helper's own page still asks
    // nothing. cancel is still false from the first call.
    site.textFields = {u"4111 1111 1111 1111"};
    object.onBeforeNavigate("top", u"res://velBHO.dll/blocked.htm", cancel);
    EXPECT_FALSE(cancel);
    EXPECT_TRUE(client.cardAsked.empty());
}

}  // namespace
}  // namespace vel::bho
