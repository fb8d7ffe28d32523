/*
 * Tests Decide, which turns a name and request flags into a decision code from the current mode
 * setting, the portal protection database, the user database, category settings and access times.
 * Before each test, DecideTest fixes the clock at one local instant in UTC, fills both databases
 * and sets three category values. runCases writes each row's mode into the settings before calling
 * Decide, so rows in one list share every other piece of state. The tests cover early answers for
 * unload and browser start, the mode bits, age and language gates, redirect targets, access-time
 * windows, and concurrent writers against readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/enforcement/decisionChain.h"
#include "platform/Clock.h"

namespace vel {
namespace {

// Short aliases for the two request kinds most rows use.
constexpr uint32_t kSite = kRequestWebsite;
constexpr uint32_t kApp = kRequestApplication;

// Windows for entries' own access times, seen on Wednesday 2024-05-15 at 10:00 UTC.
constexpr char16_t kOpenAllApps[] = u"9@8@0@17@0@127@1@t$";
// Each string is passed as an entry's own window to portal; the expectations in
// ProtectionAndAgeGates show which of them count as open at the fixed instant.
constexpr char16_t kOpenAllSites[] = u"9@8@0@17@0@127@4@t$";
constexpr char16_t kOpenProtectedSites[] = u"9@8@0@17@0@127@8@t$";
constexpr char16_t kOpenCardOnly[] = u"9@8@0@17@0@127@16@t$";
// The tests expect this window to be closed at the fixed instant, so timedclosed.exe is blocked.
constexpr char16_t kClosed[] = u"9@20@0@21@0@127@5@t$";

// Gives every test the same clock instant, time zone and rule set, and the helpers portal and user
// that add entries to the protection database and the user database.
class DecideTest : public ::testing::Test {
protected:
    // The zone is set before the instant is built from local date fields, so the instant depends
    // on it.
    void SetUp() override {
        platform::setTimeZoneForTest("UTC");
        clock.set(platform::localInstant(2024, 5, 15, 10, 0, 0));
        portal("allowed.org", u"", u"", kAge11Plus, kAllow | siteEntry);
        portal("blocked.org", u"", u"", 0, kBlock | siteEntry);
        portal("challenge.org", u"", u"", 0, kChallenge | siteEntry);
        // The category field of a redirect entry names the key of another entry; that entry's
        // display name, here kids.example, becomes the redirect target, as RedirectSetsTheTarget
        // checks.
        portal("redirect.org", u"target", u"", 0, kRedirect | siteEntry);
        portal("target", u"", u"", 0, kAllow | siteEntry, u"kids.example");
        // Points at a key with no entry, and ProtectionAndAgeGates expects Block for it.
        portal("lost-redirect.org", u"nothing", u"", 0, kRedirect | siteEntry);
        portal("adult.org", u"", u"", kAge18Plus, kAllow | siteEntry);
        portal("lang.org", u"", u"", kAge3Plus, kAllow | checkLanguage | siteEntry);
        portal("adultlang.org", u"", u"", kAge18Plus, kAllow | checkLanguage | siteEntry);
        // These three categories get the values "1", "0" and empty at the end of SetUp; under mode
        // 0x41 news.org and open.org are allowed and games.org is blocked.
        portal("news.org", u"news", u"", 0, kAllow | siteEntry);
        portal("games.org", u"games", u"", 0, kAllow | siteEntry);
        portal("open.org", u"open", u"", 0, kAllow | siteEntry);
        portal("silent.org", u"", u"", 0, kSilent | siteEntry);
        portal("silentadult.org", u"", u"", kAge18Plus, kSilent | siteEntry);
        // Carries the games category, but the white-list rows expect Block from its type, not from
        // the category.
        portal("game.exe", u"games", u"", 0, kBlock | applicationEntry);
        portal("editor.exe", u"", u"", 0, kAllow | applicationEntry);
        portal("timed.exe", u"", kOpenAllApps, kAge18Plus, kAccessTime | kBlock | applicationEntry);
        portal("timedclosed.exe", u"", kClosed, 0, kAccessTime | applicationEntry);
        portal("timedwrong.exe", u"", kOpenAllSites, 0, kAccessTime | kBlock | applicationEntry);
        portal("timedsite.org", u"", kOpenAllSites, kAge18Plus, kAccessTime | siteEntry);
        portal("timedtoken.org", u"", kOpenProtectedSites, 0, kAccessTime | siteEntry);
        portal("timedcard.org", u"", kOpenCardOnly, 0, kAccessTime | siteEntry);
        portal("timedallow.org", u"", kOpenProtectedSites, 0, kAccessTime | kAllow | siteEntry);
        // The user's Allow rule for blocked.org outranks the portal's Block: the 0x1 row expects
        // Allow.
        user("blocked.org", 0, kAllow | siteEntry);
        // Exists only in the user database, so its Challenge type can come from nowhere else.
        user("userapp.exe", 0, kChallenge | applicationEntry);
        context.settings().setString(u"news", u"1");
        context.settings().setString(u"games", u"0");
        context.settings().setString(u"open", u"");
    }
    // Clears the test zone so later tests do not inherit UTC.
    void TearDown() override { platform::setTimeZoneForTest(nullptr); }

    // The display name defaults to the key unless `name` is given, as it is for the redirect
    // target.
    void portal(const char* key, const char16_t* category, const char16_t* window, int32_t age, int32_t type,
                const char16_t* name = nullptr) {
        context.protectionDatabase().add(w(key),
                                         new protectedEntry(name ? wstr(name) : w(key), category, window, age, type));
    }
    // User entries always get an empty category and window, so only their age and type can matter.
    void user(const char* key, int32_t age, int32_t type) {
        context.userDatabase().add(w(key), new protectedEntry(w(key), u"", u"", age, type));
    }

    // Declared before context: members are built in declaration order, and context takes the clock
    // when it is constructed.
    platform::ManualClock clock;
    clientContext context{clock};
};

struct Case {
    int32_t mode;
    const char* name;
    uint32_t flags;
    decisionCode expected;
};

// Failures print the mode and flags in hex, since those are the bit fields a row varies.
void runCases(clientContext& context, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        context.settings().setNumber(kKeyCurrentMode, c.mode);
        EXPECT_EQ(Decide(context, w(c.name), c.flags), c.expected)
            << "mode 0x" << std::hex << c.mode << " name " << c.name << " flags 0x" << c.flags;
    }
}

// An access time is added first, yet no row reads the clock, so unload and browser start are
// answered before any time check, even for blocked.org.
TEST_F(DecideTest, UnloadAndBrowserStartAnswerBeforeAnyLookup) {
    context.accessTimes().addAccessTime(1, 20, 0, 21, 0, 127, 0, u"closed");
    runCases(context, {
                          {1, "blocked.org", kRequestUnload, kDecisionUnload},
                          {2, "", kRequestUnload | kSite, kDecisionUnload},
                          {2, "iexplore.exe", kRequestBrowserStart, kDecisionBrowserStart},
                      });
    EXPECT_EQ(clock.reads(), 0u);
}

// Worked row: mode 0x41 with games.org finds category games, whose setting is "0", so the result
// is Block.
TEST_F(DecideTest, ModeBitsWithoutAccessTimes) {
    runCases(context, {
                          // Protection on, black list: names found nowhere are allowed.
                          {0x1, "unknown.org", kSite, kDecisionAllow},
                          {0x1, "unknown.exe", kApp, kDecisionAllow},
                          {0x1, "allowed.org", kSite, kDecisionAllow},
                          {0x1, "game.exe", kApp, kDecisionBlock},
                          {0x1, "blocked.org", kSite, kDecisionAllow},  // the user's rule wins
                          {0x1, "userapp.exe", kApp, kDecisionChallenge},
                          {0x1, "challenge.org", kSite, kDecisionChallenge},
                          // White list: names found nowhere are blocked, categories decide.
                          {0x41, "unknown.org", kSite, kDecisionBlock},
                          {0x41, "unknown.exe", kApp, kDecisionBlock},
                          {0x41, "news.org", kSite, kDecisionAllow},
                          {0x41, "open.org", kSite, kDecisionAllow},
                          {0x41, "allowed.org", kSite, kDecisionAllow},
                          {0x41, "games.org", kSite, kDecisionBlock},
                          {0x41, "game.exe", kApp, kDecisionBlock},  // application rules skip the category
                          {0x41, "editor.exe", kApp, kDecisionAllow},
                          {0x41, "challenge.org", kSite, kDecisionChallenge},
                          // Everything allowed / all blocked, only while 0x1 is clear.
                          {0x4, "game.exe", kApp, kDecisionAllow},
                          {0x4, "adult.org", kSite, kDecisionAllow},
                          {0x4 | 0x40, "unknown.org", kSite, kDecisionAllow},
                          {0x2, "allowed.org", kSite, kDecisionBlock},
                          {0x2, "editor.exe", kApp, kDecisionBlock},
                          {0x2, "unknown.exe", kApp, kDecisionBlock},
                          {0x7, "game.exe", kApp, kDecisionBlock},
                          {0x7, "allowed.org", kSite, kDecisionAllow},
                          {0x7, "unknown.org", kSite, kDecisionAllow},
                          // Unlisted names allowed.
                          {0x80 | 0x40, "unknown.org", kSite, kDecisionAllow},
                          {0x80 | 0x40, "blocked.org", kSite, kDecisionAllow},
                          {0x81, "challenge.org", kSite, kDecisionChallenge},
                          // No bits at all.
                          {0, "unknown.org", kSite, kDecisionAllow},
                          {0, "game.exe", kApp, kDecisionBlock},
                          {0, "", 0, kDecisionAllow},
                      });
}

// At the default maximum age rating, entries rated kAge18Plus are blocked, while lang.org at
// kAge3Plus is allowed with a language check.
TEST_F(DecideTest, ProtectionAndAgeGates) {
    runCases(context, {
                          {0x1, "adult.org", kSite, kDecisionBlock},
                          {0x1, "lang.org", kSite, kDecisionAllowCheckLanguage},
                          {0x1, "adultlang.org", kSite, kDecisionBlock},
                          {0x1, "silent.org", kSite, kDecisionAllow},
                          {0x1, "silentadult.org", kSite, kDecisionBlock},
                          {0x1, "lost-redirect.org", kSite, kDecisionBlock},
                          // Entries' own windows.
                          {0x1, "timed.exe", kApp, kDecisionAllow},  // open, all applications: type and age unread
                          {0x1, "timedclosed.exe", kApp, kDecisionBlock},
                          {0x1, "timedwrong.exe", kApp, kDecisionBlock},  // token without 0x1, then the Block type
                          {0x1, "timedsite.org", kSite, kDecisionAllow},
                          {0x1, "timedtoken.org", kSite, 8},               // the token passes through
                          {0x1, "timedcard.org", kSite, kDecisionBlock},   // a token of 16 names no redirect target
                          {0x1, "timedallow.org", kSite, kDecisionAllow},  // the type decides after the token
                      });
    // Raising the maximum to kAge18Plus lets both adult entries through; adultlang.org keeps its
    // language check.
    context.settings().setNumber(kKeyMaxAgeRating, kAge18Plus);
    runCases(context,
             {{0x1, "adult.org", kSite, kDecisionAllow}, {0x1, "adultlang.org", kSite, kDecisionAllowCheckLanguage}});
}

// Decide writes the target only through the optional fourth argument.
TEST_F(DecideTest, RedirectSetsTheTarget) {
    context.settings().setNumber(kKeyCurrentMode, 0x1);
    wstr target;
    EXPECT_EQ(Decide(context, u"redirect.org", kSite, &target), kDecisionRedirect);
    EXPECT_EQ(target, u"kids.example");
}

// Once any access time exists, the window's token replaces the mode for the decision; only
// unlisted applications still go on to the mode gate.
TEST_F(DecideTest, AccessTimesReplaceTheMode) {
    struct Window {
        int32_t token;
        bool open;
    };
    // Clears every window before adding one, so each block below sees exactly one window; `open`
    // picks the first pair of values, otherwise the second.
    auto withWindow = [&](Window window) {
        context.accessTimes().clear();
        context.accessTimes().addAccessTime(4, window.open ? 8 : 20, 0, window.open ? 17 : 21, 0, 127, window.token,
                                            u"w");
    };

    // With token 5, an unknown site under mode 0x2 and games.org under 0x41 are both allowed,
    // while a card entry is blocked.
    withWindow({5, true});
    runCases(context,
             {
                 {0x2, "unknown.org", kSite, kDecisionAllow},  // currentMode is not consulted by the access gate
                 {0x1, "game.exe", kApp, kDecisionAllow},      // all applications: the rule is not read
                 {0x41, "games.org", kSite, kDecisionAllow},
                 {0x1, "1234", kRequestCardEntry, kDecisionBlock},
             });
    withWindow({8, true});  // only protected websites
    runCases(context, {
                          {0x1, "allowed.org", kSite, kDecisionBlock},
                          {0x1, "game.exe", kApp, kDecisionBlock},
                          {0x1, "unknown.exe", kApp, kDecisionAllow},  // unlisted application goes on to the mode gate
                          {0x41, "unknown.exe", kApp, kDecisionBlock},
                      });
    // Token 1 lets applications through and blocks sites, even allowed.org.
    withWindow({1, true});
    runCases(context, {
                          {0x1, "game.exe", kApp, kDecisionAllow},
                          {0x1, "allowed.org", kSite, kDecisionBlock},
                      });
    // Outside every window, sites, listed applications and card entries are blocked, whatever the
    // mode.
    withWindow({5, false});
    runCases(context, {
                          {0x1, "allowed.org", kSite, kDecisionBlock},
                          {0x4, "unknown.org", kSite, kDecisionBlock},
                          {0x1, "editor.exe", kApp, kDecisionBlock},
                          {0x1, "1234", kRequestCardEntry, kDecisionBlock},
                          // The open case: an unlisted application outside every window is
                          // judged by the mode gate, as inside one.
                          {0x1, "unknown.exe", kApp, kDecisionAllow},
                          {0x41, "unknown.exe", kApp, kDecisionBlock},
                          {0x81, "unknown.exe", kApp, kDecisionAllow},
                      });
    // A window that is open but grants nothing counts as none.
    withWindow({0, true});
    // A token of 0 grants nothing, so even allowed.org is blocked.
    runCases(context, {{0x1, "allowed.org", kSite, kDecisionBlock}});
}

// One writer flips the games category, the mode, the access times and the user entry for
// games.org, while three readers decide on games.org 3000 times each; any result other than Allow
// or Block counts as bad.
TEST_F(DecideTest, ConcurrentChangesAndDecisions) {
    context.settings().setNumber(kKeyCurrentMode, 0x41);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            context.settings().setString(u"games", (i & 1) ? u"1" : u"0");
            context.settings().setNumber(kKeyCurrentMode, (i & 2) ? 0x41 : 0x1);
            // The access times change only under context.lock(), held until the end of the
            // iteration; the settings writes before it run outside the lock.
            std::lock_guard<std::mutex> guard(context.lock());
            if (i & 4)
                context.accessTimes().addAccessTime(i & 7, 8, 0, 17, 0, 127, 5, u"w");
            else
                context.accessTimes().clear();
            // The user entry is re-added on every iteration, so readers may find it replaced
            // between two lookups.
            context.userDatabase().add(u"games.org", new protectedEntry(u"games.org", u"games", u"", 0, 0x41));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                const decisionCode code = Decide(context, u"games.org", kSite);
                if (code != kDecisionAllow && code != kDecisionBlock) ++bad;
                // Readers also read the current access time while the writer clears and adds
                // windows.
                context.accessTimes().current();
            }
        });
    }
    for (auto& r : readers) r.join();
    // stop is set only after every reader has joined, so the writer keeps changing state for the
    // whole run of the readers.
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vel
