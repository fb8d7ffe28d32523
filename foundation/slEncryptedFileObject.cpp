/*
 * Reads and writes encrypted rule files through the velc cipher library, which each object loads
 * and binds for itself. open either loads the header for reading or saves a fresh header into a
 * temporary file beside the target. writeString and readString then encrypt or decrypt one record
 * in the work buffer, while raw write and read go through 64 KiB buffers. commit flushes, syncs
 * and renames the temporary file over the target. Because velc holds one salt and vector per
 * process, every cipher call runs under cipherLock, and cipherOwner records whose values velc
 * currently holds.
 */
#include "foundation/slEncryptedFileObject.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/SharedLibrary.h"

namespace vel {
namespace {

constexpr char kCipherLibrary[] = "velc.dll";
constexpr char kVendorFolder[] = "velmora";
constexpr char kProductFolder[] = "tamberly";
// Only the client's account reads and writes the rules (the password is in
// them); root reads them too. The vendor folder stays open for reading: it
// also holds the values every user's programs read.
constexpr unsigned kRuleFileMode = 0600;
constexpr unsigned kDataFolderMode = 0700;
constexpr unsigned kVendorFolderMode = 0755;
// sizeof counts kRecordMarker's NUL, so the marker length is 6, and kMaxRecordText below is 32768
// - 6 - 1 = 32761.
constexpr size_t kMarkerLength = sizeof kRecordMarker - 1;
// Longest text whose record fits the work buffer with the marker and a NUL.
constexpr size_t kMaxRecordText = kWorkBufferSize - kMarkerLength - 1;
// Raw writes are buffered up to this size before a flush, and reads refill their window in chunks
// of it.
constexpr size_t kIoChunk = 64 * 1024;
constexpr size_t kSaltSize = 8;
constexpr size_t kIvSize = 16;

using EncryptFn = int (*)(const char*, char*, int);
using DecryptFn = int (*)(const char*, int, char*, int);
using LoadFn = int (*)(const char*, int);
using SaveFn = int (*)(int);
using SetFn = void (*)(const char*, const unsigned char*, const unsigned char*);
using GetFn = unsigned char* (*)(unsigned char*, int);

// Guards which object's values velc currently holds.
std::mutex& cipherLock() {
    static std::mutex m;
    return m;
}
// Zero names no object because ids start at 1. This value is only read or written with
// cipherLock() held.
uint64_t cipherOwner = 0;  // guarded by cipherLock()
// Each Impl takes the next id when it is constructed, so ids are unique within the process.
std::atomic<uint64_t> nextObjectId{1};

std::mutex& testNameLock() {
    static std::mutex m;
    return m;
}
std::string& libraryNameForTest() {
    static std::string name;
    return name;
}

std::string cipherLibraryName() {
    std::lock_guard guard(testNameLock());
    // Read under testNameLock, so a test changing the name on another thread does not race a
    // constructor.
    return libraryNameForTest().empty() ? std::string(kCipherLibrary) : libraryNameForTest();
}

// Narrows `text` up to its first NUL into `out` (Latin-1, '?' above U+00FF):
// the length written, or nothing when more than `limit` characters would be
// needed. `out` has room for limit + 1 bytes. Narrowing first and searching
// the bytes afterwards keeps both passes vectorised; a NUL survives narrowing
// and nothing else becomes one.
std::optional<size_t> narrowRecordText(wstr_view text, char* out, size_t limit) {
    // At most limit + 1 characters are narrowed, so out is never overrun, and the one extra
    // character shows whether the text is too long. With limit 32761, a 32762-character text
    // without a NUL is refused, while "ab", NUL, "cd" gives 2.
    const size_t count = std::min(text.size(), limit + 1);
    narrowInto(text.substr(0, count), out);
    if (const void* nul = std::memchr(out, 0, count)) return static_cast<size_t>(static_cast<const char*>(nul) - out);
    if (text.size() > limit) return std::nullopt;
    return count;
}

}  // namespace

struct slEncryptedFileObject::Impl {
    platform::SharedLibrary library;
    EncryptFn encrypt = nullptr;
    DecryptFn decrypt = nullptr;
    LoadFn loadCipherValues = nullptr;
    SaveFn saveCipherValues = nullptr;
    SetFn setCipherValues = nullptr;
    GetFn getSalt = nullptr;
    GetFn getIV = nullptr;

    const uint64_t id = nextObjectId.fetch_add(1);
    unsigned char salt[kSaltSize] = {};
    unsigned char iv[kIvSize] = {};

    // Holds one record in place: the marker, the text and its NUL are encrypted or decrypted
    // within these kWorkBufferSize bytes.
    std::vector<char> work = std::vector<char>(kWorkBufferSize);

    // A createAlways pass: the temporary file and where it goes at commit.
    bool writing = false;
    // Once set it stays set for the pass: later writes and flushes fail, and commit discards the
    // temporary file.
    bool writeFailed = false;
    std::string targetPath;
    std::string temporaryPath;
    // Bytes of raw writes and records not yet written to the temporary file.
    std::vector<unsigned char> output;

    // An openExisting pass reads through this window.
    std::vector<unsigned char> input;
    // Next unread byte of input. When it equals input.size(), the window must be refilled.
    size_t inputPos = 0;

    bool bound() const {
        return encrypt && decrypt && loadCipherValues && saveCipherValues && setCipherValues && getSalt && getIV;
    }
};

// Returns the product folder with a trailing slash. It returns empty when the base is unknown or
// when either folder step fails.
std::string dataFolder() {
    const std::string base = platform::commonAppDataDir();
    if (base.empty()) return {};
    const std::string vendor = base + "/" + kVendorFolder;
    const std::string product = vendor + "/" + kProductFolder;
    if (!platform::makeDirectories(vendor, kVendorFolderMode)) return {};
    if (!platform::preparePrivateDirectory(product, kDataFolderMode)) return {};
    return product + "/";
}

void slEncryptedFileObject::setCipherLibraryForTest(const std::string& dllName) {
    std::lock_guard guard(testNameLock());
    libraryNameForTest() = dllName;
}

slEncryptedFileObject::slEncryptedFileObject() : impl_(new Impl) {
    medium_ = Medium::file;
    // Without the library the object stays unbound: every entry point is null and open returns
    // false.
    auto loaded = platform::SharedLibrary::load(cipherLibraryName());
    if (!loaded) return;
    Impl& m = *impl_;
    m.library = loaded.release();
    m.encrypt = m.library.function<EncryptFn>("encrypt");
    m.decrypt = m.library.function<DecryptFn>("decrypt");
    m.loadCipherValues = m.library.function<LoadFn>("loadCipherValues");
    m.saveCipherValues = m.library.function<SaveFn>("saveCipherValues");
    m.setCipherValues = m.library.function<SetFn>("setCipherValues");
    m.getSalt = m.library.function<GetFn>("getSalt");
    m.getIV = m.library.function<GetFn>("getIV");
    if (!m.bound()) {
        // Half a cipher is no cipher: drop every entry point.
        m.encrypt = nullptr;
        m.decrypt = nullptr;
        m.loadCipherValues = nullptr;
        m.saveCipherValues = nullptr;
        m.setCipherValues = nullptr;
        m.getSalt = nullptr;
        m.getIV = nullptr;
        m.library = platform::SharedLibrary();
    }
}

slEncryptedFileObject::~slEncryptedFileObject() {
    // An uncommitted createAlways pass is dropped first, so destroying the object removes the
    // temporary file and leaves the target untouched.
    discardPending();
    close();
    delete impl_;
}

bool slEncryptedFileObject::cipherAvailable() const { return impl_->bound(); }

void slEncryptedFileObject::discardPending() {
    Impl& m = *impl_;
    if (!m.writing) return;
    close();
    (void)platform::removeFile(m.temporaryPath);
    m.writing = false;
    m.writeFailed = false;
    m.temporaryPath.clear();
    m.targetPath.clear();
    m.output.clear();
}

void slEncryptedFileObject::claimCipher() {
    Impl& m = *impl_;
    // Skips setCipherValues when velc already holds this object's values, which lets several
    // objects take turns under the one lock.
    if (cipherOwner == m.id) return;
    m.setCipherValues(kRulePassPhrase, m.salt, m.iv);
    cipherOwner = m.id;
}

bool slEncryptedFileObject::open(const std::string& fileName, Disposition disposition) {
    Impl& m = *impl_;
    // Drops any earlier pass, open file and read window, so the same object can be reopened for
    // another file.
    discardPending();
    close();
    decryptFailed_ = false;
    m.input.clear();
    m.inputPos = 0;
    if (!m.bound()) return false;

    if (disposition == Disposition::openExisting) {
        auto fd = platform::openFileForReading(fileName);
        if (!fd) return false;
        std::lock_guard guard(cipherLock());
        // loadCipherValues reads the header from the descriptor and replaces velc's values. The
        // salt and vector are therefore copied out, and this object is recorded as owner, while
        // the lock is still held.
        if (!m.loadCipherValues(kRulePassPhrase, fd.value().get())) return false;
        m.getSalt(m.salt, kSaltSize);
        m.getIV(m.iv, kIvSize);
        cipherOwner = m.id;
        attach(fd.release(), Medium::file);
        return true;
    }

    auto temporary = platform::createTemporaryBeside(fileName, kRuleFileMode);
    if (!temporary) return false;
    platform::TemporaryFile file = temporary.release();
    bool saved;
    {
        std::lock_guard guard(cipherLock());
        // velc is reset with no salt or vector, and whatever values it then holds are copied out
        // so claimCipher can restore them for this file's records. The header is saved before the
        // lock is released, so no other object's values get in between.
        m.setCipherValues(kRulePassPhrase, nullptr, nullptr);
        m.getSalt(m.salt, kSaltSize);
        m.getIV(m.iv, kIvSize);
        cipherOwner = m.id;
        saved = m.saveCipherValues(file.fd.get()) != 0;
    }
    // A header that could not be saved leaves no file behind: the descriptor is closed, then the
    // temporary path is removed.
    if (!saved) {
        file.fd.reset();
        (void)platform::removeFile(file.path);
        return false;
    }
    attach(std::move(file.fd), Medium::file);
    m.writing = true;
    m.writeFailed = false;
    m.targetPath = fileName;
    m.temporaryPath = std::move(file.path);
    return true;
}

bool slEncryptedFileObject::flush() {
    Impl& m = *impl_;
    if (m.writeFailed) return false;
    if (m.output.empty()) return true;
    if (!platform::writeAll(fd_.get(), m.output.data(), m.output.size()).ok()) m.writeFailed = true;
    // The buffer is cleared even when the write fails, and writeFailed then keeps every later
    // flush false.
    m.output.clear();
    return !m.writeFailed;
}

bool slEncryptedFileObject::commit() {
    Impl& m = *impl_;
    if (!m.writing || !fd_.valid()) return false;
    // Flushing and syncing before the rename means the target is replaced only by a file whose
    // buffered bytes were written and synced. The descriptor is closed before renaming.
    bool ok = flush() && platform::syncFile(fd_.get()).ok();
    if (ok) {
        close();
        ok = platform::renameFile(m.temporaryPath, m.targetPath).ok();
    }
    if (!ok) {
        // Any failure removes the temporary file, leaving the old target as it was.
        discardPending();
        return false;
    }
    m.writing = false;
    m.temporaryPath.clear();
    m.targetPath.clear();
    return true;
}

bool slEncryptedFileObject::write(const void* bytes, size_t count) {
    Impl& m = *impl_;
    // Outside a createAlways pass, raw writes go straight to slFileObject.
    if (!m.writing) return slFileObject::write(bytes, count);
    if (m.writeFailed || !fd_.valid()) return false;
    auto p = static_cast<const unsigned char*>(bytes);
    m.output.insert(m.output.end(), p, p + count);
    // Bytes accumulate until the buffer reaches kIoChunk (65536). With 65530 bytes buffered, a
    // 4-byte write returns true without I/O, while a 10-byte write triggers flush and returns its
    // result.
    return m.output.size() < kIoChunk || flush();
}

bool slEncryptedFileObject::read(void* bytes, size_t count) {
    Impl& m = *impl_;
    if (m.writing) return false;
    if (atEnd_ || !fd_.valid()) return false;
    auto out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        // The window is refilled only when exhausted. A read error or end of file returns false
        // even when part of the request was already copied, and end of file also sets atEnd_.
        if (m.inputPos == m.input.size()) {
            m.input.resize(kIoChunk);
            auto got = platform::readUpTo(fd_.get(), m.input.data(), m.input.size());
            m.input.resize(got ? got.value() : 0);
            m.inputPos = 0;
            if (!got) return false;
            if (got.value() == 0) {
                atEnd_ = true;
                return false;
            }
        }
        const size_t take = std::min(count, m.input.size() - m.inputPos);
        std::memcpy(out, m.input.data() + m.inputPos, take);
        m.inputPos += take;
        out += take;
        count -= take;
    }
    return true;
}

bool slEncryptedFileObject::writeString(wstr_view text, size_t /*capacity*/) {
    Impl& m = *impl_;
    // Records are written only during a createAlways pass that has not failed; capacity is not
    // consulted.
    if (!m.bound() || !m.writing || m.writeFailed) return false;
    char* work = m.work.data();
    // The text is narrowed into place after the marker, so the marker, text and NUL form one C
    // string in the work buffer.
    const auto narrowed = narrowRecordText(text, work + kMarkerLength, kMaxRecordText);
    if (!narrowed) {
        // A cut record would save a different rule than the caller holds.
        m.writeFailed = true;
        return false;
    }
    std::memcpy(work, kRecordMarker, kMarkerLength);
    const size_t length = kMarkerLength + *narrowed;
    work[length] = '\0';
    int n;
    {
        std::lock_guard guard(cipherLock());
        claimCipher();
        n = m.encrypt(work, work, static_cast<int>(kWorkBufferSize));
    }
    // Encryption runs in place. Only a result exactly as long as the plaintext (marker plus text,
    // without the NUL) is accepted, and anything else marks the pass failed.
    if (n < 0 || static_cast<size_t>(n) != length) {
        m.writeFailed = true;
        return false;
    }
    // The record is the 32-bit length followed by the ciphertext, both going through the buffered
    // write.
    return writeRaw32(static_cast<uint32_t>(n)) && write(work, static_cast<size_t>(n));
}

bool slEncryptedFileObject::readString(wstr& buffer, size_t capacity) {
    Impl& m = *impl_;
    if (!m.bound() || m.writing || !fd_.valid()) return false;
    uint32_t n = 0;
    if (!readRaw32(n)) return false;
    char* work = m.work.data();
    // n must be below kWorkBufferSize so the NUL at work[n] stays inside the buffer; for example,
    // n = 32768 is refused before any read.
    if (n >= kWorkBufferSize || !read(work, n)) {
        decryptFailed_ = true;
        return false;
    }
    work[n] = '\0';
    int ok;
    {
        std::lock_guard guard(cipherLock());
        claimCipher();
        ok = m.decrypt(work, static_cast<int>(n), work, static_cast<int>(kWorkBufferSize));
    }
    // The decrypted text must begin with the marker; otherwise the record is refused as not
    // decrypted.
    if (!ok || std::strncmp(work, kRecordMarker, kMarkerLength) != 0) {
        decryptFailed_ = true;
        return false;
    }
    // The text ends at the first NUL after the marker.
    const std::string_view text(work + kMarkerLength);
    // With capacity 20, at most 19 characters fit. A 20-character text fails here with the buffer
    // unchanged, and the next field can still be read because this record was fully consumed.
    if (text.size() + 1 > capacity) {
        decryptFailed_ = true;
        return false;
    }
    widenInto(text, buffer);
    return true;
}

}  // namespace vel
