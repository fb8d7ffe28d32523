// The client's window driven over "velClientUI" by a host of the test's own:
// the challenge from a real website check on "velClientIE" to its answer,
// the window's commands, the countdown, and what a bad host gets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/enforcement/clientPipes.h"
#include "client/ui/clientWindow.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "tests/client/ui/fakeHost.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using ui::kind;
using ui::uiMessage;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// The client's context, its request pipes and its window, with a challenge rule.
class windowRig {
public:
    explicit windowRig(const wstr& password = u"secret")
        : pipes(context, nullptr, {}), window(context, services(), pipeHooks()) {
        settingBucket& settings = context.settings();
        settings.setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
        settings.setNumber(kKeyLogActivity, 1);
        settings.setString(kKeyPassword, password);
        settings.setString(kKeyBeepsOff, u"1");
        context.protectionDatabase().add(u"challenge.example",
                                         new protectedEntry(u"challenge.example", u"", u"", 0, kChallenge | siteEntry));
        EXPECT_TRUE(window.open());
        context.setEventSink(&window);
        EXPECT_TRUE(pipes.Start());
        window.created();
        loop = std::thread([this] { window.run(); });
    }
    ~windowRig() {
        window.close();
        loop.join();
        pipes.Stop();
        window.shutdown();
    }

    // A website check on "velClientIE" as the browser helper sends it; the
    // future holds the reply once the client answers.
    std::future<wstr> ask(const wstr& host) {
        return std::async(std::launch::async, [host] {
            pipeConnection pipe;
            if (pipe.connect(msg::kPipeClientIE) != 0) return wstr(u"no connection");
            standardRequest request;
            request.messageId = msg::kWebsiteCheck;
            request.c = host;
            writeStandardRequest(pipe.file(), request);
            wstr reply;
            pipe.file().readString(reply, msg::kPeerReplyCapacity);
            return reply;
        });
    }

    std::vector<urlActivity> activities() {
        std::lock_guard<std::mutex> guard(lock);
        return records;
    }

    test::ScopedRuntime runtime;
    clientContext context;
    clientPipes pipes;
    std::mutex lock;
    std::vector<urlActivity> records;
    std::atomic<int64_t> accessEnd{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> allowPeers{true};
    clientWindow window;
    std::thread loop;

private:
    windowServices services() {
        windowServices s;
        s.answerPending = [this](wstr_view reply) { pipes.AnswerPending(reply); };
        s.startTemporaryAccess = [this] { accessEnd = context.clock().now() + 1200; };
        s.cancelTemporaryAccess = [this] {
            accessEnd = 0;
            ++cancels;
        };
        s.temporaryAccessEnd = [this] { return accessEnd.load(); };
        s.addActivity = [this](urlActivity record) {
            std::lock_guard<std::mutex> guard(lock);
            records.push_back(std::move(record));
        };
        return s;
    }
    uiServer::hooks pipeHooks() {
        uiServer::hooks h;
        h.peerAllowed = [this](uid_t) { return allowPeers.load(); };
        return h;
    }
};

bool isPage(const uiMessage& m, const wstr& page) { return m.what == kind::showPage && m.text == page; }
bool sets(const uiMessage& m, const wstr& id) { return m.what == kind::setInnerHtml && m.text == id; }

// Brings up the challenge page for "challenge.example"; returns where the host's log stood.
size_t challengeShown(windowRig& rig, test::fakeHost& host, std::future<wstr>& reply) {
    EXPECT_TRUE(eventually([&] { return rig.window.hostConnected(); }));
    const size_t from = host.count();
    reply = rig.ask(u"challenge.example");
    const int shown = host.waitFor([](const uiMessage& m) { return isPage(m, kChallengePage); }, from);
    EXPECT_GE(shown, 0);
    EXPECT_GE(host.waitFor(kind::showWindow, static_cast<size_t>(shown)), 0);
    host.loaded(kChallengePage);
    const int title = host.waitFor(
        [](const uiMessage& m) { return sets(m, kChallengeTitleElement) && m.text2 == u"challenge.example"; }, from);
    EXPECT_GE(title, 0);
    return static_cast<size_t>(title);
}

struct attempt {
    const char16_t* typed;
    bool enter;  // Enter in the field instead of the OK button
};

TEST(ClientWindowTest, PasswordTriesDecideTheParkedRequest) {
    struct row {
        const char* what;
        const char16_t* password;
        std::vector<attempt> attempts;
        const char16_t* reply;
        const char16_t* logLine;
    };
    const row rows[] = {
        {"three wrong refuse",
         u"secret",
         {{u"a", false}, {u"b", true}, {u"Secret", false}},
         msg::kBlocked,
         u"Website Challenge Failed challenge.example"},
        {"two wrong then right permit",
         u"secret",
         {{u"x", false}, {u"", true}, {u"secret", false}},
         msg::kPermitted,
         u"Website Challenged OK challenge.example"},
        {"Enter works like OK",
         u"secret",
         {{u"secret", true}},
         msg::kPermitted,
         u"Website Challenged OK challenge.example"},
        {"an empty password setting is never passed",
         u"",
         {{u"", false}, {u"", true}, {u"", false}},
         msg::kBlocked,
         u"Website Challenge Failed challenge.example"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        windowRig rig(r.password);
        test::fakeHost host;
        std::future<wstr> reply;
        size_t from = challengeShown(rig, host, reply);
        for (const attempt& a : r.attempts) {
            if (a.enter)
                host.key(13);
            else
                host.click(kOkButtonElement);
            ASSERT_TRUE(host.answerRead(a.typed, from));
            from = host.lastRead_;
        }
        ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(reply.get(), r.reply);
        EXPECT_TRUE(eventually([&] { return rig.window.activity().text().find(r.logLine) != wstr::npos; }));
        EXPECT_FALSE(rig.context.challengeShowing.load());
        ASSERT_EQ(rig.activities().size(), 1u);
        EXPECT_EQ(rig.activities()[0].mode, r.reply == msg::kPermitted ? u"3" : u"2");
        // The window goes and the status page comes back.
        EXPECT_GE(host.waitFor([](const uiMessage& m) { return isPage(m, kSplashPage); }, from), 0);
        EXPECT_TRUE(rig.window.hidden());
    }
}

TEST(ClientWindowTest, CloseBoxAndSecondChallengeDuringAChallenge) {
    windowRig rig;
    test::fakeHost host;
    std::future<wstr> reply;
    const size_t from = challengeShown(rig, host, reply);

    // A second challenge event while the page shows only raises the window.
    rig.window.onClientEvent(event::kChallenge, kRequestWebsite);
    EXPECT_GE(host.waitFor(kind::showWindow, from), 0);
    rig.window.runOnWindowThreadForTest([] {});
    int challengePages = 0;
    for (const auto& m : host.received()) challengePages += isPage(m, kChallengePage);
    EXPECT_EQ(challengePages, 1);

    // Minimising does nothing during a challenge; the close box refuses it.
    host.window(ui::kWindowMinimised);
    std::this_thread::sleep_for(100ms);
    rig.window.runOnWindowThreadForTest([] {});
    EXPECT_FALSE(rig.window.hidden());
    host.window(ui::kWindowClose);
    EXPECT_EQ(reply.get(), msg::kBlocked);
    EXPECT_TRUE(eventually([&] { return rig.window.hidden(); }));

    // Outside a challenge the close box only hides, and the icon shows it again.
    host.window(ui::kWindowIconActivated);
    EXPECT_TRUE(eventually([&] { return !rig.window.hidden(); }));
    host.window(ui::kWindowClose);
    EXPECT_TRUE(eventually([&] { return rig.window.hidden(); }));
}

TEST(ClientWindowTest, WithoutAHostOrWhenItGoesAChallengeIsRefused) {
    windowRig rig;
    EXPECT_EQ(rig.ask(u"challenge.example").get(), msg::kBlocked);

    auto host = std::make_unique<test::fakeHost>();
    std::future<wstr> reply;
    challengeShown(rig, *host, reply);
    host.reset();  // the interface host ends
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reply.get(), msg::kBlocked);
    EXPECT_FALSE(rig.context.challengeShowing.load());
}

TEST(ClientWindowTest, BadHostsAreRefusedAndChangeNothing) {
    windowRig rig;
    {
        // A message the client would send, coming the wrong way.
        test::fakeHost host;
        ASSERT_TRUE(eventually([&] { return rig.window.hostConnected(); }));
        host.send({kind::showWindow, 0, 0, {}, {}});
        EXPECT_TRUE(host.waitClosed());
        EXPECT_TRUE(rig.window.hidden());
    }
    {
        // Page events before hello.
        test::fakeHost host(ui::kPipeClientUI, false);
        host.loaded(kSplashPage);
        EXPECT_TRUE(host.waitClosed());
    }
    {
        // An unknown id, then a field longer than its capacity.
        test::fakeHost host;
        ASSERT_TRUE(eventually([&] { return rig.window.hostConnected(); }));
        writeMessageId(host.pipe().file(), u"{00000000-0000-0000-0000-000000000000}");
        EXPECT_TRUE(host.waitClosed());
    }
    {
        test::fakeHost host;
        ASSERT_TRUE(eventually([&] { return rig.window.hostConnected(); }));
        host.send({kind::hello, 1, 0, {}, {}});
        slFileObject& out = host.pipe().file();
        ASSERT_TRUE(out.writeString(u"{3E6A2C10-5B7D-4F21-9C3A-7D1E0B5A0083}", 39));
        ASSERT_TRUE(out.writeRaw32(100000));
        EXPECT_TRUE(host.waitClosed());
    }
    // Another account is turned away before it can say anything.
    rig.allowPeers = false;
    test::fakeHost stranger;
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_FALSE(rig.window.hostConnected());
    // The client still answers the browser helper.
    EXPECT_EQ(rig.ask(u"allowed.example").get(), msg::kAllowed);
}

TEST(ClientWindowTest, NewHostGetsTheStateAndTheLogNewestFirst) {
    windowRig rig;
    rig.window.log(u"first <b>line</b>");
    rig.window.log(u"second");
    test::fakeHost host;
    // The icon, the current page and the hidden window, without being asked.
    ASSERT_GE(host.waitFor(kind::setIcon), 0);
    EXPECT_EQ(host.received()[static_cast<size_t>(host.waitFor(kind::setIcon))].text, kTipProtecting);
    ASSERT_GE(host.waitFor([](const uiMessage& m) { return isPage(m, kSplashPage); }), 0);
    EXPECT_GE(host.waitFor(kind::hideWindow), 0);

    const size_t from = host.count();
    host.loaded(kSplashPage);
    const int filled = host.waitFor([](const uiMessage& m) { return sets(m, kLogElement); }, from);
    ASSERT_GE(filled, 0);
    const wstr html = host.received()[static_cast<size_t>(filled)].text2;
    EXPECT_LT(html.find(u"second"), html.find(u"first"));
    EXPECT_NE(html.find(u"first &lt;b&gt;line&lt;/b&gt;"), wstr::npos);  // a peer's text adds no markup
    EXPECT_NE(html.find(kStartedMessage), wstr::npos);

    // Lines logged from many threads at once all arrive, and the page follows.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&rig, t] {
            for (int i = 0; i < 50; ++i) rig.window.log(u"w" + widen(std::to_string(t * 100 + i)));
        });
    for (auto& w : writers) w.join();
    const wstr all = rig.window.activity().text();
    for (int t = 0; t < 4; ++t) EXPECT_NE(all.find(u"w" + widen(std::to_string(t * 100 + 49)) + u"<"), wstr::npos);
    EXPECT_GE(host.waitFor([&all](const uiMessage& m) { return sets(m, kLogElement) && m.text2 == all; }, from), 0);
}

TEST(ClientWindowTest, CountdownLabelTipAndCancel) {
    windowRig rig;
    test::fakeHost host;
    ASSERT_TRUE(eventually([&] { return rig.window.hostConnected(); }));
    host.loaded(kSplashPage);
    rig.accessEnd = rig.context.clock().now() + 1199;
    size_t from = host.count();
    rig.window.onClientEvent(event::kAccessTimeTick, 0);
    const int label =
        host.waitFor([](const uiMessage& m) { return sets(m, kTimerLabelElement) && !m.text2.empty(); }, from);
    ASSERT_GE(label, 0);
    EXPECT_EQ(host.received()[static_cast<size_t>(label)].text2, u"19:59 Remaining. Double Click To Cancel");
    const int tip = host.waitFor([](const uiMessage& m) { return m.what == kind::setIcon && m.number == 0; }, from);
    ASSERT_GE(tip, 0);
    EXPECT_EQ(host.received()[static_cast<size_t>(tip)].text2, u"");
    EXPECT_EQ(host.received()[static_cast<size_t>(tip)].text,
              u"Tamberly is disabled due to a Grace Period. 19:59 Remaining");

    // Ticks come twice a second; the label is sent only when its text changes.
    rig.window.runOnWindowThreadForTest([] {});
    from = host.count();
    for (int i = 0; i < 3; ++i) rig.window.onClientEvent(event::kAccessTimeTick, 0);
    rig.window.runOnWindowThreadForTest([] {});
    std::this_thread::sleep_for(50ms);
    int labels = 0;
    const auto sent = host.received();
    for (size_t i = from; i < sent.size(); ++i) labels += sets(sent[i], kTimerLabelElement);
    EXPECT_LE(labels, 1);  // one when the second turned meanwhile

    // A double click asks; "no" keeps the time, "yes" cancels it.
    for (uint32_t yes : {0u, 1u}) {
        from = host.count();
        host.click(kTimerLabelElement, ui::kSlotDoubleClick);
        const int asked = host.waitFor(kind::askYesNo, from);
        ASSERT_GE(asked, 0);
        const uiMessage question = host.received()[static_cast<size_t>(asked)];
        EXPECT_EQ(question.text, kCancelAccessCaption);
        EXPECT_EQ(question.text2, kCancelAccessQuestion);
        host.send({kind::answer, question.number, yes, {}, {}});
        EXPECT_TRUE(eventually([&] { return rig.cancels.load() == static_cast<int>(yes); }));
    }
    EXPECT_GE(host.waitFor([](const uiMessage& m) { return sets(m, kTimerLabelElement) && m.text2.empty(); }, from), 0);
    EXPECT_TRUE(eventually([&] { return rig.window.tip() == kTipProtecting; }));
}

TEST(ClientWindowTest, FailedNavigationsAreRetriedThenTheCurrentPageOnce) {
    windowRig rig;
    test::fakeHost host;
    ASSERT_GE(host.waitFor(kind::hideWindow), 0);  // the state a new host is given
    host.loaded(kSplashPage);
    const size_t from = host.count();
    for (int i = 0; i < 9; ++i) host.send({kind::navigateError, 0, 0, u"res://veli.dll/missing.htm", {}});
    int navigates = 0;
    int pages = 0;
    // Pages are counted from the first retry on: a page the new host was
    // given at its start may still be on its way when the failures are sent.
    const auto count = [&] {
        navigates = pages = 0;
        const auto all = host.received();
        for (size_t i = from; i < all.size(); ++i) {
            navigates += all[i].what == kind::navigate && all[i].text == u"res://veli.dll/missing.htm";
            if (navigates > 0) pages += isPage(all[i], kSplashPage);
        }
        return pages == 1;
    };
    EXPECT_TRUE(eventually(count));
    std::this_thread::sleep_for(200ms);  // the later failures come in and ask for nothing more
    count();
    EXPECT_EQ(navigates, kNavigationRetries + 1);
    EXPECT_EQ(pages, 1);
}

TEST(ClientWindowTest, AStatusChangeLogsWhatTheBatchChanged) {
    windowRig rig;
    rig.context.userDatabase().add(u"homework.example",
                                   new protectedEntry(u"homework.example", u"", u"", 0, kBlock | siteEntry));
    rig.context.setLastBatchChanges({true, true, true, true});
    rig.window.onClientEvent(event::kStatusChanged, 0);
    const wstr all[] = {kProtectionDBUpdated, kUserDefinedProtection, kAccessTimesUpdated, kStatusUpdated};
    ASSERT_TRUE(eventually([&] { return rig.window.activity().text().find(kStatusUpdated) != wstr::npos; }));
    const wstr text = rig.window.activity().text();
    // Newest first: the lines come in the reverse of the order they were logged.
    for (size_t i = 0; i + 1 < std::size(all); ++i) EXPECT_LT(text.find(all[i]), text.find(all[i + 1]));
    // The user database's list comes as the body of its line.
    EXPECT_NE(text.find(u"homework.example"), wstr::npos);

    // Only what changed is logged.
    const auto times = [&rig](const wstr& line) {
        const wstr now = rig.window.activity().text();
        int n = 0;
        for (size_t at = now.find(line); at != wstr::npos; at = now.find(line, at + 1)) ++n;
        return n;
    };
    rig.context.setLastBatchChanges({false, false, false, true});
    rig.window.onClientEvent(event::kStatusChanged, 0);
    ASSERT_TRUE(eventually([&] { return times(kProtectionDBUpdated) == 2; }));
    EXPECT_EQ(times(kStatusUpdated), 1);
    EXPECT_EQ(times(kAccessTimesUpdated), 1);
}

TEST(ClientWindowTest, BlockedRequestsAreLoggedWithTheirNames) {
    windowRig rig;
    rig.context.protectionDatabase().add(u"blocked.example",
                                         new protectedEntry(u"blocked.example", u"", u"", 0, kBlock | siteEntry));
    EXPECT_EQ(rig.ask(u"blocked.example").get(), msg::kBlocked);
    EXPECT_TRUE(eventually(
        [&] { return rig.window.activity().text().find(u"Website Blocked blocked.example") != wstr::npos; }));
}

TEST(ClientWindowTest, TipsFollowTheModeWithinTheirLength) {
    bool protecting = false;
    EXPECT_EQ(tipForMode(kModeProtectionOn, protecting), kTipProtecting);
    EXPECT_TRUE(protecting);
    EXPECT_EQ(tipForMode(kModeAllWebsitesBlocked, protecting), kTipAllBlocked);
    EXPECT_TRUE(protecting);
    const wstr warning = tipForMode(0, protecting);
    EXPECT_FALSE(protecting);
    EXPECT_EQ(warning.rfind(kTipWarningStart, 0), 0u);
    EXPECT_LE(warning.size(), kTipMaxLength);
}

}  // namespace
}  // namespace vel
