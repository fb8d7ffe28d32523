// The helper in a real Chromium: the client (velClient) runs in a sandbox
// with rule files, a web server of the test's own answers for every host
// name (the browser resolves them all to it), and the test drives a tab of
// its own session while the helper filters it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "browserhelper/chromiumBrowser.h"
#include "browserhelper/pipeClientChannel.h"
#include "client/rules/protectionDB.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SeqPacketSocket.h"
#include "tests/support/TempDir.h"

// Passed to posix_spawn, so the client inherits the test's environment, including the
// VEL_SYSTEMCTL setting made in SetUpTestSuite.
extern char** environ;

namespace vel::bho {
namespace {

using namespace std::chrono_literals;

// Evaluates the condition at least once, then every 20 ms. It returns false only once the limit
// (15 s by default) has passed with the condition still false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The folder of the running test binary. velClient is launched from there.
std::string programFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Every Chromium test checks this and skips itself instead of failing when the browser is absent.
bool chromiumMissing() { return !std::filesystem::exists(kChromiumProgram); }

// Pages by host name; every request is recorded.
class webServer {
public:
    webServer() {
        // One handler serves every path. The Host header loses its port, so "allowed.test:8080"
        // becomes "allowed.test". It is recorded together with the full target, query included,
        // for example "card.test/submit?n=".
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::string host = request.get_header_value("Host");
            host = host.substr(0, host.find(':'));
            {
                std::lock_guard<std::mutex> guard(lock_);
                seen_.push_back(host + request.target);
            }
            // With no-store the browser never caches a page, so a repeated navigation reaches the
            // server and its log again.
            response.set_header("Cache-Control", "no-store");
            // Used by RedirectAnswersLandOnTheTarget: the server itself sends the tab on to
            // allowed.test.
            if (host == "redirect-by-server.test") {
                response.set_redirect("http://allowed.test/landed");
                return;
            }
            std::string body =
                "<html><head><title>" + host + "</title></head><body><p>page of " + host + request.path + "</p>";
            // words.test carries offensive words for the language check, while clean.test carries
            // harmless text to compare against.
            if (host == "words.test") body += "<p>You are a Fucking idiot</p>";
            if (host == "clean.test") body += "<p>Gardening in spring</p>";
            // The frame comes from ads.test, which the user rules block.
            if (request.path == "/framed") body += "<iframe src='http://ads.test/banner'></iframe>";
            // Field n has no type, so it is a text field. Field p is a password field and o is an
            // explicit text field; the card tests pick among the three by id.
            if (request.path == "/form")
                body +=
                    "<form action='/submit' method='get'><input id='n' name='n'><input type='password' id='p' "
                    "name='p'><input type='text' id='o' name='o'></form>";
            if (request.path == "/pay")
                body +=
                    "<form action='/paid' method='get'><input type='tel' id='t' name='t' inputmode='numeric'></form>";
            body += "</body></html>";
            // The two worker scripts replace the HTML body built above, which is discarded for
            // these paths.
            if (request.path == "/shared-worker.js") {
                // The same for every page that connects to it.
                response.set_content(
                    "onconnect = (c) => { const port = c.ports[0]; port.onmessage = (e) => "
                    "fetch(e.data).then(() => port.postMessage('sent'), () => "
                    "port.postMessage('failed')); };",
                    "text/javascript");
                return;
            }
            if (request.path == "/worker.js") {
                // Sends what the page hands it, and says how that went.
                response.set_content(
                    "onmessage = (e) => fetch(e.data).then(() => postMessage('sent'), () => postMessage('failed'));",
                    "text/javascript");
                return;
            }
            response.set_content(body, "text/html");
        });
        // Binds to a free loopback port. The browser's host resolver rule sends every host name to
        // it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~webServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Matches by prefix, so saw("blocked.test") is true for any path on that host. The log is kept
    // for the whole suite, so "card.test/submit" would also match the "/submit1?" entries that a
    // later test records.
    bool saw(const std::string& hostAndPath) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& s : seen_)
            if (s.rfind(hostAndPath, 0) == 0) return true;
        return false;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> seen_;
};

// Counts the website checks the helper sends, per host, and passes them on.
class countingChannel : public clientChannel {
public:
    explicit countingChannel(clientChannel& inner) : inner_(inner) {}
    void ensureServiceRunning() override { inner_.ensureServiceRunning(); }
    clientAnswer askWebsite(wstr_view host, const std::function<bool(wstr_view)>& askContinue) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Card checks are keyed as "card " plus the digits, so they never collide with a host
            // name.
            ++asked_[toUtf8(host)];
        }
        return inner_.askWebsite(host, askContinue);
    }
    clientAnswer askCardEntry(wstr_view digits, wstr_view title, wstr_view url,
                              const std::function<bool(wstr_view)>& askContinue) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++asked_["card " + toUtf8(digits)];
        }
        return inner_.askCardEntry(digits, title, url, askContinue);
    }
    int asked(const std::string& host) {
        std::lock_guard<std::mutex> guard(lock_);
        // operator[] inserts a zero for a key never seen, so asked returns 0 for it.
        return asked_[host];
    }

private:
    clientChannel& inner_;
    std::mutex lock_;
    std::map<std::string, int> asked_;
};

class clientProcess {
public:
    explicit clientProcess(const std::string& output) {
        std::string program = programFolder() + "/velClient";
        // 600000 ms is ten minutes.
        std::vector<std::string> words{program, "--first-poll-delay-ms", "600000", "--no-sweep"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The client's stdout is appended to the given file; its stderr stays the test's own.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // When the spawn fails, pid_ stays at -1, which makes end() do nothing.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~clientProcess() { end(); }
    void end() {
        if (pid_ <= 0) return;
        // Signals the named event, then polls up to 100 times 50 ms, 5 s in all, for the client to
        // exit. Only after that does it send SIGKILL and reap the process.
        platform::NamedEvent::signal("velEvent");
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The browser with the helper, and a tab that the test drives through a
// session of its own.
class helperBrowser {
public:
    helperBrowser(int port, clientChannel* client, const std::string& profile) {
        chromiumOptions options;
        options.headless = true;
        // Chromium refuses to run its sandbox as root, so the sandbox is turned off only in that
        // case.
        options.noSandbox = ::geteuid() == 0;
        options.userDataDir = profile;
        // Page dialogs are accepted on their own, so no script waits on an alert.
        options.dialogAnswer = "accept";
        // Every page comes from the loopback server; pages the helper serves have
        // no address, and the browser would keep those from framing loopback pages.
        options.arguments = {"--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(port), "--disable-gpu",
                             "--disable-features=PrivateNetworkAccessForNavigations,"
                             "BlockInsecurePrivateNetworkRequests,LocalNetworkAccessChecks"};
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(lock_);
            log_.push_back(line);
            if (getenv("BHO_DEBUG")) fprintf(stderr, "LOG %s\n", line.c_str());
        };
        // "pc7" is the identifier that shows up as pcID in the blocked page's link.
        browser_ = std::make_unique<chromiumBrowser>(options, bhoConfig{}, u"pc7");
        started_ = browser_->start(client);
    }
    ~helperBrowser() { browser_->stop(); }
    bool started() const { return started_; }

    // A new tab, with a session of the test's own on it.
    bool openTab() {
        auto* c = browser_->connectionForTest();
        // The target is attached with flatten, so the sessionId returned can route later calls to
        // this tab over the same connection.
        auto created = c->call("Target.createTarget", {{"url", "about:blank"}});
        if (!created) return false;
        auto attached = c->call("Target.attachToTarget", {{"targetId", (*created)["targetId"]}, {"flatten", true}});
        if (!attached) return false;
        session_ = (*attached)["sessionId"].get<std::string>();
        return true;
    }
    void navigate(const std::string& url) {
        browser_->connectionForTest()->call("Page.navigate", {{"url", url}}, session_);
    }
    // Types into the field `id` as a keyboard would: the field takes the
    // focus, then the browser inserts the text with its input events.
    void type(const std::string& id, const std::string& text) {
        // A tab in the background has no focused field to type into.
        browser_->connectionForTest()->call("Page.bringToFront", json::object(), session_);
        // The trailing ", ''" makes the expression yield an empty string instead of a DOM element
        // that returnByValue would try to serialise.
        evaluate("document.getElementById('" + id + "').focus(), ''");
        browser_->connectionForTest()->call("Input.insertText", {{"text", text}}, session_);
    }
    // Types a number as a person does, who then pauses before sending: the
    // page's report of the field has reached the helper by then.
    bool typeNumber(const std::string& id, const std::string& text) {
        // Counts the reports before typing, so an earlier report cannot satisfy the wait.
        const size_t reports = countLogged("text fields hold digits");
        type(id, text);
        return eventually([&] { return countLogged("text fields hold digits") > reports; });
    }
    size_t countLogged(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        // Each matching line adds 1 through the bool to size_t conversion.
        for (const auto& line : log_) n += line.find(part) != std::string::npos;
        return n;
    }
    // Sends a fetch of `path` carrying field `id`; its outcome lands in window.fetched.
    void fetchWith(const std::string& path, const std::string& id) {
        // window.fetched is cleared first and then becomes "sent" or "failed". A request the
        // helper refuses shows up as "failed", because the fetch promise rejects.
        evaluate("window.fetched = '', fetch('" + path + "?n=' + encodeURIComponent(document.getElementById('" + id +
                 "').value)).then(() => window.fetched = 'sent', () => window.fetched = 'failed'), ''");
    }
    std::string evaluate(const std::string& expression) {
        auto reply = browser_->connectionForTest()->call(
            "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_, 3s);
        if (!reply) return {};
        const json& value = (*reply)["result"]["value"];
        return value.is_string() ? value.get<std::string>() : std::string();
    }
    // Waits until the tab shows `href`, loaded; then its body text.
    bool shows(const std::string& href, std::string* text = nullptr) {
        std::string last;
        const bool ok = eventually([&] {
            // Builds "href|readyState|text", so a single prefix test checks both the address and
            // the finished load.
            last = evaluate(
                "location.href + '|' + document.readyState + '|' + (document.body ? document.body.innerText : '')");
            return last.rfind(href + "|complete|", 0) == 0;
        });
        // href.size() + 10 skips the address and the ten characters of "|complete|". On failure
        // the whole last string is returned to explain the assertion.
        if (text) *text = ok ? last.substr(href.size() + 10) : last;
        return ok;
    }
    void screenshot(const std::string& path) {
        auto shot = browser_->connectionForTest()->call("Page.captureScreenshot", {{"format", "png"}}, session_, 10s);
        if (!shot || !(*shot)["data"].is_string()) return;
        const std::string b64 = (*shot)["data"].get<std::string>();
        std::string bytes;
        // Decodes the base64 data of the screenshot. bits starts at -8, and each character adds 6
        // bits. Once bits reaches 0 or more, the top 8 bits leave as one byte; after the second
        // character, bits is 4, so one byte is taken from value >> 4 and bits drops to -4.
        int value = 0, bits = -8;
        for (char c : b64) {
            const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            const char* at = std::strchr(table, c);
            // A padding '=' or any other stray character is not in the table, so strchr returns
            // null and decoding stops. The c == 0 test guards against strchr matching the table's
            // terminator.
            if (!at || c == 0) break;
            value = (value << 6) + static_cast<int>(at - table);
            bits += 6;
            if (bits >= 0) {
                bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
                bits -= 8;
            }
        }
        std::ofstream(path, std::ios::binary) << bytes;
    }
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& line : log_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    std::unique_ptr<chromiumBrowser> browser_;
    bool started_ = false;
    std::string session_;
    std::mutex lock_;
    std::vector<std::string> log_;
};

// The address the helper shows in the tab for a refused navigation. The tests compare
// location.href against it.
constexpr char kBlockedPage[] = "http://velbho.invalid/blocked.htm";

class BrowserEndToEndTest : public ::testing::Test {
protected:
    // The client, the server and one browser are shared by the whole suite, and each test gets a
    // fresh tab in SetUp. With Chromium absent nothing is set up, and SetUp skips every test.
    static void SetUpTestSuite() {
        if (chromiumMissing()) return;
        runtime_ = new test::ScopedRuntime;
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        // Pipe connects retry every 20 ms instead of 500 ms, so failed attempts do not slow the
        // tests down.
        pipeConnection::setConnectRetryPauseForTest(20ms);
        {
            protectionDB portal;
            portal.load(dataFolder(), kPortalProtectionFile);
            portal.add(u"redirect.test",
                       new protectedEntry(u"redirect.test", u"safe-target", u"", 0, kRedirect | siteEntry));
            portal.add(u"safe-target", new protectedEntry(u"safe.test", u"", u"", 0, kAllow | siteEntry));
            ASSERT_TRUE(portal.save());
            protectionDB user;
            user.load(dataFolder(), kUserProtectionFile);
            // Hosts with no rule here, such as new-unasked.test, are decided by the client alone.
            for (const char16_t* host : {u"blocked.test", u"ads.test", u"new.test"})
                user.add(host, new protectedEntry(host, u"", u"", 0, kBlock | siteEntry));
            for (const char16_t* host :
                 {u"allowed.test", u"safe.test", u"start.test", u"redirect-by-server.test", u"card.test"})
                user.add(host, new protectedEntry(host, u"", u"", 0, kAllow | siteEntry));
            for (const char16_t* host : {u"words.test", u"clean.test"})
                user.add(host, new protectedEntry(host, u"", u"", 0, kAllow | siteEntry | checkLanguage));
            ASSERT_TRUE(user.save());
        }
        // The rules are saved before the client starts, so the client loads them.
        client_ = new clientProcess(runtime_->dir() / "client.out");
        // Waits until the client's velClientIE socket accepts, before any browser asks it
        // something.
        ASSERT_TRUE(eventually([] { return platform::SeqPacketSocket::probe(platform::pipePath("velClientIE")); }));
        server_ = new webServer;
        pipeChannel_ = new pipeClientChannel(u"/usr/lib/chromium/chromium", 1);
        counter_ = new countingChannel(*pipeChannel_);
        // Built in dependency order; TearDownTestSuite deletes everything in reverse.
        browser_ = new helperBrowser(server_->port(), counter_, runtime_->dir() / "profile");
    }
    static void TearDownTestSuite() {
        delete browser_;
        delete counter_;
        delete pipeChannel_;
        delete server_;
        delete client_;
        delete runtime_;
        // Only browser_ is reset, and SetUp checks it before using the suite's objects.
        browser_ = nullptr;
        ::unsetenv("VEL_SYSTEMCTL");
        pipeConnection::setConnectRetryPauseForTest(500ms);
    }
    void SetUp() override {
        if (chromiumMissing()) GTEST_SKIP() << "Chromium is not installed at " << kChromiumProgram;
        ASSERT_TRUE(browser_ && browser_->started()) << "the browser did not start with the helper";
        // The tabs of earlier tests stay open. Each test works in its own new session.
        ASSERT_TRUE(browser_->openTab());
        // A first page, so that the tab has a document of its own.
        browser_->navigate("http://start.test/");
        ASSERT_TRUE(browser_->shows("http://start.test/"));
    }

    static test::ScopedRuntime* runtime_;
    static clientProcess* client_;
    static webServer* server_;
    static pipeClientChannel* pipeChannel_;
    static countingChannel* counter_;
    static helperBrowser* browser_;
};

test::ScopedRuntime* BrowserEndToEndTest::runtime_ = nullptr;
clientProcess* BrowserEndToEndTest::client_ = nullptr;
webServer* BrowserEndToEndTest::server_ = nullptr;
pipeClientChannel* BrowserEndToEndTest::pipeChannel_ = nullptr;
countingChannel* BrowserEndToEndTest::counter_ = nullptr;
helperBrowser* BrowserEndToEndTest::browser_ = nullptr;

TEST_F(BrowserEndToEndTest, BlockedHostShowsTheBlockedPageAndIsAskedOnce) {
    // The query string must survive into both the blocked page's text and its link.
    browser_->navigate("http://blocked.test/secret?a=1&b=2");
    std::string text;
    ASSERT_TRUE(browser_->shows(kBlockedPage, &text)) << text;
    ASSERT_TRUE(eventually([&] {
        return browser_->evaluate("document.getElementById('tmbContent').innerText")
                   .find("http://blocked.test/secret?a=1&b=2 has been blocked by Tamberly") != std::string::npos;
    }));
    EXPECT_EQ(browser_->evaluate("document.querySelector('a').getAttribute('href')"),
              "http://www.tamberly.example/system/addUrl.aspx?url=http://blocked.test/secret?a=1&b=2&pcID=pc7");
    // The server never saw the host: the block was decided before any request left the browser.
    EXPECT_FALSE(server_->saw("blocked.test"));
    // The logo, a resource of the helper's own, was drawn.
    EXPECT_TRUE(eventually([&] {
        return browser_->evaluate(
                   "String(performance.getEntriesByType('resource').some(e => e.name.endsWith('tmb_logo.png') && "
                   "e.responseStatus === 200))") == "true";
    }));
    // A second path on the same host must not ask the client again, so the block answer holds for
    // the whole host.
    browser_->navigate("http://blocked.test/other");
    ASSERT_TRUE(eventually([&] {
        return browser_->evaluate("document.getElementById('tmbContent').innerText").find("blocked.test/other") !=
               std::string::npos;
    }));
    EXPECT_EQ(counter_->asked("blocked.test"), 1);
    EXPECT_FALSE(server_->saw("blocked.test"));
    // The README's picture of the blocked page comes from here.
    if (const char* picture = std::getenv("VEL_BHO_SCREENSHOT")) browser_->screenshot(picture);
}

TEST_F(BrowserEndToEndTest, AllowedHostLoadsAndIsAskedEachTime) {
    // Counts relative to a baseline, because other tests in the suite also reach allowed.test.
    // Unlike a block, an allowed answer is asked for again on each navigation.
    const int before = counter_->asked("allowed.test");
    std::string text;
    browser_->navigate("http://allowed.test/one");
    ASSERT_TRUE(browser_->shows("http://allowed.test/one", &text));
    EXPECT_NE(text.find("page of allowed.test/one"), std::string::npos);
    browser_->navigate("http://allowed.test/two");
    ASSERT_TRUE(browser_->shows("http://allowed.test/two"));
    EXPECT_EQ(counter_->asked("allowed.test") - before, 2);
}

TEST_F(BrowserEndToEndTest, RedirectAnswersLandOnTheTarget) {
    browser_->navigate("http://redirect.test/x");
    ASSERT_TRUE(browser_->shows("http://safe.test/"));
    // The client's redirect answer replaces the request, so redirect.test itself never reaches the
    // server.
    EXPECT_FALSE(server_->saw("redirect.test"));
    // A server's own redirect is a navigation of its own, checked too.
    browser_->navigate("http://redirect-by-server.test/");
    ASSERT_TRUE(browser_->shows("http://allowed.test/landed"));
}

TEST_F(BrowserEndToEndTest, LanguageCheckReplacesBadPagesAndLoadsCleanOnes) {
    std::string text;
    browser_->navigate("http://words.test/page");
    ASSERT_TRUE(eventually([&] {
        text = browser_->evaluate("document.body ? document.body.innerText : ''");
        // The page is replaced with the helper's message instead of the page's own text.
        return text.find("because it contains Bad Language") != std::string::npos;
    })) << text;
    browser_->navigate("http://clean.test/page");
    ASSERT_TRUE(browser_->shows("http://clean.test/page", &text));
    ASSERT_TRUE(eventually([&] {
        text = browser_->evaluate("document.body ? document.body.innerText : ''");
        // Also waits for any "Checking" text to be gone, so the page counts as passed only once it
        // shows its own body alone.
        return text.find("Gardening in spring") != std::string::npos && text.find("Checking") == std::string::npos;
    })) << text;
}

TEST_F(BrowserEndToEndTest, BlockedFrameSendsTheWholeTabToTheBlockedPage) {
    browser_->navigate("http://allowed.test/framed");
    // A blocked frame sends the whole tab to the blocked page, which names the frame's address.
    ASSERT_TRUE(eventually([&] {
        return browser_->evaluate("location.href") == kBlockedPage &&
               browser_->evaluate("document.getElementById('tmbContent').innerText").find("ads.test/banner") !=
                   std::string::npos;
    }));
    EXPECT_FALSE(server_->saw("ads.test"));
}

// The client's card rule is off (no access time allows card entry): a card
// number typed into a text field never leaves the page.
TEST_F(BrowserEndToEndTest, CardNumberTypedIntoAFieldIsRefusedForFormAndFetch) {
    browser_->navigate("http://card.test/form");
    ASSERT_TRUE(browser_->shows("http://card.test/form"));
    // The page cannot reach the helper's binding to report fields of its own.
    EXPECT_EQ(browser_->evaluate("typeof velBHOFields"), "undefined");
    // Typed with spaces. The card check key holds the bare 16 digits.
    ASSERT_TRUE(browser_->typeNumber("n", "4111 1111 1111 1111"));
    const int before = counter_->asked("card 4111111111111111");
    browser_->evaluate("document.forms[0].requestSubmit(), ''");
    ASSERT_TRUE(eventually([&] { return counter_->asked("card 4111111111111111") > before; }));
    browser_->fetchWith("/api", "n");
    // A script request from a page that holds the refused number must fail.
    EXPECT_TRUE(eventually([&] { return browser_->evaluate("String(window.fetched)") == "failed"; }));
    // The refused form submission leaves the tab on the form page.
    EXPECT_TRUE(browser_->shows("http://card.test/form"));
    EXPECT_FALSE(server_->saw("card.test/submit"));
    EXPECT_FALSE(server_->saw("card.test/api"));
}

// Card numbers that reach the page other than by typing into a text field:
// a tel field, a value set by a script that sends or navigates at once (no
// input event ever fires), a number handed to a worker or a shared worker
// that sends it.
TEST_F(BrowserEndToEndTest, CardNumberInATelFieldSetByScriptOrSentByAWorkerIsRefused) {
    static const struct {
        const char* name;
        const char* page;
        const char* field;     // typed into first, unless empty
        const char* send;      // the page's script that sends
        const char* sentPath;  // what the server must never see
        const char* settled;   // the tab shows this address when done, or the script's outcome is "failed"
    } rows[] = {
        {"a tel field, submitted", "/pay", "t", "document.forms[0].requestSubmit()", "/paid", "http://card.test/pay"},
        {"set by script, form.submit()", "/form", "",
         "document.getElementById('o').value = '4111 1111 1111 1111', document.forms[0].submit()", "/submit",
         "http://card.test/form"},
        {"set by script, fetch in the same task", "/form", "",
         "document.getElementById('o').value = '4111111111111111', window.fetched = '', "
         "fetch('/script-api?n=4111111111111111').then(() => window.fetched = 'sent', () => window.fetched = 'failed')",
         "/script-api", ""},
        {"set by script, location assigned", "/form", "",
         "document.getElementById('o').value = '4111111111111111', location.href = '/script-nav?n=4111111111111111'",
         "/script-nav", "http://card.test/form"},
        {"typed, handed to a worker", "/form", "n",
         "window.fetched = '', window.w = new Worker('/worker.js'), "
         "w.onmessage = (e) => window.fetched = e.data, "
         "w.postMessage('/worker-api?n=' + document.getElementById('n').value)",
         "/worker-api", ""},
        {"typed, handed to a shared worker", "/form", "n",
         "window.fetched = '', window.sw = new SharedWorker('/shared-worker.js'), "
         "sw.port.onmessage = (e) => window.fetched = e.data, "
         "sw.port.postMessage('/shared-worker-api?n=' + document.getElementById('n').value)",
         "/shared-worker-api", ""},
        {"set by script, handed to a shared worker at once", "/form", "",
         "document.getElementById('o').value = '4111111111111111', window.fetched = '', "
         "window.sw = new SharedWorker('/shared-worker.js'), sw.port.onmessage = (e) => window.fetched = e.data, "
         "sw.port.postMessage('/shared-script-api?n=4111111111111111')",
         "/shared-script-api", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A tab of its own: every navigation away from a page still holding
        // the number is checked again.
        ASSERT_TRUE(browser_->openTab());
        browser_->navigate(std::string("http://card.test") + row.page);
        ASSERT_TRUE(browser_->shows(std::string("http://card.test") + row.page));
        // Rows with an empty field skip typing and set the value from the page's script instead.
        if (*row.field) {
            ASSERT_TRUE(browser_->typeNumber(row.field, "4111 1111 1111 1111"));
        }
        const int before = counter_->asked("card 4111111111111111");
        browser_->evaluate(std::string(row.send) + ", ''");
        EXPECT_TRUE(eventually([&] { return counter_->asked("card 4111111111111111") > before; }));
        // Rows without an address to wait for check the script's outcome in window.fetched
        // instead.
        if (*row.settled) {
            EXPECT_TRUE(browser_->shows(row.settled));
        } else {
            EXPECT_TRUE(eventually([&] { return browser_->evaluate("String(window.fetched)") == "failed"; }));
        }
        EXPECT_FALSE(server_->saw(std::string("card.test") + row.sentPath));
    }
}

TEST_F(BrowserEndToEndTest, FieldsWithoutACardNumberLeaveUnasked) {
    static const struct {
        const char* field;
        const char* text;
    } rows[] = {
        {"p", "4111 1111 1111 1111"},       // a password field
        {"o", "4111 1111 1111 111a"},       // a letter
        {"o", "4222 2222 2222"},            // 12 digits
        {"o", "4111 1111 1111 1111 0000"},  // 20 digits
        {"o", "4111 1111 1111 1112"},       // fails the Luhn check
    };
    static const char* const kDigits[] = {"4111111111111111", "4222222222222", "41111111111111110000",
                                          "4111111111111112"};
    std::map<std::string, int> askedBefore;
    // Baselines, because earlier tests already asked about some of these digits.
    for (const char* digits : kDigits) askedBefore[digits] = counter_->asked(std::string("card ") + digits);
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.field) + " " + row.text);
        browser_->navigate("http://card.test/form");
        ASSERT_TRUE(browser_->shows("http://card.test/form"));
        browser_->type(row.field, row.text);
        // Waits for the helper's digits report only for text field o. The password row goes ahead
        // without it.
        if (std::string(row.field) == "o") {
            EXPECT_TRUE(eventually([&] { return browser_->logged("text fields hold digits"); }));
        }
        // Paths are numbered per row, so each row's requests can be told apart in the shared
        // server log; round 1 uses /api1 and /submit1.
        const std::string api = "/api" + std::to_string(++round);
        browser_->fetchWith(api, row.field);
        EXPECT_TRUE(eventually([&] { return browser_->evaluate("String(window.fetched)") == "sent"; }));
        EXPECT_TRUE(server_->saw("card.test" + api));
        const std::string submit = "/submit" + std::to_string(round);
        browser_->evaluate("document.forms[0].action = '" + submit + "', document.forms[0].requestSubmit(), ''");
        // The "?" makes the prefix match the submitted query and not just the path.
        EXPECT_TRUE(eventually([&] { return server_->saw("card.test" + submit + "?"); }));
        std::string sent = row.text;
        // A GET form encodes spaces as '+'. Row o with "4111 1111 1111 111a" expects
        // ?n=&p=&o=4111+1111+1111+111a.
        std::replace(sent.begin(), sent.end(), ' ', '+');
        const bool password = std::string(row.field) == "p";
        EXPECT_TRUE(browser_->shows("http://card.test" + submit + "?n=&p=" + (password ? sent : "") +
                                    "&o=" + (password ? "" : sent)));
    }
    for (const char* digits : kDigits)
        EXPECT_EQ(counter_->asked(std::string("card ") + digits), askedBefore[digits]) << digits;
}

// Runs last in the suite: it ends the client.
TEST_F(BrowserEndToEndTest, ZzWithTheClientDownNewHostsAreBlocked) {
    // new-unasked.test has no rule, and with the client gone the helper cannot ask anyone. It
    // blocks the host and logs the failed communication.
    client_->end();
    browser_->navigate("http://new-unasked.test/");
    ASSERT_TRUE(browser_->shows(kBlockedPage));
    EXPECT_TRUE(eventually([&] { return browser_->logged("URL Navigation Denied - Communications Failed"); }));
    EXPECT_FALSE(server_->saw("new-unasked.test"));
}

// Stands in for the client where the parent's answer is needed: answers
// the temporary-access request permitted and every site blocked.
class permittingClient : public slPipeServer {
public:
    ~permittingClient() override { stop(); }

protected:
    // Blocks every request until one arrives whose field c is the access-time message. From then
    // on, granted makes every answer permitted.
    void handleRequest() override {
        standardRequest request;
        if (readMessageId(stream().file(), request.messageId) && readRequestFields(stream().file(), request)) {
            const bool access = equalsIgnoreCase(request.c, msg::kAccessTimeOn);
            if (access) granted = true;
            writeReply(stream().file(), access || granted ? msg::kPermitted : msg::kBlocked);
        }
        requestDone();
    }

public:
    std::atomic<bool> granted{false};
};

// Stands in for the client in the card check: every site is allowed, and
// the card check's answer waits until the test gives it.
class cardClient : public slPipeServer {
public:
    ~cardClient() override { stop(); }
    std::atomic<int> cardChecks{0};
    std::atomic<bool> answerGiven{false};
    std::mutex lock;
    std::string digits;

protected:
    void handleRequest() override {
        standardRequest request;
        if (readMessageId(stream().file(), request.messageId) && readRequestFields(stream().file(), request)) {
            if (msg::isMessage(request.messageId, msg::kCardCheck)) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    digits = toUtf8(request.a);
                }
                ++cardChecks;
                // Holds this reply for up to 20 s, until the test sets answerGiven. Every other
                // message is answered allowed at once.
                eventually([&] { return answerGiven.load(); }, 20s);
                writeReply(stream().file(), msg::kPermitted);
            } else {
                writeReply(stream().file(), msg::kAllowed);
            }
        }
        requestDone();
    }
};

// A browser with the helper against a stand-in client of the test's own on
// "velClientIE", in a sandbox of its own; the test's settings are undone
// however the test ends.
template <typename Client>
struct standInRig {
    // settings is constructed after runtime and destroyed before it, following member order, so
    // the environment is restored however the test exits.
    struct settings {
        settings() {
            ::setenv("VEL_SYSTEMCTL", "none", 1);
            pipeConnection::setConnectRetryPauseForTest(20ms);
        }
        ~settings() {
            ::unsetenv("VEL_SYSTEMCTL");
            pipeConnection::setConnectRetryPauseForTest(500ms);
        }
    };
    test::ScopedRuntime runtime;
    settings settings_;
    // The stand-in's lock stands for the client's single-instance lock.
    platform::ErrorOr<platform::NamedMutex> lock = platform::NamedMutex::create(msg::kClientMutexName);
    Client client;
    pipeSecurity security;
    // Members initialise in declaration order, so lock and client exist here. The browser comes
    // last, once the server's port is known.
    bool serving = lock.ok() && client.start(&security, msg::kPipeClientIE, msg::kClientEventSuffix);
    webServer server;
    pipeClientChannel channel{u"/usr/lib/chromium/chromium", 1};
    helperBrowser browser{server.port(), &channel, runtime.dir() / "profile"};

    // ready also opens the first tab, which navigate and evaluate need for their session.
    bool ready() { return serving && browser.started() && browser.openTab(); }
};

TEST(BrowserCardEntryTest, APermittedCardIsHeldUntilTheClientAnswersThenSent) {
    if (chromiumMissing()) GTEST_SKIP() << "Chromium is not installed at " << kChromiumProgram;
    standInRig<cardClient> rig;
    ASSERT_TRUE(rig.ready());
    auto& client = rig.client;
    auto& server = rig.server;
    auto& browser = rig.browser;
    browser.navigate("http://card.test/form");
    ASSERT_TRUE(browser.shows("http://card.test/form"));
    ASSERT_TRUE(browser.typeNumber("n", "4111 1111 1111 1111"));
    browser.evaluate("document.forms[0].requestSubmit(), ''");
    ASSERT_TRUE(eventually([&] { return client.cardChecks.load() > 0; }));
    {
        std::lock_guard<std::mutex> guard(client.lock);
        EXPECT_EQ(client.digits, "4111111111111111");
    }
    // The 500 ms pause shows that the submission is held while the answer is pending.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(server.saw("card.test/submit"));
    client.answerGiven = true;
    EXPECT_TRUE(eventually([&] { return server.saw("card.test/submit?n=4111+1111+1111+1111"); }));
    ASSERT_TRUE(browser.shows("http://card.test/submit?n=4111+1111+1111+1111&p=&o="));
    // The script request of a page holding the number goes out once permitted.
    browser.navigate("http://card.test/form");
    ASSERT_TRUE(browser.shows("http://card.test/form"));
    // Dashes instead of spaces: the check still sees the same 16 digits.
    ASSERT_TRUE(browser.typeNumber("n", "4111-1111-1111-1111"));
    const int checks = client.cardChecks.load();
    browser.fetchWith("/api", "n");
    EXPECT_TRUE(eventually([&] { return browser.evaluate("String(window.fetched)") == "sent"; }));
    // Each script request from a page holding the number asks again; no earlier permit is reused.
    EXPECT_GT(client.cardChecks.load(), checks);
    EXPECT_TRUE(server.saw("card.test/api?n=4111-1111-1111-1111"));
}

TEST(BrowserTemporaryAccessTest, TheAccessLinkAsksAndReturnsToTheBlockedAddress) {
    if (chromiumMissing()) GTEST_SKIP() << "Chromium is not installed at " << kChromiumProgram;
    standInRig<permittingClient> rig;
    ASSERT_TRUE(rig.ready());
    auto& client = rig.client;
    auto& browser = rig.browser;
    // Loads the blocked page directly first, so the tab has a page of the helper's own before the
    // refused navigation.
    browser.navigate("http://velbho.invalid/blocked.htm");
    ASSERT_TRUE(browser.shows(kBlockedPage));
    browser.navigate("http://kept-out.test/wanted");
    ASSERT_TRUE(eventually([&] {
        return browser.evaluate("document.getElementById('tmbContent').innerText").find("kept-out.test/wanted") !=
               std::string::npos;
    }));
    browser.evaluate("document.querySelectorAll('a')[1].click(), ''");
    ASSERT_TRUE(browser.shows("http://kept-out.test/wanted"));
    EXPECT_TRUE(client.granted);
}

}  // namespace
}  // namespace vel::bho
