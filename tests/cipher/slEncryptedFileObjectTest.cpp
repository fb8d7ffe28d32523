// Encrypted rule files: layout, cipher against openssl, replace-on-commit,
// limits, a missing cipher library and concurrent use from several threads.
#include "foundation/slEncryptedFileObject.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/File.h"
#include "tests/cipher/opensslReference.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace vel::test;

// Reads four bytes at `at` as a little-endian number, building from the highest byte down: bytes
// 06 00 00 00 give 6.
uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The records of a file: the ciphertext of each, in order (no raw fields).
std::vector<std::string> records(const std::string& file) {
    std::vector<std::string> out;
    // Each record is a four-byte little-endian length followed by that many bytes, starting right
    // after the header. The loop stops when fewer than four bytes are left, and substr keeps a
    // cut-off last record short.
    for (size_t at = kCipherHeaderSize; at + 4 <= file.size();) {
        const uint32_t n = le32(file, at);
        out.push_back(file.substr(at + 4, n));
        at += 4 + n;
    }
    return out;
}

// Each test runs inside a ScopedRuntime whose temporary folder holds the data folder, so files
// from one test never reach another.
class EncryptedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dataFolder();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { slEncryptedFileObject::setCipherLibraryForTest(""); }

    // Writes each text as one record into a fresh file; true only if every write and the commit
    // succeed.
    bool writeTexts(const std::string& path, const std::vector<wstr>& texts) {
        slEncryptedFileObject file;
        if (!file.open(path, slEncryptedFileObject::Disposition::createAlways)) return false;
        for (const auto& t : texts)
            if (!file.writeString(t, 260)) return false;
        return file.commit();
    }
    // Reads records until readString fails; damaged then tells a clean end (false) from a record
    // that could not be decrypted (true).
    std::vector<wstr> readTexts(const std::string& path, bool* damaged = nullptr) {
        slEncryptedFileObject file;
        std::vector<wstr> out;
        if (!file.open(path, slEncryptedFileObject::Disposition::openExisting)) return out;
        wstr text;
        while (file.readString(text, 40000)) out.push_back(text);
        if (damaged) *damaged = file.decryptFailed();
        return out;
    }

    ScopedRuntime runtime;
    std::string folder;
};

TEST_F(EncryptedFileTest, DataFolderIsPrivateAndCreated) {
    // dataFolder ends in a slash so file names can be appended directly; the parent is 0755 and
    // the data folder itself 0700.
    EXPECT_EQ(folder, runtime.dir().path() + "/appdata/velmora/tamberly/");
    EXPECT_EQ(platform::fileMode(runtime.dir().path() + "/appdata/velmora").value(), 0755u);
    EXPECT_EQ(platform::fileMode(folder).value(), 0700u);
    // A folder left open by an older install is closed again.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // Calling dataFolder again puts the mode back to 0700.
    EXPECT_EQ(dataFolder(), folder);
    EXPECT_EQ(platform::fileMode(folder).value(), 0700u);
}

// Opening a FIFO for reading would block until a writer appears, so open must refuse it without
// waiting. The symbolic link is refused even though it points at a valid file.
TEST_F(EncryptedFileTest, APlantedFifoOrLinkIsRefusedAtOnce) {
    ASSERT_TRUE(writeTexts(folder + "settings.vel", {u"rule"}));
    ASSERT_EQ(::mkfifo((folder + "protection.vel").c_str(), 0666), 0);
    ASSERT_EQ(::symlink((folder + "settings.vel").c_str(), (folder + "user.vel").c_str()), 0);
    for (const char* name : {"protection.vel", "user.vel"}) {
        SCOPED_TRACE(name);
        slEncryptedFileObject file;
        EXPECT_FALSE(file.open(folder + name, slEncryptedFileObject::Disposition::openExisting));
    }
}

TEST_F(EncryptedFileTest, EmptyFileIsTheHeaderOnly) {
    const std::string path = folder + "settings.vel";
    slEncryptedFileObject file;
    ASSERT_TRUE(file.cipherAvailable());
    ASSERT_TRUE(file.open(path, slEncryptedFileObject::Disposition::createAlways));
    ASSERT_TRUE(file.commit());
    const std::string bytes = readFileBytes(path);
    // With no records the file is the header alone. Bytes 0 to 15 are the vector and 16 to 23 the
    // salt, as the openssl test below reads them, and byte 24 is zero here.
    ASSERT_EQ(bytes.size(), kCipherHeaderSize);
    EXPECT_EQ(bytes[24], '\0');
    // A committed file is readable and writable by its owner only.
    EXPECT_EQ(platform::fileMode(path).value(), 0600u);
}

TEST_F(EncryptedFileTest, FieldsRoundTripInOrder) {
    const std::string path = folder + "user.vel";
    {
        slEncryptedFileObject file;
        ASSERT_TRUE(file.open(path, slEncryptedFileObject::Disposition::createAlways));
        // writeRaw32 stores four plain little-endian bytes at offset 25, with no length or marker.
        // Raw and text fields can be mixed, but they must be read back in the same order.
        EXPECT_TRUE(file.writeRaw32(3));
        EXPECT_TRUE(file.writeString(u"", 260));
        EXPECT_TRUE(file.writeString(u"www.example.com", 260));
        EXPECT_TRUE(file.writeRaw32(0xDEADBEEF));
        EXPECT_TRUE(file.writeString(u"caf\u00e9 \u4e2d", 260));  // no 8-bit form for the last one
        ASSERT_TRUE(file.commit());
    }
    const std::string bytes = readFileBytes(path);
    EXPECT_EQ(le32(bytes, 25), 3u);
    // The first text record's length field follows those four bytes at offset 29.
    EXPECT_EQ(le32(bytes, 29), 6u) << "an empty text is a record of the marker alone";

    slEncryptedFileObject file;
    ASSERT_TRUE(file.open(path, slEncryptedFileObject::Disposition::openExisting));
    uint32_t value = 0;
    wstr text = u"unchanged";
    ASSERT_TRUE(file.readRaw32(value));
    EXPECT_EQ(value, 3u);
    ASSERT_TRUE(file.readString(text, 260));
    EXPECT_EQ(text, u"");
    ASSERT_TRUE(file.readString(text, 260));
    EXPECT_EQ(text, u"www.example.com");
    ASSERT_TRUE(file.readRaw32(value));
    EXPECT_EQ(value, 0xDEADBEEFu);
    ASSERT_TRUE(file.readString(text, 260));
    // Text is stored in an 8-bit form, so é survives while the CJK character comes back as '?'.
    EXPECT_EQ(text, u"caf\u00e9 ?");
    EXPECT_FALSE(file.readString(text, 260));
    EXPECT_FALSE(file.decryptFailed()) << "the end of the file is not damage";
    EXPECT_TRUE(file.atEnd());
}

// Every record is encrypted from the file's own vector, so equal texts in one file give equal
// records. The plaintext of each record is the six-character marker followed by the text, which
// the openssl reference reproduces.
TEST_F(EncryptedFileTest, RecordsMatchOpensslAndRepeatWithinOneFile) {
    const std::string path = folder + "protection.vel";
    ASSERT_TRUE(writeTexts(path, {u"www.example.com", u"", u"www.example.com"}));
    const std::string bytes = readFileBytes(path);
    const std::string iv = bytes.substr(0, 16);
    const std::string salt = bytes.substr(16, 8);
    const auto recs = records(bytes);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(toHex(recs[0]),
              toHex(opensslRecordCipher(runtime.dir().path(), kRulePassPhrase, salt, iv, "{CGAS}www.example.com")));
    EXPECT_EQ(toHex(recs[1]), toHex(opensslRecordCipher(runtime.dir().path(), kRulePassPhrase, salt, iv, "{CGAS}")));
    EXPECT_EQ(recs[0], recs[2]);

    // A second file with the same text gets its own salt and vector.
    ASSERT_TRUE(writeTexts(folder + "other.vel", {u"www.example.com"}));
    const std::string other = readFileBytes(folder + "other.vel");
    // The first 24 bytes, vector and salt, differ between files, and so does the record of the
    // same text.
    EXPECT_NE(other.substr(0, 24), bytes.substr(0, 24));
    EXPECT_NE(records(other)[0], recs[0]);
}

TEST_F(EncryptedFileTest, AlteredCiphertext) {
    const std::string path = folder + "protection.vel";
    ASSERT_TRUE(writeTexts(path, {u"www.example.com"}));
    const std::string good = readFileBytes(path);

    std::string inMarker = good;
    // Offset 25 + 4 + 2 is the third plaintext byte of the first record, inside the marker. A bad
    // marker marks the file damaged and yields no text.
    inMarker[25 + 4 + 2] ^= 0x01;
    writeFileBytes(path, inMarker);
    bool damaged = false;
    EXPECT_TRUE(readTexts(path, &damaged).empty());
    EXPECT_TRUE(damaged);

    // In the last (partial) block a flipped bit flips only the same plaintext
    // bit; earlier, CFB also garbles the following block. Either way the
    // marker holds and the text comes back altered.
    std::string inText = good;
    // Plaintext byte 20 is the final 'm' of the 21-byte plaintext, in the second block (bytes 16
    // to 20); XOR with 'm' ^ 'n' turns it into 'n'.
    inText[25 + 4 + 20] ^= ('m' ^ 'n');
    writeFileBytes(path, inText);
    auto texts = readTexts(path, &damaged);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], u"www.example.con");
    EXPECT_FALSE(damaged);

    inText = good;
    // Byte 6 is the first 'w' of the text, in the first block. That block changes by just this
    // bit, while the block from byte 16 (text index 10 on) decrypts to garbage, so only the first
    // ten characters are compared.
    inText[25 + 4 + 6] ^= ('w' ^ 'v');
    writeFileBytes(path, inText);
    texts = readTexts(path, &damaged);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(0, 10), u"vww.exampl");
    EXPECT_NE(texts[0], u"www.example.com");
    EXPECT_FALSE(damaged);
}

TEST_F(EncryptedFileTest, DamagedFilesFailCleanly) {
    const std::string path = folder + "protection.vel";
    ASSERT_TRUE(writeTexts(path, {u"abc"}));
    const std::string good = readFileBytes(path);
    // Files too short for a header fail to open. A full header with a bad first record opens, and
    // then the first read fails with decryptFailed set. In every case the caller's text stays as
    // it was.
    struct Case {
        const char* what;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"empty file", "", false},
        {"short header", good.substr(0, 20), false},
        {"record length beyond the work buffer", good.substr(0, 25) + std::string("\x00\x80\x00\x00", 4), true},
        {"huge record length", good.substr(0, 25) + std::string("\xff\xff\xff\xff", 4), true},
        {"record cut short", good.substr(0, good.size() - 1), true},
        {"record shorter than the marker", good.substr(0, 25) + std::string("\x02\x00\x00\x00", 4) + good.substr(29, 2),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(path, c.bytes);
        slEncryptedFileObject file;
        EXPECT_EQ(file.open(path, slEncryptedFileObject::Disposition::openExisting), c.opens);
        wstr text = u"kept";
        EXPECT_FALSE(file.readString(text, 260));
        EXPECT_EQ(text, u"kept");
        EXPECT_EQ(file.decryptFailed(), c.opens);
    }
    slEncryptedFileObject file;
    EXPECT_FALSE(file.open(folder + "missing.vel", slEncryptedFileObject::Disposition::openExisting));
}

TEST_F(EncryptedFileTest, RecordAndCapacityLimits) {
    const std::string path = folder + "limits.vel";
    // The test treats kWorkBufferSize - 7 characters as the longest text a record can carry; one
    // character more is refused further down.
    const wstr longest(kWorkBufferSize - 7, u'a');
    ASSERT_TRUE(writeTexts(path, {longest, u"12345"}));
    slEncryptedFileObject reader;
    ASSERT_TRUE(reader.open(path, slEncryptedFileObject::Disposition::openExisting));
    wstr text = u"kept";
    ASSERT_TRUE(reader.readString(text, kWorkBufferSize));
    EXPECT_EQ(text, longest);
    // Five characters need six units with the NUL: a capacity of five refuses
    // without touching the buffer, a capacity of six takes it.
    text = u"kept";
    EXPECT_FALSE(reader.readString(text, 5));
    // A text too long for the given capacity counts as damage.
    EXPECT_TRUE(reader.decryptFailed());
    EXPECT_EQ(text, u"kept");

    // A fresh object reads from the start again, so the first record is skipped before the second
    // is read with capacity 6.
    slEncryptedFileObject again;
    ASSERT_TRUE(again.open(path, slEncryptedFileObject::Disposition::openExisting));
    ASSERT_TRUE(again.readString(text, kWorkBufferSize));
    ASSERT_TRUE(again.readString(text, 6));
    EXPECT_EQ(text, u"12345");

    // One character more would be cut by the work buffer: refused, and the
    // whole save with it.
    ASSERT_TRUE(writeTexts(path, {u"old"}));
    slEncryptedFileObject writer;
    ASSERT_TRUE(writer.open(path, slEncryptedFileObject::Disposition::createAlways));
    // After one refused write, the object refuses further writes and the commit, and the old file
    // stays in place.
    EXPECT_FALSE(writer.writeString(longest + u"a", 260));
    EXPECT_FALSE(writer.writeString(u"after", 260));
    EXPECT_FALSE(writer.commit());
    EXPECT_EQ(readTexts(path), std::vector<wstr>{u"old"});
}

TEST_F(EncryptedFileTest, OldFileSurvivesUntilCommit) {
    const std::string path = folder + "protection.vel";
    ASSERT_TRUE(writeTexts(path, {u"old rule"}));
    {
        slEncryptedFileObject file;
        ASSERT_TRUE(file.open(path, slEncryptedFileObject::Disposition::createAlways));
        ASSERT_TRUE(file.writeString(u"new rule", 260));
        EXPECT_EQ(readTexts(path), std::vector<wstr>{u"old rule"}) << "readers see the old file meanwhile";
    }  // destroyed without commit, as after a failed save
    EXPECT_EQ(readTexts(path), std::vector<wstr>{u"old rule"});
    size_t entries = 0;
    // Counting regular files shows that the temporary file written before commit is removed when a
    // save is abandoned.
    for (const auto& e : std::filesystem::directory_iterator(folder)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    ASSERT_TRUE(writeTexts(path, {u"new rule"}));
    EXPECT_EQ(readTexts(path), std::vector<wstr>{u"new rule"});
    EXPECT_EQ(platform::fileMode(path).value(), 0600u);

    slEncryptedFileObject twice;
    ASSERT_TRUE(twice.open(path, slEncryptedFileObject::Disposition::createAlways));
    EXPECT_TRUE(twice.commit());
    // A second commit fails, and so does any write after a commit.
    EXPECT_FALSE(twice.commit());
    EXPECT_FALSE(twice.writeString(u"late", 260));

    slEncryptedFileObject nowhere;
    // createAlways fails when the folder does not exist.
    EXPECT_FALSE(nowhere.open(folder + "no/such/folder.vel", slEncryptedFileObject::Disposition::createAlways));
}

// With either library name set, cipherAvailable is false and every open, read, write and commit
// fails. The caller's text stays as it was, and the file on disk is not changed.
TEST_F(EncryptedFileTest, WithoutTheCipherLibraryNothingOpens) {
    const std::string path = folder + "protection.vel";
    ASSERT_TRUE(writeTexts(path, {u"rule"}));
    const std::string before = readFileBytes(path);
    for (const char* name : {"velc_absent.dll", "velc_partial.dll"}) {
        SCOPED_TRACE(name);
        slEncryptedFileObject::setCipherLibraryForTest(name);
        slEncryptedFileObject file;
        EXPECT_FALSE(file.cipherAvailable());
        EXPECT_FALSE(file.open(path, slEncryptedFileObject::Disposition::openExisting));
        wstr text = u"kept";
        EXPECT_FALSE(file.readString(text, 260));
        EXPECT_EQ(text, u"kept");
        EXPECT_FALSE(file.open(path, slEncryptedFileObject::Disposition::createAlways));
        EXPECT_FALSE(file.writeString(u"x", 260));
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(readFileBytes(path), before);
    }
}

TEST_F(EncryptedFileTest, ThreadsUseTheirOwnFilesAtOnce) {
    // Each object keeps its own salt and vector although velc holds one set.
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::thread> threads;
    std::vector<char> ok(kThreads, 0);  // one byte per thread: no shared bits
    for (int t = 0; t < kThreads; ++t) {
        // Any failed step returns early, leaving ok[t] at 0 for the check after join.
        threads.emplace_back([&, t] {
            const std::string path = folder + "thread" + std::to_string(t) + ".vel";
            std::vector<wstr> texts;
            for (int i = 0; i < kRecords; ++i)
                texts.push_back(w("thread " + std::to_string(t) + " record " + std::to_string(i)));
            for (int round = 0; round < 3; ++round) {
                slEncryptedFileObject file;
                if (!file.open(path, slEncryptedFileObject::Disposition::createAlways)) return;
                for (const auto& text : texts) {
                    if (!file.writeString(text, 260)) return;
                    std::this_thread::yield();
                }
                if (!file.commit()) return;
                slEncryptedFileObject reader;
                if (!reader.open(path, slEncryptedFileObject::Disposition::openExisting)) return;
                wstr text;
                for (const auto& expected : texts)
                    if (!reader.readString(text, 260) || text != expected) return;
            }
            ok[t] = 1;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

}  // namespace
}  // namespace vel
