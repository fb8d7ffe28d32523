// The interface host's logic without a toolkit: addresses, page names, the
// navigation-failure rule, event routing, the key filter, the page library
// and the script literals that carry the client's texts into a page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ui/pageHandler.h"
#include "interfacehost/interfaceHost.h"
#include "interfacehost/jsString.h"

namespace vel {
namespace {

// Stands in for the browser engine and records each address it is asked to load, in order.
class recordingEngine : public browserEngine {
public:
    void navigate(const std::string& address) override { addresses.push_back(address); }
    std::vector<std::string> addresses;
};

// Records every callback as a short string so a test can compare the whole sequence in one step.
class recordingHandler : public webUIEventHandler {
public:
    void click(const pageEvent& e) override { seen.push_back("click " + e.elementId); }
    void keyDown(const pageEvent& e) override { seen.push_back("key " + std::to_string(e.keyCode)); }
    void pageLoaded(const std::string& page) override { seen.push_back("loaded " + page); }
    void navigationFailed(const std::string& address) override { seen.push_back("failed " + address); }
    std::vector<std::string> seen;
};

TEST(InterfaceHostTest, AddressesFromTheLibraryName) {
    recordingEngine engine;
    interfaceHost host;
    host.showPage("splash.htm");  // before start: nothing
    EXPECT_TRUE(engine.addresses.empty());

    host.startInterface("veli.dll", &engine);
    EXPECT_EQ(host.resourceLibraryName(), "veli.dll");
    host.showPage("splash.htm");
    // A 300-character page name makes the address longer than kAddressMaxLength; the host cuts it
    // to exactly that length instead of dropping it.
    host.showPage(std::string(300, 'p'));
    // navigate takes a full address and passes it through unchanged.
    host.navigate("res://veli.dll/challenge.htm");
    ASSERT_EQ(engine.addresses.size(), 3u);
    EXPECT_EQ(engine.addresses[0], "res://veli.dll/splash.htm");
    EXPECT_EQ(engine.addresses[1].size(), kAddressMaxLength);
    EXPECT_EQ(engine.addresses[2], "res://veli.dll/challenge.htm");

    // After stopInterface, showPage is ignored again, so the count stays at 3.
    host.stopInterface();
    host.showPage("splash.htm");
    EXPECT_EQ(engine.addresses.size(), 3u);

    // A library that does not load leaves the name out of the address.
    host.startInterface("nosuchlibrary.dll", &engine);
    EXPECT_EQ(host.resourceLibraryName(), "");
    host.showPage("splash.htm");
    EXPECT_EQ(engine.addresses.back(), "res:///splash.htm");
}

TEST(InterfaceHostTest, PageNamesOfAddresses) {
    // The page name is the text after the last '/' in the part before any '?', or the whole
    // address when it has no '/'; a trailing '/' gives an empty name.
    const std::pair<const char*, const char*> rows[] = {
        {"res://veli.dll/challenge.htm", "challenge.htm"},
        {"res://veli.dll/splash.htm?x=1&y=2", "splash.htm"},
        {"res://veli.dll/splash.htm?next=a/b.htm", "splash.htm"},  // a '/' in the query does not count
        {"noslash.htm", "noslash.htm"},
        {"res://veli.dll/", ""},
    };
    for (auto [address, page] : rows) EXPECT_EQ(interfaceHost::pageNameOf(address), page) << address;
}

TEST(InterfaceHostTest, AFailedNavigationIsNotReportedAsALoadedPage) {
    recordingEngine engine;
    recordingHandler handler;
    interfaceHost host;
    host.startInterface("veli.dll", &engine);
    host.showPage("missing.htm", &handler);
    // The error and the completion events that follow for the same address together give two
    // failures and no loaded page, as the expected list shows.
    host.onNavigateError("res://veli.dll/missing.htm");
    host.onNavigateComplete("res://veli.dll/missing.htm");
    host.onDocumentComplete("res://veli.dll/missing.htm");
    host.onNavigateComplete("res://veli.dll/splash.htm");  // no failure pending: not forwarded
    // The query is dropped, so the handler sees "loaded splash.htm".
    host.onDocumentComplete("res://veli.dll/splash.htm?from=1");
    // Slot 0 is routed to click with the element id, and slot 5 to keyDown with the key code, 13
    // here.
    host.onPageEvent(0, {"okButton", "BUTTON", 0});
    host.onPageEvent(5, {"password", "INPUT", 13});
    host.onPageEvent(9, {"x", "DIV", 0});                 // no such slot
    host.navigate("res://veli.dll/splash.htm", nullptr);  // null keeps the handler
    host.onDocumentComplete("res://veli.dll/splash.htm");
    const std::vector<std::string> expected{"failed res://veli.dll/missing.htm",
                                            "failed res://veli.dll/missing.htm",
                                            "loaded splash.htm",
                                            "click okButton",
                                            "key 13",
                                            "loaded splash.htm"};
    EXPECT_EQ(handler.seen, expected);
    // The later successful load clears the pending failure.
    EXPECT_FALSE(host.navigationFailed());
}

TEST(InterfaceHostTest, KeyFilter) {
    struct row {
        uint32_t key;
        bool control;
        keyVerdict verdict;
        const char* what;
    };
    // Keys are X keysyms: Ctrl with c, x or v in either case passes, and other Ctrl letters are
    // swallowed. F1 to F12 (0xFFBE to 0xFFC9) are swallowed with or without Ctrl, while F13, the
    // Ctrl key alone and plain keys pass.
    const row rows[] = {
        {'c', true, keyVerdict::pass, "Ctrl+C"},
        {'V', true, keyVerdict::pass, "Ctrl+Shift+V"},
        {'x', true, keyVerdict::pass, "Ctrl+X"},
        {'f', true, keyVerdict::swallow, "Ctrl+F"},
        {'n', true, keyVerdict::swallow, "Ctrl+N"},
        {'p', true, keyVerdict::swallow, "Ctrl+P"},
        {'a', true, keyVerdict::swallow, "Ctrl+A"},
        {0xFFE3, true, keyVerdict::pass, "Ctrl itself"},
        {0xFFBE, false, keyVerdict::swallow, "F1"},
        {0xFFC2, false, keyVerdict::swallow, "F5"},
        {0xFFC9, true, keyVerdict::swallow, "Ctrl+F12"},
        {0xFFCA, false, keyVerdict::pass, "F13"},
        {'a', false, keyVerdict::pass, "a"},
        {0xFF0D, false, keyVerdict::pass, "Return"},
    };
    for (const row& r : rows) EXPECT_EQ(filterKey(r.key, r.control), r.verdict) << r.what;
}

TEST(InterfaceHostTest, PagesComeFromTheLibraryWithTheirElements) {
    recordingEngine engine;
    interfaceHost host;
    host.startInterface("veli.dll", &engine);
    resourceBytes page;
    // resource takes the library name and a path; the later calls show that the leading '/' is
    // optional and a query is ignored.
    ASSERT_TRUE(host.resource("veli.dll", "/challenge.htm", page));
    EXPECT_STREQ(page.contentType, "text/html");
    const std::string challenge(reinterpret_cast<const char*>(page.data), page.size);
    for (const char16_t* id :
         {kChallengeTitleElement, kChallengeBodyElement, kPasswordElement, kOkButtonElement, kCloseButtonElement})
        EXPECT_NE(challenge.find("id=\"" + toUtf8(id) + "\""), std::string::npos) << toUtf8(id);
    ASSERT_TRUE(host.resource("veli.dll", "/splash.htm?x", page));
    const std::string splash(reinterpret_cast<const char*>(page.data), page.size);
    for (const char16_t* id : {kLogElement, kTimerLabelElement})
        EXPECT_NE(splash.find("id=\"" + toUtf8(id) + "\""), std::string::npos) << toUtf8(id);
    // Nothing from outside: every address in the pages is one of the library's own.
    for (const std::string& text : {challenge, splash}) {
        EXPECT_EQ(text.find("http:"), std::string::npos);
        EXPECT_EQ(text.find("https:"), std::string::npos);
        // Checking for "//" also catches scheme-relative addresses that the http and https checks
        // would miss.
        EXPECT_EQ(text.find("//"), std::string::npos);
    }
    EXPECT_TRUE(host.resource("veli.dll", "shield.svg", page));
    EXPECT_FALSE(host.resource("veli.dll", "/nothing.htm", page));
    // A resource is served only for the library named here; another name fails even for a page
    // that exists.
    EXPECT_FALSE(host.resource("other.dll", "/splash.htm", page));
}

TEST(InterfaceHostTest, TextsBecomeStringLiterals) {
    const std::pair<std::string, std::string> rows[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak", "\"line\\u000abreak\""},
        {"</script><b>", "\"\\u003c/script>\\u003cb>\""},
        {"sep\xE2\x80\xA8", "\"sep\\u2028\""},
        {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
    };
    for (const auto& [text, literal] : rows) EXPECT_EQ(jsString(text), literal) << text;
}

}  // namespace
}  // namespace vel
