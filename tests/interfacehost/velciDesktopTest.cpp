// velci as a program on a display of its own (Xvfb) with real key and mouse
// events (xdotool): first against a client of the test's own on
// "velClientUI", then with the real velClient, answering website checks
// that need the parent.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "client/enforcement/requestHandler.h"
#include "client/rules/protectedEntry.h"
#include "client/rules/protectionDB.h"
#include "client/rules/settingBucket.h"
#include "client/ui/pageHandler.h"
#include "client/ui/uiServer.h"
#include "foundation/slEncryptedFileObject.h"
#include "platform/SharedLibrary.h"
#include "tests/interfacehost/desktopSession.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using ui::kind;
using ui::uiMessage;

const std::string kBin = platform::programDirectory();
constexpr char kCaption[] = "Velmora Tamberly";

test::desktopSession& session() {
    static test::desktopSession s;
    return s;
}
std::string& unavailable() {
    static std::string why = "not started";
    return why;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string xdotool(const std::string& arguments) {
    return test::output("timeout 20 xdotool " + arguments + " 2>/dev/null");
}

// The shown window of velci, or empty.
std::string visibleWindow() {
    const std::string ids = xdotool(std::string("search --sync --onlyvisible --name '") + kCaption + "'");
    return ids.substr(0, ids.find('\n'));
}

void keys(const std::string& window, const std::string& sequence) {
    xdotool("windowfocus --sync " + window + " " + sequence);
}

std::string iconProperty(pid_t velci, const std::string& property) {
    return test::output("timeout 10 gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(velci) +
                        "-1 --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                        "org.kde.StatusNotifierItem " +
                        property + " 2>&1");
}

void activateIcon(pid_t velci) {
    test::output("timeout 10 gdbus call --session --dest org.kde.StatusNotifierItem-" + std::to_string(velci) +
                 "-1 --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 2>&1");
}

class VelciDesktopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { unavailable() = session().start(); }

    void SetUp() override {
        if (!unavailable().empty()) GTEST_SKIP() << "no display for the window: " << unavailable();
        // Everything runs as this user here; it stands for the service account.
        ::setenv("VEL_SERVICE_ACCOUNT", ::getpwuid(::geteuid())->pw_name, 1);
        ::setenv("VEL_SYSTEMCTL", "none", 1);
    }

    test::program startVelci() {
        return test::program({kBin + "velci", "--keep-view-seconds", "30"}, runtime.dir() / "velci.log");
    }

    test::ScopedRuntime runtime;
};

// ---- velci against a client of the test's own ----

class fakeClient {
public:
    fakeClient()
        : server_([this] {
              uiServer::hooks h;
              h.message = [this](const uiMessage& m) {
                  std::lock_guard<std::mutex> guard(lock_);
                  received_.push_back(m);
                  changed_.notify_all();
              };
              h.connection = [this](bool up) { connected_ = up; };
              return h;
          }()) {}
    bool start() { return server_.start(); }
    bool send(const uiMessage& m) { return server_.send(m); }
    bool connected() const { return connected_; }
    // The first message after `from` that matches, within `limit`.
    std::optional<uiMessage> waitFor(const std::function<bool(const uiMessage&)>& match, size_t from,
                                     std::chrono::milliseconds limit = 15s) {
        std::unique_lock<std::mutex> guard(lock_);
        std::optional<uiMessage> found;
        changed_.wait_for(guard, limit, [&] {
            for (size_t i = from; i < received_.size(); ++i)
                if (match(received_[i])) {
                    found = received_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uiMessage> received_;
    std::atomic<bool> connected_{false};
    uiServer server_;
};

TEST_F(VelciDesktopTest, HostShowsPagesForwardsEventsAndFiltersKeys) {
    fakeClient client;
    ASSERT_TRUE(client.start());
    test::program velci = startVelci();
    ASSERT_TRUE(eventually([&] { return client.connected(); })) << "velci did not connect";

    size_t from = client.count();
    client.send({kind::showPage, 0, 0, kChallengePage, {}});
    client.send({kind::showWindow, 0, 0, {}, {}});
    auto loaded = client.waitFor([](const uiMessage& m) { return m.what == kind::pageLoaded; }, from);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->text, kChallengePage);
    const std::string window = visibleWindow();
    ASSERT_FALSE(window.empty());

    // What is typed is read back on request; the element ops reach the page.
    client.send({kind::setInnerHtml, 0, 0, kChallengeTitleElement, u"homework.example"});
    client.send({kind::setFocus, 0, 0, kPasswordElement, {}});
    std::this_thread::sleep_for(200ms);
    keys(window, "type --delay 20 'ab c'");
    from = client.count();
    client.send({kind::readValue, 7, 0, kPasswordElement, {}});
    auto value = client.waitFor([](const uiMessage& m) { return m.what == kind::value; }, from);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->number, 7u);
    EXPECT_EQ(value->text, u"ab c");
    client.send({kind::setValue, 0, 0, kPasswordElement, u""});
    client.send({kind::readValue, 8, 0, u"noSuchElement", {}});
    value = client.waitFor([](const uiMessage& m) { return m.what == kind::value && m.number == 8; }, from);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->text, u"");

    // Ctrl+N and F5 do nothing (a reload would load the page again); Enter
    // reaches the page as a key down on the field.
    from = client.count();
    keys(window, "key ctrl+n F5 Return");
    auto enter = client.waitFor(
        [](const uiMessage& m) { return m.what == kind::pageEvent && m.number == ui::kSlotKeyDown && m.number2 == 13; },
        from);
    ASSERT_TRUE(enter);
    EXPECT_EQ(enter->text, kPasswordElement);
    EXPECT_EQ(enter->text2, kInputTag);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(client.waitFor([](const uiMessage& m) { return m.what == kind::pageLoaded; }, from, 100ms));
    EXPECT_EQ(xdotool(std::string("search --onlyvisible --name '") + kCaption + "'"), window);  // no second window

    // A click on the OK button comes with its id and tag.
    keys(window, "mousemove --window " + window + " 175 299 click 1");
    auto click = client.waitFor(
        [](const uiMessage& m) { return m.what == kind::pageEvent && m.number == ui::kSlotClick; }, from);
    ASSERT_TRUE(click);
    EXPECT_EQ(click->text, kOkButtonElement);
    EXPECT_EQ(click->text2, u"BUTTON");

    // A page the library does not have fails once, and nothing is loaded in its place.
    from = client.count();
    client.send({kind::showPage, 0, 0, u"missing.htm", {}});
    auto failed = client.waitFor([](const uiMessage& m) { return m.what == kind::navigateError; }, from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, u"res://veli.dll/missing.htm");
    EXPECT_FALSE(client.waitFor([](const uiMessage& m) { return m.what == kind::pageLoaded; }, from, 500ms));

    // The question box answers with its serial.
    from = client.count();
    client.send({kind::askYesNo, 42, 0, kCancelAccessCaption, kCancelAccessQuestion});
    const std::string dialog = xdotool("search --sync --onlyvisible --name 'Grace Period Warning.'");
    ASSERT_FALSE(dialog.empty());
    keys(dialog.substr(0, dialog.find('\n')), "key alt+y");
    auto answer = client.waitFor([](const uiMessage& m) { return m.what == kind::answer; }, from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->number, 42u);
    EXPECT_EQ(answer->number2, 1u);

    // The status icon: its tip, and activating it asks the client to show the window.
    client.send({kind::setIcon, 0, 0, u"Tamberly Access Time ends at 17:30", {}});
    EXPECT_TRUE(eventually([&] {
        return iconProperty(velci.pid(), "ToolTip").find("Tamberly Access Time ends at 17:30") != std::string::npos;
    }));
    from = client.count();
    activateIcon(velci.pid());
    EXPECT_TRUE(client.waitFor(
        [](const uiMessage& m) { return m.what == kind::windowEvent && m.number == ui::kWindowIconActivated; }, from));

    // Hidden, the window goes from the screen; the client's going hides it too.
    client.send({kind::hideWindow, 0, 0, {}, {}});
    EXPECT_TRUE(
        eventually([] { return test::output("xdotool search --onlyvisible --name 'Velmora Tamberly'").empty(); }));
}

// The window program (velciView, with the web engine) runs only while the
// window is shown; one that fails closes the window, one that cannot make its
// view ends velci.
TEST_F(VelciDesktopTest, TheWindowProgramLivesOnlyWhileNeeded) {
    const auto windowPrograms = [](pid_t velci) { return test::output("pgrep -P " + std::to_string(velci) + " -c"); };
    fakeClient client;
    ASSERT_TRUE(client.start());
    {
        test::program velci({kBin + "velci", "--keep-view-seconds", "0"}, runtime.dir() / "velci.log");
        ASSERT_TRUE(eventually([&] { return client.connected(); }));
        EXPECT_EQ(windowPrograms(velci.pid()), "0");
        size_t from = client.count();
        client.send({kind::showPage, 0, 0, kSplashPage, {}});
        client.send({kind::showWindow, 0, 0, {}, {}});
        ASSERT_TRUE(client.waitFor([](const uiMessage& m) { return m.what == kind::pageLoaded; }, from));
        EXPECT_EQ(windowPrograms(velci.pid()), "1");
        client.send({kind::hideWindow, 0, 0, {}, {}});
        EXPECT_TRUE(eventually([&] { return windowPrograms(velci.pid()) == "0"; }));
        // Asked for a value with no window, velci answers for it.
        from = client.count();
        client.send({kind::readValue, 5, 0, kPasswordElement, {}});
        auto value = client.waitFor([](const uiMessage& m) { return m.what == kind::value; }, from);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->text, u"");
    }
    const std::string fails = runtime.dir() / "fails.sh";
    const std::string cannot = runtime.dir() / "cannot.sh";
    std::ofstream(fails) << "#!/bin/sh\nexit 1\n";
    std::ofstream(cannot) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(fails, std::filesystem::perms::owner_all);
    std::filesystem::permissions(cannot, std::filesystem::perms::owner_all);
    {
        ASSERT_TRUE(eventually([&] { return !client.connected(); }));
        test::program velci({kBin + "velci", "--view-program", fails}, runtime.dir() / "velci.log");
        ASSERT_TRUE(eventually([&] { return client.connected(); }));
        const size_t from = client.count();
        client.send({kind::showWindow, 0, 0, {}, {}});
        EXPECT_TRUE(client.waitFor(
            [](const uiMessage& m) { return m.what == kind::windowEvent && m.number == ui::kWindowClose; }, from));
        EXPECT_TRUE(velci.running());
    }
    {
        ASSERT_TRUE(eventually([&] { return !client.connected(); }));
        test::program velci({kBin + "velci", "--view-program", cannot}, runtime.dir() / "velci.log");
        ASSERT_TRUE(eventually([&] { return client.connected(); }));
        client.send({kind::showWindow, 0, 0, {}, {}});
        EXPECT_TRUE(eventually([&] { return !velci.running(); }));
    }
}

TEST_F(VelciDesktopTest, ReconnectsWhenTheClientComesBack) {
    auto client = std::make_unique<fakeClient>();
    ASSERT_TRUE(client->start());
    test::program velci = startVelci();
    ASSERT_TRUE(eventually([&] { return client->connected(); }));
    client.reset();  // the client ends (a restart)
    client = std::make_unique<fakeClient>();
    ASSERT_TRUE(client->start());
    EXPECT_TRUE(eventually([&] { return client->connected(); }));
    EXPECT_TRUE(velci.running());
}

TEST_F(VelciDesktopTest, HostTalksOnlyToTheClientsAccount) {
    ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
    if (::geteuid() == 0) ::setenv("VEL_SERVICE_ACCOUNT", "nobody", 1);
    fakeClient client;
    ASSERT_TRUE(client.start());
    test::program velci = startVelci();
    std::this_thread::sleep_for(2s);
    // Root is always a part of the system; only a non-root run can show the refusal.
    if (::geteuid() != 0) {
        EXPECT_FALSE(client.connected());
    }
    EXPECT_TRUE(velci.running());
}

// ---- velci with the real client ----

// The README's pictures: scripts/ui-pictures.sh names a folder for them.
void screenshot(const std::string& window, const std::string& name) {
    const char* folder = std::getenv("VEL_SCREENSHOT_DIR");
    if (!folder || window.empty()) return;
    test::output("import -window " + window + " '" + std::string(folder) + "/" + name + "'");
}

class VelciWithClientTest : public VelciDesktopTest {
protected:
    void SetUp() override {
        VelciDesktopTest::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(dataFolder());
        {
            protectionDB user;
            user.load(dataFolder(), kUserProtectionFile);
            for (auto [name, type] : {std::pair{u"challenge.example", kChallenge | siteEntry},
                                      std::pair{u"blocked.example", kBlock | siteEntry},
                                      std::pair{u"homework.exe", kChallenge | applicationEntry}})
                user.add(name, new protectedEntry(name, u"", u"", 0, type));
            ASSERT_TRUE(user.save());
            settingBucket settings;
            settings.load(dataFolder());
            settings.setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
            settings.setNumber(kKeyLogActivity, 1);
            settings.setString(kKeyPassword, u"parent123");
            settings.setString(kKeyBeepsOff, u"1");
            ASSERT_TRUE(settings.save());
        }
        clientLog_ = runtime.dir() / "client.log";
        client_ = test::program({kBin + "velClient", "--no-sweep"}, clientLog_);
        velci_ = startVelci();
        ASSERT_TRUE(eventually([&] { return seen("interface host connected") == 1; })) << log();
    }

    std::string log() const {
        std::ifstream in(clientLog_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int seen(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

    // velCheck in the background: "site NAME" or "app NAME".
    std::future<std::string> check(const std::string& what) {
        return std::async(std::launch::async, [what] { return test::output(kBin + "velCheck " + what); });
    }

    // Waits for the challenge page to load (the `n`th time) and returns the window.
    std::string challengePage(int n) {
        EXPECT_TRUE(eventually([&] { return seen("page loaded: challenge.htm") >= n; })) << log();
        const std::string window = visibleWindow();
        std::this_thread::sleep_for(300ms);  // the field takes the focus
        return window;
    }

    // Types into the password field and answers with Enter, or with the OK
    // button reached by Tab and pressed with the space bar.
    void answer(const std::string& window, const std::string& typed, bool enter) {
        keys(window, "type --delay 15 '" + typed + "'");
        keys(window, enter ? "key Return" : "key Tab space");
        std::this_thread::sleep_for(400ms);  // the field is emptied and focused again
    }

    std::string clientLog_;
    test::program client_;
    test::program velci_;
};

TEST_F(VelciWithClientTest, ThreeTriesDecideTheWebsiteCheck) {
    struct row {
        const char* what;
        std::vector<std::pair<std::string, bool>> tries;  // typed, Enter (else the OK button)
        const char* reply;
    };
    const row rows[] = {
        {"three wrong passwords refuse", {{"guess", true}, {"Parent123", false}, {"parent", true}}, "blocked"},
        {"two wrong and then the right one permit", {{"x", false}, {"y", true}, {"parent123", true}}, "permitted"},
    };
    int shown = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto reply = check("site challenge.example");
        const std::string window = challengePage(++shown);
        ASSERT_FALSE(window.empty());
        if (shown == 1) screenshot(window, "challenge.png");
        for (size_t i = 0; i < r.tries.size(); ++i) {
            // Ctrl+N and F5 do nothing: a reload would start the tries again.
            if (i == 1) keys(window, "key ctrl+n F5");
            answer(window, r.tries[i].first, r.tries[i].second);
        }
        ASSERT_EQ(reply.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(reply.get(), r.reply);
        EXPECT_TRUE(
            eventually([] { return test::output("xdotool search --onlyvisible --name 'Velmora Tamberly'").empty(); }));
    }
    EXPECT_EQ(seen("Website Challenge Failed challenge.example"), 1);
    EXPECT_EQ(seen("Website Challenged OK challenge.example"), 1);
}

TEST_F(VelciWithClientTest, ASecondChallengeWhileOneShowsIsBlockedAndTheFirstStays) {
    auto first = check("site challenge.example");
    const std::string window = challengePage(1);
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(check("app homework.exe").get(), "blocked");
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(visibleWindow(), window);
    EXPECT_EQ(seen("page loaded: challenge.htm"), 1);
    answer(window, "parent123", true);
    EXPECT_EQ(first.get(), "permitted");
}

TEST_F(VelciWithClientTest, TemporaryAccessCountsDownAndADoubleClickCancelsIt) {
    auto granted = check("site accessTimeOn");
    const std::string window = challengePage(1);
    ASSERT_FALSE(window.empty());
    answer(window, "parent123", true);
    EXPECT_EQ(granted.get(), "permitted");
    EXPECT_EQ(check("site blocked.example").get(), "allowed");  // everything while the time runs

    // The tip counts down from 19:59.
    std::string tip;
    EXPECT_TRUE(eventually([&] {
        tip = iconProperty(velci_.pid(), "ToolTip");
        return tip.find("Tamberly is disabled due to a Grace Period. 19:5") != std::string::npos;
    })) << tip;

    // The icon brings up the status page with the label; a double click on it asks, and yes cancels.
    activateIcon(velci_.pid());
    EXPECT_TRUE(eventually([&] { return seen("page loaded: splash.htm") >= 1 && !visibleWindow().empty(); }));
    std::this_thread::sleep_for(1500ms);  // a tick fills the label
    const std::string shown = visibleWindow();
    ASSERT_FALSE(shown.empty());
    screenshot(shown, "splash.png");
    keys(shown, "mousemove --window " + shown + " 120 112 click --repeat 2 --delay 60 1");
    const std::string dialog = xdotool("search --sync --onlyvisible --name 'Grace Period Warning.'");
    ASSERT_FALSE(dialog.empty()) << "no question after the double click";
    keys(dialog.substr(0, dialog.find('\n')), "key alt+y");
    EXPECT_TRUE(eventually([&] { return check("site blocked.example").get() == "blocked"; }));
    EXPECT_TRUE(eventually([&] {
        return iconProperty(velci_.pid(), "ToolTip").find("Tamberly is protecting this computer") != std::string::npos;
    }));
}

}  // namespace
}  // namespace vel
