// Activity upload, version texts from the package database, and the
// software update download.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "client/portal/activityList.h"
#include "client/portal/softwareUpdate.h"
#include "client/rules/protectedEntry.h"
#include "client/rules/settingBucket.h"
#include "platform/PackageInfo.h"
#include "tests/support/TempDir.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using test::portalProcess;

// The fields carry pcId "42" and mode "0" for sites and "4" for applications, which reappear as
// pcId=42 and mode=0 or mode=4 in the expected POST bodies.
urlActivity siteRecord(const wstr& name) { return {siteEntry, u"42", u"", name, u"0", 0}; }
urlActivity appRecord(const wstr& name, const wstr& path) { return {applicationEntry, u"42", path, name, u"4", 0}; }

// Only /usr/bin/game gets a description and publisher; for any other path both are empty, and the
// tool's POST has no description or publisher fields at all.
versionInfo fakeVersion(wstr_view path) {
    if (path == u"/usr/bin/game") return {u"A game", u"Games & Co"};
    return {};
}

TEST(activityUpload, sentRecordsLeaveTheListInOrder) {
    portalProcess portal;
    activityList list(fakeVersion);
    list.add(siteRecord(u"example.org"));
    list.add(appRecord(u"game", u"/usr/bin/game"));
    list.add(appRecord(u"tool", u"/opt/tool"));
    // The count is the number of records sent; each sent record is removed from the list.
    EXPECT_EQ(list.uploadActivities(portal.config()), 3u);
    EXPECT_EQ(list.size(), 0u);
    // Values are form-encoded: "A game" becomes A+game and "Games & Co" becomes Games+%26+Co.
    const std::vector<std::string> expected{
        "POST /system/client.aspx action=3&pcId=42&url=example.org&mode=0",
        "POST /system/client.aspx action=2&pcId=42&exeName=game&description=A+game&publisher=Games+%26+Co&mode=4",
        "POST /system/client.aspx action=2&pcId=42&exeName=tool&mode=4",
    };
    EXPECT_EQ(portal.records(), expected);
    // With nothing queued the pass sends nothing, and the portal still holds only the three
    // earlier records.
    EXPECT_EQ(list.uploadActivities(portal.config()), 0u);
    EXPECT_EQ(portal.records().size(), 3u);
}

TEST(activityUpload, recordsThatWereNotReportedStayQueued) {
    portalProcess portal;
    const std::vector<urlActivity> records{siteRecord(u"a.example"), appRecord(u"game", u"/usr/bin/game"),
                                           siteRecord(u"b.example")};
    // In each case only the report address fails, either on a port with no listener or on a path
    // the portal turns down, so all three records are meant to stay queued.
    struct {
        const char* what;
        std::string reportAddress;
        int expectedPosts;
    } const cases[] = {
        {"portal down: the pass ends at the first record", "http://127.0.0.1:" + std::to_string(test::closedPort()), 0},
        {"portal refuses every report", portal.address() + "/refused", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        activityList list(fakeVersion);
        for (const auto& r : records) list.add(r);
        portalConfig config = portal.config();
        config.reportAddress = c.reportAddress;
        EXPECT_EQ(list.uploadActivities(config), 0u);
        // Equal to the records as added: nothing was dropped and the order is unchanged.
        EXPECT_EQ(list.pending(), records);
        // The next pass against a working portal sends them all.
        EXPECT_EQ(list.uploadActivities(portal.config()), 3u);
        EXPECT_EQ(list.size(), 0u);
    }
}

TEST(activityUpload, addingNeverWaitsForAPassInProgress) {
    // A portal that accepts the connection and never answers holds the pass.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zero port in addr lets the system pick a free loopback port; getsockname then reads it
    // back. listen lets the kernel complete connections that are never accepted.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    // The silent portal is used for both polling and reporting, so the pass connects and then
    // waits for an answer that never comes.
    portalConfig silent = portalConfig::forAddress("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    // The pass has to give up after this stall limit for the join below to finish.
    silent.stallTimeout = 1s;
    activityList list(fakeVersion);
    list.add(siteRecord(u"a.example"));
    std::atomic<bool> passDone{false};
    std::thread pass([&] {
        list.uploadActivities(silent);
        passDone = true;
    });
    // The pause gives the pass thread time to connect and start waiting before the second add.
    std::this_thread::sleep_for(200ms);
    list.add(siteRecord(u"b.example"));
    // Checked right after the add returned, while the silent portal still holds the pass.
    EXPECT_FALSE(passDone) << "the add waited for the pass";
    pass.join();
    ::close(listener);

    portalProcess portal;
    // The record from the stalled pass stayed queued and the one added during it was put behind
    // it, so both go out in order.
    EXPECT_EQ(list.uploadActivities(portal.config()), 2u);
    EXPECT_EQ(portal.records().at(0), "POST /system/client.aspx action=3&pcId=42&url=a.example&mode=0");
    EXPECT_EQ(portal.records().at(1), "POST /system/client.aspx action=3&pcId=42&url=b.example&mode=0");
}

TEST(packageInfo, theOwningPackageGivesSummaryAndMaintainer) {
    test::TempDir db;
    std::filesystem::create_directories(db / "info");
    // The list files give each package's paths one per line: game owns /usr/games/game, and
    // libtool:amd64 owns /bin/tool and /usr/games/gamer, which begins with /usr/games/gam.
    test::writeFileBytes(db / "info/game.list", "/.\n/usr\n/usr/games/game\n/usr/share/doc/game\n");
    test::writeFileBytes(db / "info/libtool:amd64.list", "/bin/tool\n/usr/games/gamer\n");
    // Two libtool stanzas differ only by architecture, and the :amd64 list selects the amd64 one.
    // Only the first Description line, "A small game", is the summary. The gone package does not
    // have the installed status.
    test::writeFileBytes(db / "status",
                         "Package: game\nStatus: install ok installed\nMaintainer: Games Team <g@example.org>\n"
                         "Architecture: all\nDescription: A small game\n more text\n\n"
                         "Package: libtool\nStatus: install ok installed\nArchitecture: i386\n"
                         "Maintainer: Wrong Arch <w@example.org>\nDescription: i386 one\n\n"
                         "Package: libtool\nStatus: install ok installed\nArchitecture: amd64\n"
                         "Maintainer: Tool Team <t@example.org>\nDescription: The tool\n\n"
                         "Package: gone\nStatus: deinstall ok config-files\nDescription: removed\n");
    struct {
        const char* path;
        const char* package;
        const char* summary;
        const char* maintainer;
    } const cases[] = {
        {"/usr/games/game", "game", "A small game", "Games Team <g@example.org>"},
        {"/usr/bin/tool", "libtool", "The tool", "Tool Team <t@example.org>"},  // merged /usr
        {"/usr/games/gam", nullptr, nullptr, nullptr},                          // whole lines only
        {"/usr/games/other", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto info = platform::packageOwning(c.path, db.path());
        // has_value must match whether a package is expected; a case with no owner stops here
        // before any field is read.
        ASSERT_EQ(info.has_value(), c.package != nullptr);
        if (!info) continue;
        EXPECT_EQ(info->package, c.package);
        EXPECT_EQ(info->summary, c.summary);
        EXPECT_EQ(info->maintainer, c.maintainer);
    }
    // A database folder that does not exist gives no owner rather than a failure.
    EXPECT_FALSE(platform::packageOwning("/usr/games/game", db / "missing").has_value());

    ::setenv("VEL_DPKG_DIR", db.path().c_str(), 1);
    // readVersionInfo finds the database through VEL_DPKG_DIR; the package summary becomes the
    // description and the maintainer the publisher.
    const versionInfo version = readVersionInfo(u"/usr/games/game");
    ::unsetenv("VEL_DPKG_DIR");
    EXPECT_EQ(version.description, u"A small game");
    EXPECT_EQ(version.publisher, u"Games Team <g@example.org>");
}

TEST(softwareUpdate, theInstallerIsFetchedIntoTheTemporaryFolderAndStarted) {
    test::TempDir temp;
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    portalProcess portal;
    // The installer is a shell script that writes its working folder to the marker, which shows
    // both that it was started and where it ran.
    const std::string marker = temp / "started";
    test::writeFileBytes(portal.filesDir() + "/velTMBSetup.exe", "#!/bin/sh\npwd > '" + marker + "'\n");
    settingBucket settings;
    // The server setting is the address of the files folder, where the portal serves
    // velTMBSetup.exe.
    settings.setString(kKeyServer, widen(portal.address() + "/files/"));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(downloadSoftwareUpdate(settings, portal.config()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "file downloaded : " + temp.path() + "/velTMBSetup.exe\n");
    // The installer runs on its own, so the test polls up to 300 times every 10 ms, about 3 s, for
    // the marker to appear.
    for (int i = 0; i < 300 && test::fileBytes(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(test::fileBytes(marker), temp.path() + "\n");

    // A failed download starts nothing and leaves no earlier installer behind.
    settings.setString(kKeyServer, widen(portal.address() + "/files/none/"));
    bool launched = false;
    // The launcher passed here only records a call; a server folder without the installer makes
    // the download fail, so the launcher must not run.
    EXPECT_FALSE(downloadSoftwareUpdate(settings, portal.config(), [&](const std::string&, const std::string&) {
        launched = true;
        return true;
    }));
    EXPECT_FALSE(launched);
    EXPECT_FALSE(std::filesystem::exists(temp / "velTMBSetup.exe"));
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace vel
