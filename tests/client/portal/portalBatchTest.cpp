// Whole polls against a real portal process: the items of a response are
// applied to the rule stores, saved, announced to the service and the window,
// and acknowledged; a portal that fails in any way loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "client/portal/portalBatch.h"
#include "client/rules/clientContext.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "tests/support/TempDir.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::portalProcess;

// Stands in for the service: records every message id sent to its pipe.
class serviceRecorder : public slPipeServer {
public:
    // stop() is called here, in the derived destructor, while ids_ and lock_ still exist for
    // handleRequest to use.
    ~serviceRecorder() override { stop(); }
    std::vector<wstr> ids() {
        std::lock_guard<std::mutex> guard(lock_);
        return ids_;
    }
    // Waits a little for `count` messages; the sender does not wait for us.
    std::vector<wstr> waitFor(size_t count, int tries = 200) {
        // Polls every 10 ms, by default up to 200 times or about 2 s, and then returns whatever
        // has arrived; with a small count and few tries it also shows that nothing arrives.
        for (int i = 0; i < tries && ids().size() < count; ++i) std::this_thread::sleep_for(10ms);
        return ids();
    }

protected:
    // Only the message id is read and anything sent after it is ignored; requestDone is called
    // whether or not the read succeeded.
    void handleRequest() override {
        wstr id;
        if (readMessageId(stream().file(), id)) {
            std::lock_guard<std::mutex> guard(lock_);
            ids_.push_back(id);
        }
        requestDone();
    }

private:
    std::mutex lock_;
    std::vector<wstr> ids_;
};

// The tests read the public events vector directly after a batch has run, without taking the lock,
// and clear it between cases.
class eventRecorder : public clientEventSink {
public:
    void onClientEvent(uint32_t eventCode, uint32_t requestFlags) override {
        std::lock_guard<std::mutex> guard(lock_);
        events.emplace_back(eventCode, requestFlags);
    }
    std::vector<std::pair<uint32_t, uint32_t>> events;

private:
    std::mutex lock_;
};

class portalBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A 1 ms retry pause keeps connects to the service pipe quick; TearDown sets the pause
        // back to 500 ms.
        pipeConnection::setConnectRetryPauseForTest(1ms);
        folder = dataFolder();
        ASSERT_FALSE(folder.empty());
        // The stores come from the test's data folder; pcId 42 is what kPollRecord and kAckRecord
        // expect.
        context.loadStores(folder);
        context.settings().setString(kKeyPcId, u"42");
        context.setEventSink(&events);
        // The recorder listens under the service pipe name, so every message the batch sends to
        // the service ends up in ids().
        ASSERT_TRUE(service.start(nullptr, msg::kPipeService, msg::kServiceEventSuffix));
    }
    void TearDown() override { pipeConnection::setConnectRetryPauseForTest(500ms); }

    // A rule file with one website rule, as the portal would serve it.
    static void writeProtectionFile(const std::string& dir, const wstr& site) {
        // Loads the portal rule file from dir, or starts one if it is absent, adds one blocked
        // site and saves it; a failed save fails the test at once.
        protectionDB db;
        db.load(dir + "/", kPortalProtectionFile);
        db.add(site, new protectedEntry(site, u"", u"", 0, kBlock | siteEntry));
        ASSERT_TRUE(db.save());
    }
    void addUserRule(const wstr& name, int32_t type) {
        context.userDatabase().add(name, new protectedEntry(name, u"", u"", 0, type));
    }
    std::string file(const char* name) const { return test::fileBytes(folder + name); }
    // Keys come in the order first and next give them, and the expected key lists below are
    // written in that order.
    static std::vector<wstr> keys(protectionDB& db) {
        std::vector<wstr> out;
        for (bool more = db.first(); more; more = db.next()) out.push_back(db.currentKey());
        return out;
    }
    // Keeps the flags and outcome so they can be checked after the batch has been destroyed.
    void run(const portalProcess& portal) {
        portalBatch batch(context, intervals, portal.config());
        batch.run();
        flags = batch.flags();
        outcome = batch.outcome();
    }

    test::ScopedRuntime runtime;
    std::string folder;
    clientContext context;
    portalIntervals intervals;
    eventRecorder events;
    serviceRecorder service;
    batchFlags flags;
    uint32_t outcome = 0;
};

// Every poll is this GET; a response that was read to its end and handled is followed by the POST
// below.
constexpr char kPollRecord[] = "GET /system/client.aspx?action=5&pcId=42&build=28082009";
constexpr char kAckRecord[] = "POST /system/client.aspx action=4&pcId=42";

TEST_F(portalBatchTest, aFullResponseChangesTheStoresFilesServiceAndWindowAsItSays) {
    const char* body = R"(<?xml version="1.0" encoding="utf-8"?>
<items>
  <update type="protection" file="${PORTAL}/files/protection.vel"/>
  <update type="patch" file="${PORTAL}/files/patch.bin"/>
  <site SiteUrl="example.org" ProtectionType="blocked" category="games"/>
  <site SiteUrl="Example.org/path" ProtectionType="allowed"/>
  <app exe="Game.EXE" ProtectionType="accesstime"/>
  <accessTime id="7" startHour="8" startMinute="30" endHour="17" endMinute="0" activeDays="62" protectionToken="5">school</accessTime>
  <setting id="maxAgeRating" value="32768" type="int"/>
  <setting id="logActivity" value="0" type="string"/>
  <setting id="callHomeFrequency" value="60000" type="string"/>
  <setting id="sendHomeFrequency" value="30000"/>
  <command id="ClearAccessTimes"/>
  <command id="install"/>
  <uninstall authorisation="123"/>
  <uninstall authorisation="418263570914682035571920364818"/>
</items>)";
    // The portal answers its single poll with this body and puts its own address in place of
    // ${PORTAL}, as the patch trace below shows.
    portalProcess portal(test::polls({{body, {}}}));
    ASSERT_TRUE(portal.running());
    writeProtectionFile(portal.filesDir(), u"served.example");
    test::writeFileBytes(portal.filesDir() + "/patch.bin", "patch");

    testing::internal::CaptureStdout();
    run(portal);
    const std::string out = testing::internal::GetCapturedStdout();

    // The downloaded rule file is in place and loaded.
    EXPECT_EQ(file(kPortalProtectionFile), test::fileBytes(portal.filesDir() + "/protection.vel"));
    EXPECT_NE(context.protectionDatabase().lookup(u"served.example"), nullptr);
    // The trace is kFileDownloadedTrace followed by the saved path, that is, the folder joined
    // with the file name.
    EXPECT_NE(out.find(std::string(kFileDownloadedTrace) + folder + kPortalProtectionFile + "\n"), std::string::npos);
    // A patch is only traced.
    EXPECT_NE(out.find(portal.address() + "/files/patch.bin\n"), std::string::npos);

    // Two items for one address leave the second; it has no category.
    protectionDB user;
    ASSERT_TRUE(user.load(folder, kUserProtectionFile));
    // Example.org/path is folded into example.org and Game.EXE is stored as game.exe, so five
    // items leave two keys.
    EXPECT_EQ(keys(user), (std::vector<wstr>{u"example.org", u"game.exe"}));
    const protectedEntry* site = *user.lookup(u"example.org");
    EXPECT_EQ(site->protectionType, kAllow | siteEntry);
    EXPECT_EQ(site->category(), u"");
    EXPECT_EQ((*user.lookup(u"game.exe"))->protectionType, kAccessTime | applicationEntry);

    // The access time is saved: the command in another case did nothing.
    accessTimesDB times;
    ASSERT_TRUE(times.load(folder));
    ASSERT_NE(times.lookup(7), nullptr);
    // The text joins id, start hour, start minute, end hour, end minute, days, token and name with
    // @ and ends with $, giving 7@8@30@17@0@62@5@school$.
    EXPECT_EQ(accessTimeText(**times.lookup(7)), u"7@8@30@17@0@62@5@school$");

    // Settings: typed by "int", kept as strings otherwise; saved; intervals handed on.
    settingBucket saved;
    ASSERT_TRUE(saved.load(folder));
    // logActivity is stored as the string "0" while logActivity() reads 1, so a string-typed item
    // does not reach the typed value.
    EXPECT_EQ(saved.maxAgeRating(), 32768);
    EXPECT_EQ(saved.logActivity(), 1);
    EXPECT_EQ(saved.get(u"logActivity"), u"0");
    // sendHomeFrequency has no type and still sets the upload interval; both values are taken as
    // milliseconds.
    EXPECT_EQ(intervals.poll(), 60000ms);
    EXPECT_EQ(intervals.upload(), 30000ms);
    // The update-waiting mode is set in the live settings but is absent from the saved ones.
    EXPECT_TRUE(context.settings().currentMode() & kModeUpdateWaiting);
    EXPECT_FALSE(saved.currentMode() & kModeUpdateWaiting);

    // The two uninstall items leave the outcome at kUninstallPermitted.
    EXPECT_EQ(outcome, kUninstallPermitted);
    // One kRulesChanged for the whole response, however many items changed rules.
    EXPECT_EQ(service.waitFor(1), std::vector<wstr>{msg::kRulesChanged});
    EXPECT_EQ(events.events, (std::vector<std::pair<uint32_t, uint32_t>>{{event::kStatusChanged, 512}}));
    // In order: the poll, one file fetch and the acknowledgment; the patch file is never fetched.
    const std::vector<std::string> expected{kPollRecord, "GET /files/protection.vel 200", kAckRecord};
    EXPECT_EQ(portal.records(), expected);
}

TEST_F(portalBatchTest, commandsClearTheirStoreAndAreSaved) {
    // Each case gives the user keys, the number of access times and the number of category
    // settings that must remain, and whether kRulesChanged reaches the service.
    struct {
        const char* command;
        std::vector<wstr> userKeys;
        size_t accessTimes;
        size_t categories;
        bool rulesChanged;
    } const cases[] = {
        {"clearUserProtectedSites", {u"game.exe"}, 1, 1, true},
        {"clearUserProtectedApps", {u"example.org"}, 1, 1, true},
        {"clearAccessTimes", {u"example.org", u"game.exe"}, 0, 1, false},
        {"clearCategories", {u"example.org", u"game.exe"}, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        {
            std::lock_guard<std::mutex> guard(context.lock());
            context.userDatabase().clear();
            addUserRule(u"example.org", kBlock | siteEntry);
            addUserRule(u"game.exe", kBlock | applicationEntry);
            ASSERT_TRUE(context.userDatabase().save());
            context.accessTimes().clear();
            context.accessTimes().addAccessTime(3, 8, 0, 9, 0, 127, 5, u"morning");
            ASSERT_TRUE(context.accessTimes().save());
        }
        context.settings().setString(u"games", u"2");
        ASSERT_TRUE(context.settings().save());
        events.events.clear();
        // The service's count grows across cases, so each expectation is measured from this value.
        const size_t messagesBefore = service.ids().size();

        portalProcess portal(test::polls({{std::string("<items><command id=\"") + c.command + "\"/></items>", {}}}));
        run(portal);

        protectionDB user;
        ASSERT_TRUE(user.load(folder, kUserProtectionFile));
        EXPECT_EQ(keys(user), c.userKeys);
        accessTimesDB times;
        ASSERT_TRUE(times.load(folder));
        EXPECT_EQ(times.size(), c.accessTimes);
        settingBucket settings;
        ASSERT_TRUE(settings.load(folder));
        EXPECT_EQ(settings.mapSize(), c.categories);
        // The bool adds one message only for the commands that clear user rules.
        EXPECT_EQ(service.waitFor(messagesBefore + c.rulesChanged).size(), messagesBefore + c.rulesChanged);
        // Every command sends one status event with flags 0, whereas the full response above sent
        // 512.
        EXPECT_EQ(events.events, (std::vector<std::pair<uint32_t, uint32_t>>{{event::kStatusChanged, 0}}));
        EXPECT_EQ(portal.records().back(), kAckRecord);
    }
}

TEST_F(portalBatchTest, aFailingPortalLosesNothing) {
    // Padding spreads the body over several pieces for the slow cases.
    const std::string items = "<items>" + std::string(10000, ' ') +
                              R"(<site SiteUrl="a.example"/><site SiteUrl="b.example"/>)"
                              R"(<update type="protection" file="${PORTAL}/files/protection.vel"/>)";
    // The body is cut inside the third site's address; --cut-at at cutBody's length ends the
    // response there, so that site never completes.
    const std::string cutBody = items + R"(<site SiteUrl="c.exa)";
    struct {
        const char* what;
        test::scriptedPoll poll;
        bool down;
        std::vector<wstr> userKeys;  // after the poll
        bool protectionReplaced;
    } const cases[] = {
        {"portal down", {items + "</items>", {}}, true, {u"keep.example"}, false},
        {"slow beyond the stall limit", {items + "</items>", {"--delay-ms", "2500"}}, false, {u"keep.example"}, false},
        {"HTTP error", {items + "</items>", {"--status", "503"}}, false, {u"keep.example"}, false},
        {"cut in the middle of an item",
         {cutBody + "mple\"/></items>", {"--cut-at", std::to_string(cutBody.size())}},
         false,
         {u"a.example", u"b.example", u"keep.example"},
         true},
        {"slow but steady",
         {items + "</items>", {"--piece-gap-ms", "300"}},
         false,
         {u"a.example", u"b.example", u"keep.example"},
         true},
    };
    // folder ends in a separator, which writeProtectionFile adds itself, so the last character is
    // dropped.
    writeProtectionFile(folder.substr(0, folder.size() - 1), u"old.example");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(context.lock());
            context.userDatabase().clear();
            addUserRule(u"keep.example", kBlock | siteEntry);
            ASSERT_TRUE(context.userDatabase().save());
        }
        // Written again in each case because a case before may have replaced the file.
        writeProtectionFile(folder.substr(0, folder.size() - 1), u"old.example");
        const std::string oldProtection = file(kPortalProtectionFile);
        events.events.clear();
        const size_t messagesBefore = service.ids().size();

        portalProcess portal(test::polls({c.poll}));
        writeProtectionFile(portal.filesDir(), u"new.example");
        portalConfig config = portal.config();
        // With the poll pointed at a closed port, the portal process never sees a request.
        if (c.down) config.pollAddress = "http://127.0.0.1:" + std::to_string(test::closedPort());
        testing::internal::CaptureStdout();
        portalBatch batch(context, intervals, config);
        batch.run();
        // The output is only captured to keep download traces out of the test log.
        testing::internal::GetCapturedStdout();

        protectionDB user;
        ASSERT_TRUE(user.load(folder, kUserProtectionFile));
        EXPECT_EQ(keys(user), c.userKeys);
        // The file changes only in the cases whose response reached the protection update item.
        EXPECT_EQ(file(kPortalProtectionFile) != oldProtection, c.protectionReplaced);
        // A case that applied its items holds more than keep.example; only those send one
        // kRulesChanged and one event.
        const bool handled = c.userKeys.size() > 1;
        EXPECT_EQ(service.waitFor(messagesBefore + handled).size(), messagesBefore + handled);
        EXPECT_EQ(events.events.size(), handled ? 1u : 0u);
        // Only a response read to its end is acknowledged.
        const bool acknowledged = !portal.records().empty() && portal.records().back() == kAckRecord;
        // The 300 ms gaps between pieces stay under the stall limit that the 2500 ms delay goes
        // beyond, so only this case reads to the end.
        EXPECT_EQ(acknowledged, std::string(c.what) == "slow but steady");
    }
}

TEST_F(portalBatchTest, anUpdateThatFailsToArriveOrToLoadChangesNoFile) {
    writeProtectionFile(folder.substr(0, folder.size() - 1), u"old.example");
    // Reloaded so the context holds old.example before the batch runs.
    context.loadStores(folder);
    const std::string oldProtection = file(kPortalProtectionFile);
    // Five updates, none of which may change a file: a missing file, junk bytes offered as
    // protection and as settings, the type "rules", and a file: address.
    const std::string body = R"(<items>)"
                             R"(<update type="protection" file="${PORTAL}/files/missing.vel"/>)"
                             R"(<update type="protection" file="${PORTAL}/files/damaged.vel"/>)"
                             R"(<update type="settings" file="${PORTAL}/files/damaged.vel"/>)"
                             R"(<update type="rules" file="${PORTAL}/files/protection.vel"/>)"
                             R"(<update type="protection" file="file:///etc/hostname"/>)"
                             R"(</items>)";
    portalProcess portal(test::polls({{body, {}}}));
    test::writeFileBytes(portal.filesDir() + "/damaged.vel", std::string(4000, 'x'));
    writeProtectionFile(portal.filesDir(), u"new.example");
    testing::internal::CaptureStdout();
    run(portal);
    // Nothing was downloaded and saved, so no trace is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(file(kPortalProtectionFile), oldProtection);
    // No settings file was written, so there are no bytes to read.
    EXPECT_EQ(file(kSettingsFileName), "");
    EXPECT_NE(context.protectionDatabase().lookup(u"old.example"), nullptr);
    // With neither flag set, no kRulesChanged and no acknowledgment follow.
    EXPECT_FALSE(flags.updateApplied);
    EXPECT_FALSE(flags.itemHandled);
    // 30 tries, about 300 ms, to see that no message arrives.
    EXPECT_TRUE(service.waitFor(1, 30).empty());
    EXPECT_NE(portal.records().back(), kAckRecord);
}

}  // namespace
}  // namespace vel
