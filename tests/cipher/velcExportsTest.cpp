// The velc library through its exports, bound by name as the client and the
// service bind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/File.h"
#include "platform/SharedLibrary.h"
#include "tests/cipher/opensslReference.h"
#include "tests/support/TempDir.h"

namespace {

using namespace vel::test;

// Holds the library handle and one pointer per export. Each pointer stays null when the library
// does not load or lacks that name, and SetUp checks for those nulls.
struct Velc {
    platform::SharedLibrary library;
    int (*encrypt)(const char*, char*, int) = nullptr;
    int (*decrypt)(const char*, int, char*, int) = nullptr;
    int (*loadCipherValues)(const char*, int) = nullptr;
    int (*saveCipherValues)(int) = nullptr;
    void (*setCipherValues)(const char*, const unsigned char*, const unsigned char*) = nullptr;
    unsigned char* (*getSalt)(unsigned char*, int) = nullptr;
    unsigned char* (*getIV)(unsigned char*, int) = nullptr;
    void (*setNewAndDelete)(void* (*)(size_t), void (*)(void*)) = nullptr;

    // When loading fails the constructor returns at once with every pointer null. Otherwise the
    // handle is kept in the member so that it lives as long as the looked-up functions.
    Velc() {
        auto loaded = platform::SharedLibrary::load("velc.dll");
        if (!loaded) return;
        library = loaded.release();
        encrypt = library.function<decltype(encrypt)>("encrypt");
        decrypt = library.function<decltype(decrypt)>("decrypt");
        loadCipherValues = library.function<decltype(loadCipherValues)>("loadCipherValues");
        saveCipherValues = library.function<decltype(saveCipherValues)>("saveCipherValues");
        setCipherValues = library.function<decltype(setCipherValues)>("setCipherValues");
        getSalt = library.function<decltype(getSalt)>("getSalt");
        getIV = library.function<decltype(getIV)>("getIV");
        // This export is looked up under a name that differs from its member's name.
        setNewAndDelete = library.function<decltype(setNewAndDelete)>("SetNewAndDeleteFromCryptoPP");
    }
};

// The fixed salt and vector make the ciphertext repeatable, so it can be compared byte for byte
// with the OpenSSL reference. The salt is 8 bytes and the vector 16, the most that getSalt and
// getIV copy.
const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const unsigned char kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Wraps raw bytes in a std::string so that zero bytes survive and gtest can compare and print
// them.
std::string bytes(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class VelcTest : public ::testing::Test {
protected:
    // A failed assertion here ends the test before its body runs, so no test calls a null export.
    void SetUp() override {
        ASSERT_TRUE(velc.encrypt && velc.decrypt && velc.loadCipherValues && velc.saveCipherValues &&
                    velc.setCipherValues && velc.getSalt && velc.getIV && velc.setNewAndDelete)
            << "libvelc.so beside the test, with every export";
    }
    // Gives 16 spare bytes filled with 0x55, then trims to the length encrypt reports. That length
    // equals the plaintext length (8 for "abcdefgh"), and it is 0 for empty input.
    std::string encrypt(const std::string& plain) {
        std::string out(plain.size() + 16, '\x55');
        const int n = velc.encrypt(plain.c_str(), out.data(), static_cast<int>(out.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    }
    Velc velc;
    TempDir dir;
};

// Runs nm over the library's dynamic symbols and requires exactly the eight names, so an extra
// export or a missing one fails. Lines that do not split into address, type and name are skipped.
TEST_F(VelcTest, ExportsExactlyTheEightEntryPoints) {
    FILE* nm = ::popen(("nm -D --defined-only '" + platform::programDirectory() + "libvelc.so'").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    ::pclose(nm);
    const std::set<std::string> expected = {
        "encrypt", "decrypt", "loadCipherValues",           "saveCipherValues", "setCipherValues",
        "getSalt", "getIV",   "SetNewAndDeleteFromCryptoPP"};
    EXPECT_EQ(names, expected);
}

// Each case must give the same hex as the OpenSSL reference under the fixed salt and vector. The
// empty pass phrase and the 300-byte one cover the edges.
TEST_F(VelcTest, MatchesOpensslForGivenSaltAndVector) {
    struct Case {
        std::string passPhrase;
        std::string plaintext;
    } cases[] = {
        {"3F7A52C1-9E04-4B6D", "{CGAS}"},
        {"3F7A52C1-9E04-4B6D", "{CGAS}www.example.com|2|some longer text crossing several blocks"},
        {"", "x"},
        // Longer than the 247 bytes a fixed work buffer would hold: hashed whole.
        {std::string(300, 'p'), "{CGAS}long pass phrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passPhrase.size());
        velc.setCipherValues(c.passPhrase.c_str(), kSalt, kIv);
        const std::string expected =
            opensslRecordCipher(dir.path(), c.passPhrase, bytes(kSalt, 8), bytes(kIv, 16), c.plaintext);
        // The reference must be as long as the plaintext; any other length means openssl gave no
        // usable answer, and comparing would mean nothing.
        ASSERT_EQ(expected.size(), c.plaintext.size()) << "openssl did not answer";
        EXPECT_EQ(toHex(encrypt(c.plaintext)), toHex(expected));
    }
}

TEST_F(VelcTest, EncryptEdgeCases) {
    velc.setCipherValues("pass", kSalt, kIv);
    char out[8] = "keepme";
    // An empty plaintext returns 0 and leaves the output untouched; a null output also returns 0.
    EXPECT_EQ(velc.encrypt("", out, sizeof out), 0);
    EXPECT_STREQ(out, "keepme");
    EXPECT_EQ(velc.encrypt("abc", nullptr, 100), 0);

    // Every call starts from the vector: the same text gives the same bytes.
    EXPECT_EQ(encrypt("same text"), encrypt("same text"));
    // The capacity limits the copy, the result still tells the full length.
    char small[4] = {'z', 'z', 'z', 'z'};
    // With a capacity of 2, only two bytes are written, so small[2] keeps its 'z'. The return is
    // still 8, the full length.
    EXPECT_EQ(velc.encrypt("abcdefgh", small, 2), 8);
    EXPECT_EQ(small[2], 'z');
    EXPECT_EQ(bytes(reinterpret_cast<unsigned char*>(small), 2), encrypt("abcdefgh").substr(0, 2));
}

TEST_F(VelcTest, DecryptRoundTripsAndNeverWritesPastCapacity) {
    velc.setCipherValues("pass", kSalt, kIv);
    const std::string cipher = encrypt("hello world");
    char out[64];
    // decrypt returns 1 on success and writes zero-terminated text.
    ASSERT_EQ(velc.decrypt(cipher.data(), static_cast<int>(cipher.size()), out, sizeof out), 1);
    EXPECT_STREQ(out, "hello world");

    char tight[7];
    std::memset(tight, '#', sizeof tight);
    // A capacity of 6 holds five characters plus the terminator, so "hello" arrives. tight[6] lies
    // beyond the capacity and keeps its '#'.
    ASSERT_EQ(velc.decrypt(cipher.data(), static_cast<int>(cipher.size()), tight, 6), 1);
    EXPECT_STREQ(tight, "hello");
    EXPECT_EQ(tight[6], '#');

    // A zero byte inside the plaintext ends the delivered text.
    std::string encrypted(5, '\0');
    std::memcpy(encrypted.data(), encrypt("abXcd").data(), 5);
    // XORing with 'X' makes the decrypted 'X' a zero byte, so the delivered text stops at "ab".
    encrypted[2] ^= 'X';  // CFB: flipping a ciphertext bit flips the same plaintext bit
    ASSERT_EQ(velc.decrypt(encrypted.data(), 5, out, sizeof out), 1);
    EXPECT_STREQ(out, "ab");

    // A null output with zero capacity still reports 1. A negative length or a null input returns
    // 0.
    EXPECT_EQ(velc.decrypt(cipher.data(), static_cast<int>(cipher.size()), nullptr, 0), 1);
    EXPECT_EQ(velc.decrypt(cipher.data(), -1, out, sizeof out), 0);
    EXPECT_EQ(velc.decrypt(nullptr, 4, out, sizeof out), 0);
}

TEST_F(VelcTest, HeaderSavesAndLoadsThroughDescriptors) {
    velc.setCipherValues("pass", kSalt, kIv);
    const std::string reference = encrypt("record");
    {
        auto file = platform::createTemporaryBeside(dir / "header", 0600);
        ASSERT_TRUE(file.ok());
        // The saved header is the 16-byte vector, then the 8-byte salt, then one zero byte: 25
        // bytes in all.
        ASSERT_EQ(velc.saveCipherValues(file.value().fd.get()), 1);
        const std::string saved = readFileBytes(file.value().path);
        EXPECT_EQ(saved, bytes(kIv, 16) + bytes(kSalt, 8) + std::string(1, '\0'));

        // Null salt and vector bring in fresh values, so "record" encrypts differently. Loading
        // the saved header with the same pass phrase restores the first ciphertext.
        velc.setCipherValues("pass", nullptr, nullptr);
        EXPECT_NE(encrypt("record"), reference);
        auto in = platform::openFileForReading(file.value().path);
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(velc.loadCipherValues("pass", in.value().get()), 1);
        EXPECT_EQ(encrypt("record"), reference);
    }
    // A short header is reported; the missing bytes read as zero.
    writeFileBytes(dir / "short", std::string(10, '\x11'));
    auto in = platform::openFileForReading(dir / "short");
    ASSERT_TRUE(in.ok());
    // The 10-byte file fills only the first 10 bytes of the vector. The load returns 0, and the
    // other 6 bytes read back as zero.
    EXPECT_EQ(velc.loadCipherValues("pass", in.value().get()), 0);
    unsigned char iv[16];
    velc.getIV(iv, 16);
    EXPECT_EQ(bytes(iv, 16), std::string(10, '\x11') + std::string(6, '\0'));
    // Negative descriptors give 0 for both saving and loading.
    EXPECT_EQ(velc.saveCipherValues(-1), 0);
    EXPECT_EQ(velc.loadCipherValues("pass", -1), 0);
}

// Two rounds with null salt and vector must produce different salts and different vectors.
TEST_F(VelcTest, FreshValuesDifferEachTime) {
    unsigned char salt1[8], iv1[16], salt2[8], iv2[16];
    velc.setCipherValues("pass", nullptr, nullptr);
    velc.getSalt(salt1, 8);
    velc.getIV(iv1, 16);
    velc.setCipherValues("pass", nullptr, nullptr);
    velc.getSalt(salt2, 8);
    velc.getIV(iv2, 16);
    EXPECT_NE(bytes(salt1, 8), bytes(salt2, 8));
    EXPECT_NE(bytes(iv1, 16), bytes(iv2, 16));
}

TEST_F(VelcTest, GetSaltAndIvCopyAtMostTheirSize) {
    velc.setCipherValues("pass", kSalt, kIv);
    struct Case {
        int count;
        size_t saltCopied;
        size_t ivCopied;
    } cases[] = {{0, 0, 0}, {-5, 0, 0}, {3, 3, 3}, {8, 8, 8}, {16, 8, 16}, {40, 8, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        unsigned char out[48];
        std::memset(out, 0xEE, sizeof out);
        // The destination pointer is returned, and the byte right after the copy keeps the 0xEE
        // fill.
        EXPECT_EQ(velc.getSalt(out, c.count), out);
        EXPECT_EQ(bytes(out, c.saltCopied), bytes(kSalt, c.saltCopied));
        EXPECT_EQ(out[c.saltCopied], 0xEE);
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(velc.getIV(out, c.count), out);
        EXPECT_EQ(bytes(out, c.ivCopied), bytes(kIv, c.ivCopied));
        EXPECT_EQ(out[c.ivCopied], 0xEE);
    }
    // A null destination returns null.
    EXPECT_EQ(velc.getSalt(nullptr, 8), nullptr);
}

// Counters shared by the two hooks below. The test reads them after handing the hooks to the
// library.
size_t allocations = 0;
size_t releases = 0;
void* countingAllocate(size_t n) {
    ++allocations;
    return std::malloc(n);
}
void countingRelease(void* p) {
    ++releases;
    std::free(p);
}

TEST_F(VelcTest, OwnBuffersUseTheGivenAllocationPair) {
    velc.setCipherValues("pass", kSalt, kIv);
    // The pair is installed before a 100000-byte encrypt, which needs a buffer larger than any
    // earlier one, so at least one allocation goes through countingAllocate.
    velc.setNewAndDelete(countingAllocate, countingRelease);
    const std::string big(100000, 'b');  // larger than any earlier buffer
    // Sized exactly to the text, because the ciphertext is as long as the plaintext.
    char* out = static_cast<char*>(std::malloc(big.size()));
    EXPECT_EQ(velc.encrypt(big.c_str(), out, static_cast<int>(big.size())), static_cast<int>(big.size()));
    EXPECT_GE(allocations, 1u);
    // After the pair is cleared, the 200000-byte encrypt needs a new buffer again. The block that
    // came from the pair must then go back through countingRelease, which makes the two counters
    // equal.
    velc.setNewAndDelete(nullptr, nullptr);
    const std::string bigger(200000, 'c');
    velc.encrypt(bigger.c_str(), nullptr, 0);
    // The block from the pair went back through the pair's release.
    EXPECT_EQ(releases, allocations);
    std::free(out);
}

}  // namespace
