/*
 * Tests settingBucket, which holds four integer settings (mode, update frequency, activity logging
 * and maximum age rating) and a few fixed string settings. It also holds a server address built
 * from the configured portal and a map for any other string key. save() writes settings.vel in the
 * data folder given to load(): the four integers, then the password, PC id and build date, then
 * the map as key and value lines. The tests cover status text, the build stamp, and damaged, long
 * or absent files. They also check that neither this store nor accessTimesDB writes anything
 * without a data folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "client/rules/accessTimesDB.h"
#include "client/rules/settingBucket.h"
#include "foundation/slEncryptedFileObject.h"
#include "platform/Clock.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

// The portal address as the platform layer reports it, widened; the default server address is
// built on it.
wstr configuredPortal() { return fromUtf8(platform::portalAddress()); }

TEST(SettingBucket, DefaultsAndStatusLines) {
    settingBucket settings;
    // A fresh bucket starts with mode 65, no update frequency, logging on and a maximum rating of
    // 8192, which the status line shows as "12+".
    EXPECT_EQ(settings.currentMode(), 65);
    EXPECT_EQ(settings.updateFrequency(), 0);
    EXPECT_EQ(settings.logActivity(), 1);
    EXPECT_EQ(settings.maxAgeRating(), 8192);
    // The installer address appends the setup file name to whatever the server currently is.
    EXPECT_EQ(settings.server(), configuredPortal() + u"//system//software//");
    EXPECT_EQ(settings.installerAddress(), settings.server() + u"velTMBSetup.exe");
    EXPECT_EQ(settings.statusText(),
              u"Current Protection Status is ON (White List Mode) Maximum Age Rating 12+ Activity Logging Enabled");

    struct Case {
        int32_t mode, age, log;
        const char16_t* text;
    } cases[] = {
        {1, 32768, 1,
         u"Current Protection Status is ON (Black List Mode) Maximum Age Rating 14+ Activity Logging Enabled"},
        {2 | 0x40, 0, 0,
         u"Current Protection Status is All Websites Blocked (White List Mode) Maximum Age Rating  Activity Logging "
         u"Disabled"},
        {0, 1024 | 524288, 5,
         u"Current Protection Status is OFF (Black List Mode) Maximum Age Rating 18+ Activity Logging Enabled"},
        {3, 8193, 0,
         u"Current Protection Status is ON (Black List Mode) Maximum Age Rating 12+ Activity Logging Disabled"},
    };
    // Read from the rows: mode bit 1 gives ON even with bit 2 set, bit 2 alone gives All Websites
    // Blocked, and 0x40 picks the White List wording. A rating of 0 leaves the label empty,
    // 1024|524288 shows 18+, and 8193 shows 12+ here although ageRatingText calls it "Unknown".
    // Any nonzero log value, such as 5, reads Enabled.
    for (const Case& c : cases) {
        // Each row sets all three numbers, so no row depends on the one before it.
        settings.setNumber(kKeyCurrentMode, c.mode);
        settings.setNumber(kKeyMaxAgeRating, c.age);
        settings.setNumber(kKeyLogActivity, c.log);
        EXPECT_EQ(settings.statusText(), c.text);
    }
}

TEST(SettingBucket, KeysAreExactAndOtherStringsGoToTheMap) {
    settingBucket settings;
    // Number keys must match exactly: a differently cased or unknown key changes nothing, and
    // setNumber never adds to the map.
    settings.setNumber(u"CurrentMode", 1);
    settings.setNumber(u"callHomeFrequency", 5);
    EXPECT_EQ(settings.currentMode(), 65);
    EXPECT_EQ(settings.mapSize(), 0u);

    settings.setNumber(kKeyUpdateFrequency, 30);
    EXPECT_EQ(settings.updateFrequency(), 30);

    // Setting an unknown string key twice keeps the later value.
    settings.setString(u"callHomeFrequency", u"60000");
    settings.setString(u"callHomeFrequency", u"120000");
    settings.setString(kKeyPcId, u"pc-1");
    settings.setString(kKeyPassword, u"secret");
    settings.setString(kKeyServer, u"http://example.test/");
    // "PcId" differs in case from the fixed key, so it goes to the map and leaves the PC id field
    // alone.
    settings.setString(u"PcId", u"map");
    EXPECT_EQ(settings.get(u"callHomeFrequency"), u"120000");
    EXPECT_EQ(settings.get(u"PcId"), u"map");
    EXPECT_EQ(settings.get(u"absent"), u"");
    EXPECT_EQ(settings.pcId(), u"pc-1");
    EXPECT_EQ(settings.password(), u"secret");
    EXPECT_EQ(settings.installerAddress(), u"http://example.test/velTMBSetup.exe");

    // clearCategories empties only the map; fixed fields such as the PC id stay.
    settings.clearCategories();
    EXPECT_EQ(settings.get(u"callHomeFrequency"), u"");
    EXPECT_EQ(settings.pcId(), u"pc-1");
}

TEST(SettingBucket, SaveAndLoadTheFileLayout) {
    test::ScopedRuntime runtime;
    const std::string folder = dataFolder();
    ASSERT_FALSE(folder.empty());

    settingBucket fresh;
    EXPECT_FALSE(fresh.load(folder));  // missing file: defaults stay
    EXPECT_EQ(fresh.currentMode(), 65);
    // filePath is set even though the file was absent.
    EXPECT_EQ(fresh.filePath(), folder + "settings.vel");

    fresh.setNumber(kKeyCurrentMode, 0x100041);
    fresh.setNumber(kKeyUpdateFrequency, -7);
    fresh.setNumber(kKeyLogActivity, 0);
    fresh.setNumber(kKeyMaxAgeRating, 524288);
    fresh.setString(kKeyPassword, wstr(300, u'p'));
    fresh.setString(kKeyPcId, u"pc\u00e9");
    fresh.setString(kKeyBuildDate, u"01012001");
    // The server is set, but it is not part of the file; after loading it reads as the portal
    // default again.
    fresh.setString(kKeyServer, u"http://not-stored/");
    fresh.setString(u"callHomeFrequency", u"60000");
    fresh.setString(u"games", u"0");
    ASSERT_TRUE(fresh.save());

    // The four integers lie plain right after the cipher header.
    {
        slEncryptedFileObject file;
        ASSERT_TRUE(file.open(folder + "settings.vel", slEncryptedFileObject::Disposition::openExisting));
        uint32_t mode = 0;
        ASSERT_TRUE(file.readRaw32(mode));
        // 0x100041 was set but 65 is stored, so saving drops the 0x100000 bit.
        EXPECT_EQ(mode, 65u);
    }

    settingBucket loaded;
    // A map key set before loading is gone afterwards, so load replaces the map.
    loaded.setString(u"stale", u"x");
    ASSERT_TRUE(loaded.load(folder));
    EXPECT_EQ(loaded.currentMode(), 65);
    EXPECT_EQ(loaded.updateFrequency(), -7);
    EXPECT_EQ(loaded.logActivity(), 0);
    EXPECT_EQ(loaded.maxAgeRating(), 524288);
    // The 300-unit password comes back cut to 259 units.
    EXPECT_EQ(loaded.password(), wstr(259, u'p'));
    EXPECT_EQ(loaded.pcId(), u"pc\u00e9");
    EXPECT_EQ(loaded.buildDate(), u"01012001");
    EXPECT_EQ(loaded.server(), configuredPortal() + kSoftwareFolderPath);
    EXPECT_EQ(loaded.get(u"callHomeFrequency"), u"60000");
    EXPECT_EQ(loaded.get(u"games"), u"0");
    EXPECT_EQ(loaded.get(u"stale"), u"");
}

TEST(SettingBucket, TheSoftwareFolderFollowsTheConfiguredPortal) {
    ::setenv("VEL_PORTAL_URL", "http://127.0.0.1:8080/", 1);
    settingBucket moved;
    ::unsetenv("VEL_PORTAL_URL");
    EXPECT_EQ(moved.server(), u"http://127.0.0.1:8080//system//software//");
    settingBucket builtIn;
    EXPECT_EQ(builtIn.server(), wstr(u"http://") + fromUtf8(platform::kDefaultPortalHost) + kSoftwareFolderPath);
}

// A settings file from the portal may carry strings longer than the bucket
// keeps; they are cut, and every other setting still loads.
TEST(SettingBucket, LongStringsInTheFileAreCutNotRefused) {
    test::ScopedRuntime runtime;
    const std::string folder = dataFolder();
    ASSERT_FALSE(folder.empty());
    {
        slEncryptedFileObject file;
        ASSERT_TRUE(file.open(folder + "settings.vel", slEncryptedFileObject::Disposition::createAlways));
        // A file written by hand in the bucket's layout: mode 1, frequency 2, logging 0 and rating
        // 1024, then the password, PC id, build date and map text, with the first and third
        // strings longer than the bucket keeps.
        for (uint32_t n : {1u, 2u, 0u, 1024u}) ASSERT_TRUE(file.writeRaw32(n));
        ASSERT_TRUE(file.writeString(wstr(5000, u'p'), 5001));
        ASSERT_TRUE(file.writeString(u"pc-7", 260));
        ASSERT_TRUE(file.writeString(wstr(300, u'b'), 301));
        ASSERT_TRUE(file.writeString(u"games\n0\n", 8192));
        ASSERT_TRUE(file.commit());
    }
    settingBucket settings;
    ASSERT_TRUE(settings.load(folder));
    EXPECT_EQ(settings.currentMode(), 1);
    EXPECT_EQ(settings.maxAgeRating(), 1024);
    // The 5000-unit password and the 300-unit build date are both cut to 259 units.
    EXPECT_EQ(settings.password(), wstr(259, u'p'));
    EXPECT_EQ(settings.pcId(), u"pc-7");
    EXPECT_EQ(settings.buildDate(), wstr(259, u'b'));
    EXPECT_EQ(settings.get(u"games"), u"0");
}

// Without a data folder neither store touches the working folder.
TEST(SettingBucket, NoDataFolderMeansNoFileInTheWorkingFolder) {
    test::TempDir work;
    const auto previous = std::filesystem::current_path();
    // An empty temporary working folder is used, so any file written by a relative path would show
    // up in it.
    std::filesystem::current_path(work.path());
    settingBucket settings;
    // With an empty folder, load fails and save has no path, both here and for accessTimesDB
    // below.
    EXPECT_FALSE(settings.load(""));
    settings.setString(kKeyPcId, u"pc");
    EXPECT_FALSE(settings.save());
    accessTimesDB times{platform::systemClock()};
    EXPECT_FALSE(times.load(""));
    times.addAccessTime(1, 8, 0, 9, 0, 127, 5, u"x");
    EXPECT_FALSE(times.save());
    // The old working folder is restored before the check, so the emptiness check looks at the
    // temporary folder by its full path.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

TEST(SettingBucket, DamagedFileChangesNothing) {
    test::ScopedRuntime runtime;
    const std::string folder = dataFolder();
    settingBucket written;
    written.load(folder);
    written.setString(kKeyPcId, u"pc");
    ASSERT_TRUE(written.save());

    // Cut the file inside its encrypted strings.
    const std::string path = folder + "settings.vel";
    std::error_code ec;
    // The cut leaves the cipher header plus 22 bytes: the 16 bytes of the four integers and 6
    // bytes into the first string.
    std::filesystem::resize_file(path, kCipherHeaderSize + 16 + 6, ec);
    ASSERT_FALSE(ec);
    settingBucket reader;
    reader.setNumber(kKeyCurrentMode, 3);
    // The failed load keeps mode 3 and takes no PC id from the partial read, so nothing read
    // before the failure is applied.
    EXPECT_FALSE(reader.load(folder));
    EXPECT_EQ(reader.currentMode(), 3);
    EXPECT_EQ(reader.pcId(), u"");
}

TEST(SettingBucket, BuildStampClearsUpdateBitsOnce) {
    test::ScopedRuntime runtime;
    const std::string folder = dataFolder();
    settingBucket settings;
    settings.load(folder);
    settings.setNumber(kKeyCurrentMode, 0x900041);
    // applyBuildStamp records the date "28082009" and clears the 0x900000 bits of 0x900041,
    // leaving 0x41; it returns true on this first call.
    ASSERT_TRUE(settings.applyBuildStamp());
    EXPECT_EQ(settings.buildDate(), u"28082009");
    EXPECT_EQ(settings.currentMode(), 0x41);

    settings.addModeBits(kModeUpdateWaiting);
    // Called again, it returns false and leaves the newly added 0x100000 bit in place, so the bits
    // are cleared only on the first call.
    EXPECT_FALSE(settings.applyBuildStamp());
    EXPECT_EQ(settings.currentMode(), 0x100041);

    settingBucket reloaded;
    // The stamp reaches the file without an explicit save: a separate bucket loading the folder
    // sees the date.
    ASSERT_TRUE(reloaded.load(folder));
    EXPECT_EQ(reloaded.buildDate(), u"28082009");
}

}  // namespace
}  // namespace vel
