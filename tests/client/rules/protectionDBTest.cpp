/*
 * Tests protectionDB, a map from keys to owned protectedEntry pointers that can be turned into
 * text, saved to encrypted files, loaded back and described in display texts. The text form
 * alternates a key line and an entry line in parseEntryLine's layout. save() writes to the path
 * fixed by the last load() call, even when that load found no file. A load that fails leaves the
 * current contents untouched. The file tests run only when the cipher helper is available, in the
 * folder dataFolder() gives.
 */
#include "client/rules/protectionDB.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/slEncryptedFileObject.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

// Builds a heap entry with an empty access time; add() takes ownership of it.
protectedEntry* entry(const char16_t* name, int32_t type, int32_t age = 0, const char16_t* category = u"") {
    return new protectedEntry(name, category, u"", age, type);
}

// Copies the database into a comparable list of key and entry pairs in forEach's order; a null
// entry becomes a default protectedEntry so pairs without an entry still compare.
std::vector<std::pair<wstr, protectedEntry>> contents(const protectionDB& db) {
    std::vector<std::pair<wstr, protectedEntry>> out;
    db.forEach([&](const wstr& k, protectedEntry* const& e) { out.emplace_back(k, e ? *e : protectedEntry()); });
    return out;
}

TEST(protectionDB, textFormHoldsKeyAndEntryLines) {
    protectionDB db;
    db.add(u"example.org", entry(u"example.org", kBlock | siteEntry, kAge11Plus, u"news"));
    db.add(u"notepad.exe", entry(u"notepad.exe", kAllow | applicationEntry));
    // The expected text shows kBlock|siteEntry written as 66 and kAllow|applicationEntry as 129,
    // each entry line ending in '^'.
    EXPECT_EQ(db.toText(), u"example.org\nexample.org|news||4096^66^\nnotepad.exe\nnotepad.exe|||0^129^\n");
    protectionDB back;
    // Loading the text form back yields the same pairs in the same order.
    back.loadFromText(db.toText());
    EXPECT_EQ(contents(back), contents(db));
    back.loadFromText(u"solo\n\n");  // an empty value line gives an empty entry
    ASSERT_NE(back.find(u"solo").value, nullptr);
    EXPECT_EQ(*back.find(u"solo").value, protectedEntry());
}

TEST(protectionDB, displayTexts) {
    const struct {
        int32_t type;
        const char16_t* text;
    } types[] = {
        {0x200001, u"Allow but Check Language"}, {1 | siteEntry, u"Allow"}, {0x42, u"Block"},        {4, u"Challenge"},
        {8 | applicationEntry, u"Silent"},       {32, u"Access Time"},      {16 + 0x40, u"Unknown"}, {0, u"Unknown"}};
    // Each protection kind maps to one label; 0x200001 gets its own label apart from plain Allow,
    // while 16+0x40 and 0 match no kind and read "Unknown".
    for (const auto& t : types) EXPECT_EQ(protectionDB::protectionTypeText(t.type), t.text) << t.type;
    const struct {
        int32_t rating;
        const char16_t* text;
    } ratings[] = {{1024, u"3+"},      {2048, u"7+"},   {4096, u"11+"},   {8192, u"12+"},   {16384, u"13+"},
                   {32768, u"14+"},    {65536, u"15+"}, {131072, u"16+"}, {262144, u"17+"}, {524288, u"18+"},
                   {8193, u"Unknown"}, {0, u"Unknown"}, {-1, u"Unknown"}};
    // Only the exact single-bit ratings from 1024 to 524288 have labels; 8193 (8192 plus a stray
    // bit), 0 and -1 read "Unknown".
    for (const auto& r : ratings) EXPECT_EQ(protectionDB::ageRatingText(r.rating), r.text) << r.rating;
}

TEST(protectionDB, removeByMaskDropsOneKindAndKeepsEmptyPairs) {
    protectionDB db;
    db.add(u"site.org", entry(u"site.org", 0x41));
    db.add(u"app.exe", entry(u"app.exe", 0x82));
    db.add(u"none", nullptr);
    // The siteEntry mask removes only the 0x41 entry; the 0x82 entry and the pair with a null
    // entry stay.
    EXPECT_EQ(db.removeByMask(siteEntry), 1u);
    EXPECT_FALSE(db.contains(u"site.org"));
    EXPECT_TRUE(db.contains(u"app.exe"));
    EXPECT_TRUE(db.contains(u"none"));
    // The wider mask then removes the application entry but not the null pair, which has no type
    // to match, so one pair is left.
    EXPECT_EQ(db.removeByMask(kAllProtectionBits), 1u);
    EXPECT_EQ(db.size(), 1u);
}

TEST(protectionDB, addingAKeyTwiceKeepsTheSecondEntry) {
    protectionDB db;
    db.add(u"example.org", entry(u"example.org", kAllow));
    db.add(u"example.org", entry(u"example.org", kBlock));  // the first is freed (ASan checks)
    EXPECT_EQ(db.size(), 1u);
    // The surviving value is the second one added.
    EXPECT_EQ(db.find(u"example.org").value->protectionType, kBlock);
    // Keys are matched exactly, so a differently cased key finds nothing.
    EXPECT_FALSE(db.find(u"Example.org"));  // lookups are made in lower case
}

TEST(protectionDB, writeLogEscapesAndCutsLines) {
    protectionDB db;
    db.add(u"a.org", new protectedEntry(u"a.org", u"<b>&", u"", kAge12Plus, kBlock | siteEntry));
    db.add(u"long", new protectedEntry(wstr(259, u'&'), wstr(259, u'<'), wstr(259, u'>'), 0, kAllow));
    wstr log = u"before|";
    db.writeLog(log);
    // The category's '<', '>' and '&' are written as entities inside a logText span, and the
    // rating and type appear as their display texts.
    const wstr first = u"<div><span class='logText'>a.org = {a.org, &lt;b&gt;&amp;, , 12+, Block}</span></div>";
    ASSERT_EQ(log.substr(0, 7 + first.size()), u"before|" + first);
    const wstr second = log.substr(7 + first.size());
    // The second line, built from 259-unit fields whose characters all expand into entities, is
    // cut to fit kLogLineCapacity - 1 units yet still ends with its closing tags.
    EXPECT_LE(second.size(), kLogLineCapacity - 1);
    EXPECT_EQ(second.substr(second.size() - 13), u"</span></div>");
    // A cut through the middle of "&amp;" would leave a fragment such as "&am" right before the
    // closing '<'; none may appear.
    EXPECT_EQ(second.find(u"&amp;&amp;&am<"), wstr::npos) << "no entity is split";
}

class protectionDBFiles : public ::testing::Test {
protected:
    test::ScopedRuntime runtime;
    std::string folder = dataFolder();

    void SetUp() override {
        ASSERT_FALSE(folder.empty());
        if (!slEncryptedFileObject().cipherAvailable()) GTEST_SKIP() << "velc is not built beside the test";
    }
    // A mix of site and application entries, an empty key, an access time string and a non-ASCII
    // key, so a save must carry every field.
    static void fill(protectionDB& db) {
        db.add(u"example.org", entry(u"example.org", kBlock | siteEntry, kAge11Plus, u"news"));
        db.add(u"kids.example", entry(u"kids.example", kAllow | checkLanguage | siteEntry, kAge3Plus));
        db.add(u"game.exe", new protectedEntry(u"game.exe", u"games", u"7@8@30@17@0@62@5@school$", kAge16Plus,
                                               kAccessTime | applicationEntry));
        db.add(u"", entry(u"", kSilent));
        db.add(u"caf\u00e9.example", entry(u"caf\u00e9.example", kChallenge | siteEntry));
    }
};

TEST_F(protectionDBFiles, savedDatabasesLoadBackAlike) {
    protectionDB db;
    EXPECT_FALSE(db.load(folder, kUserProtectionFile));  // missing: nothing read
    fill(db);
    // Two thousand extra entries make the saved file much larger than the small set, so larger
    // files must round-trip too.
    for (int i = 0; i < 2000; ++i) db.add(w("host" + std::to_string(i) + ".test"), entry(u"h", kBlock));
    ASSERT_TRUE(db.save());
    // The path comes from the earlier load attempt, even though that load found no file.
    EXPECT_EQ(db.filePath(), folder + kUserProtectionFile);

    protectionDB back;
    // "stale" is gone after the successful load, so load replaces the contents instead of merging
    // into them.
    back.add(u"stale", entry(u"stale", kAllow));
    ASSERT_TRUE(back.load(folder, kUserProtectionFile));
    EXPECT_EQ(contents(back), contents(db));
}

TEST_F(protectionDBFiles, anotherProcessReadsWhatThisOneWrote) {
    protectionDB db;
    db.load(folder, kUserProtectionFile);
    fill(db);
    ASSERT_TRUE(db.save());
    const auto expected = contents(db);
    // The child reads the file into a fresh database, compares it, adds one rule and saves; only
    // its exit code reports the result to the parent, and _exit skips the child's copies of static
    // destructors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        protectionDB other;
        bool same = other.load(dataFolder(), kUserProtectionFile) && contents(other) == expected;
        // The reader adds a rule and saves for the parent to read.
        other.add(u"child.example", entry(u"child.example", kBlock | siteEntry));
        same = same && other.save();
        ::_exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    protectionDB back;
    ASSERT_TRUE(back.load(folder, kUserProtectionFile));
    // The parent sees the child's added rule on top of what it saved itself.
    EXPECT_EQ(back.size(), expected.size() + 1);
    EXPECT_TRUE(back.contains(u"child.example"));
}

TEST_F(protectionDBFiles, damagedFilesLeaveTheDatabaseAsItWas) {
    protectionDB db;
    db.load(folder, kPortalProtectionFile);
    fill(db);
    ASSERT_TRUE(db.save());
    const std::string path = folder + kPortalProtectionFile;
    // Each damage starts from a freshly saved file: one removes the last three bytes, and the
    // others XOR one byte with 0x5A at the offsets given in the table.
    const auto size = std::filesystem::file_size(path);
    const struct {
        const char* what;
        uintmax_t cutTo;       // 0: keep the length
        uintmax_t flipOffset;  // 0: no flip
    } damages[] = {{"record cut short", size - 3, 0}, {"marker altered", 0, 25 + 4 + 1}, {"length altered", 0, 25 + 2}};
    for (const auto& d : damages) {
        // Saving again before each case means each damage is applied to an intact file, not to the
        // previous case's damaged one.
        ASSERT_TRUE(db.save());
        if (d.cutTo) std::filesystem::resize_file(path, d.cutTo);
        if (d.flipOffset) {
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(static_cast<std::streamoff>(d.flipOffset));
            char c;
            f.get(c);
            f.seekp(static_cast<std::streamoff>(d.flipOffset));
            f.put(static_cast<char>(c ^ 0x5A));
        }
        protectionDB back;
        // A database that holds only "kept" must still hold exactly that after the failed load, so
        // a damaged file changes nothing.
        back.add(u"kept", entry(u"kept", kAllow));
        EXPECT_FALSE(back.load(folder, kPortalProtectionFile)) << d.what;
        EXPECT_EQ(back.size(), 1u) << d.what;
        EXPECT_TRUE(back.contains(u"kept")) << d.what;
    }
}

TEST_F(protectionDBFiles, noFolderNoFile) {
    protectionDB db;
    EXPECT_FALSE(db.save());  // never loaded: no path to write
    // An empty folder is refused and fixes no path either, so the next save still fails.
    EXPECT_FALSE(db.load("", kUserProtectionFile));
    EXPECT_FALSE(db.save());
}

}  // namespace
}  // namespace vel
