/*
 * Tests installing and removing the browser policy inside a temporary root. SetUp points three
 * environment variables at folders under that root, so installBrowserPolicy, removeBrowserPolicy
 * and the path getters all work there. The install test checks the written policy JSON, the
 * desktop entry and the default-application list, then their modes and owner. It also checks that
 * a second install changes nothing and that removing twice succeeds. Another test opens a folder
 * too wide, puts a symlink where the policy folder goes and tries helper paths that would break
 * the entry. The last test calls withDefaultBrowser directly on text, with no files.
 */
#include "service/browserPolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/TempDir.h"

namespace vel {
namespace {

// When the file cannot be opened, nothing is read, so the result is an empty string rather than an
// error.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat reports a symlink as the link itself, not its target. A failed call is recorded as a test
// failure naming the path, and the zero-filled struct is still returned.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class BrowserPolicyTest : public ::testing::Test {
protected:
    // Overwrite is on, so each test sees its own root even if a variable was already set. TearDown
    // clears the variables so later tests don't inherit these paths.
    void SetUp() override {
        ::setenv("VEL_CHROMIUM_POLICY_DIR", (root / "etc/chromium/policies/managed").c_str(), 1);
        ::setenv("VEL_APPLICATIONS_DIR", (root / "usr/share/applications").c_str(), 1);
        ::setenv("VEL_XDG_CONFIG_DIR", (root / "etc/xdg").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VEL_CHROMIUM_POLICY_DIR");
        ::unsetenv("VEL_APPLICATIONS_DIR");
        ::unsetenv("VEL_XDG_CONFIG_DIR");
    }
    // As a member, the folder is built before SetUp runs, so the paths set there already have
    // their root.
    test::TempDir root;
};

TEST_F(BrowserPolicyTest, InstallWritesPolicyEntryAndDefaultsOnlyRootMayChange) {
    ASSERT_TRUE(installBrowserPolicy("/opt/velmora/velBHO").ok());

    const auto policy = nlohmann::json::parse(contents(browserPolicyPath()));
    EXPECT_EQ(policy["IncognitoModeAvailability"], 1);
    EXPECT_EQ(policy["BrowserGuestModeEnabled"], false);
    EXPECT_EQ(policy["BrowserAddPersonEnabled"], false);
    EXPECT_EQ(policy["DeveloperToolsAvailability"], 2);

    const std::string entry = contents(browserHelperDesktopPath());
    // The newline on each side makes the match cover a whole line, so an Exec or MimeType line
    // with anything extra would not pass.
    EXPECT_NE(entry.find("\nExec=/opt/velmora/velBHO %U\n"), std::string::npos);
    EXPECT_NE(entry.find("\nMimeType=text/html;x-scheme-handler/http;x-scheme-handler/https;\n"), std::string::npos);
    EXPECT_EQ(entry.find('@'), std::string::npos);
    // The three web types are expected in this order, http, https and then text/html, with the
    // section header written even though the file did not exist before.
    EXPECT_EQ(contents(mimeAppsPath()),
              "[Default Applications]\nx-scheme-handler/http=velBHO.desktop\nx-scheme-handler/https=velBHO.desktop\n"
              "text/html=velBHO.desktop\n");

    // Masking with 07777 drops the file-type bits, so only the permission, setuid, setgid and
    // sticky bits are compared. Because statOf uses lstat, S_ISREG also rules out a link in place
    // of the file.
    for (const std::string& file : {browserPolicyPath(), browserHelperDesktopPath(), mimeAppsPath()}) {
        SCOPED_TRACE(file);
        const struct stat st = statOf(file);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const struct stat folder = statOf(std::filesystem::path(file).parent_path());
        EXPECT_EQ(folder.st_mode & 07777, 0755u);
    }

    // Installing twice changes nothing; removing takes everything of ours away.
    const std::string once = contents(mimeAppsPath());
    // The second install must leave the list byte for byte the same, so our lines are replaced
    // rather than added again.
    ASSERT_TRUE(installBrowserPolicy("/opt/velmora/velBHO").ok());
    EXPECT_EQ(contents(mimeAppsPath()), once);
    ASSERT_TRUE(removeBrowserPolicy().ok());
    EXPECT_FALSE(std::filesystem::exists(browserPolicyPath()));
    EXPECT_FALSE(std::filesystem::exists(browserHelperDesktopPath()));
    // The section header stays after removal even though no lines are left under it.
    EXPECT_EQ(contents(mimeAppsPath()), "[Default Applications]\n");
    ASSERT_TRUE(removeBrowserPolicy().ok());  // nothing left to remove is no failure
}

// A folder another account could write to is closed; a link planted in its
// place, or a helper path that would break the entry, is refused.
TEST_F(BrowserPolicyTest, UnsafeFoldersAndPathsAreMendedOrRefused) {
    const std::string managed = root / "etc/chromium/policies/managed";
    std::filesystem::create_directories(managed);
    // The folder is made writable by everyone first; the install must bring it back to 0755.
    ASSERT_EQ(::chmod(managed.c_str(), 0777), 0);
    ASSERT_TRUE(installBrowserPolicy("/opt/velmora/velBHO").ok());
    EXPECT_EQ(statOf(managed).st_mode & 07777, 0755u);

    std::filesystem::remove_all(managed);
    std::filesystem::create_directories(root / "elsewhere");
    // The policy folder is swapped for a link to another folder. The install must fail, and
    // writing nothing through the link leaves the target empty.
    std::filesystem::create_directory_symlink(root / "elsewhere", managed);
    EXPECT_FALSE(installBrowserPolicy("/opt/velmora/velBHO").ok());
    EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));

    std::filesystem::remove(managed);
    // Refused: a relative path, a path with a space, one with an embedded newline followed by
    // another Exec line, and one with shell substitution.
    for (const char* bad : {"velBHO", "/opt/vel mora/velBHO", "/opt/velBHO\nExec=/bin/sh", "/opt/$(id)/velBHO"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(installBrowserPolicy(bad).ok());
    }
}

TEST(DefaultBrowserList, KeepsEveryLineThatIsNotOurs) {
    struct Case {
        const char* what;
        const char* before;
        bool set;
        const char* after;
    };
    // With set true, the three web types are pointed at the given entry; with false, only lines
    // naming that entry are dropped. In the second case, "text/html = chromium.desktop" is dropped
    // despite its spaces, while text/html under Added Associations stays. The new lines go at the
    // end of the defaults section, before [Removed Associations]. In the third case, the input has
    // no final newline. The output ends that line, adds a blank line, then a new section. Removing
    // from text without a defaults section leaves it unchanged, with no header added.
    const Case cases[] = {
        {"empty list", "", true,
         "[Default Applications]\nx-scheme-handler/http=velBHO.desktop\nx-scheme-handler/https=velBHO.desktop\n"
         "text/html=velBHO.desktop\n"},
        {"others' defaults and sections stay, a browser's web types go",
         "[Added Associations]\ntext/html=firefox.desktop\n\n[Default Applications]\ntext/html = chromium.desktop\n"
         "image/png=eog.desktop\n[Removed Associations]\nx=y\n",
         true,
         "[Added Associations]\ntext/html=firefox.desktop\n\n[Default Applications]\nimage/png=eog.desktop\n"
         "x-scheme-handler/http=velBHO.desktop\nx-scheme-handler/https=velBHO.desktop\ntext/html=velBHO.desktop\n"
         "[Removed Associations]\nx=y\n"},
        {"no section of defaults yet", "[Added Associations]\nimage/png=eog.desktop", true,
         "[Added Associations]\nimage/png=eog.desktop\n\n[Default Applications]\n"
         "x-scheme-handler/http=velBHO.desktop\nx-scheme-handler/https=velBHO.desktop\ntext/html=velBHO.desktop\n"},
        {"removing takes only ours",
         "[Default Applications]\ntext/html=velBHO.desktop\nx-scheme-handler/http=chromium.desktop\n", false,
         "[Default Applications]\nx-scheme-handler/http=chromium.desktop\n"},
        {"no defaults to remove", "# comment\n", false, "# comment\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(withDefaultBrowser(c.before, "velBHO.desktop", c.set), c.after);
    }
}

}  // namespace
}  // namespace vel
