#pragma once
// Rule files: a 25-byte cipher header (vector, salt, one zero byte), then the
// store's fields, each a plain raw integer or an encrypted record
// (4-byte length n, then n bytes of ciphertext of "{CGAS}" + 8-bit text).
// The cipher library "velc.dll" is loaded by name and bound by name.
#include <string>

#include "foundation/slFileObject.h"

namespace vel {

inline constexpr char kRulePassPhrase[] = "3F7A52C1-9E04-4B6D";
inline constexpr char kRecordMarker[] = "{CGAS}";
inline constexpr size_t kCipherHeaderSize = 25;
inline constexpr size_t kWorkBufferSize = 32768;

// "<all-users application data>/velmora/tamberly/", created when missing.
// Empty when the folder cannot be made.
std::string dataFolder();

class slEncryptedFileObject : public slFileObject {
public:
    enum class Disposition { openExisting, createAlways };

    slEncryptedFileObject();
    ~slEncryptedFileObject() override;

    // Opens `fileName` (a full path). openExisting reads the header;
    // createAlways prepares a new file with a fresh salt and vector. A new
    // file is written beside the old one and replaces it only at `commit`.
    bool open(const std::string& fileName, Disposition disposition);
    // Ends a createAlways pass: moves the new file over the old one when every
    // write succeeded. False (and the old file intact) otherwise.
    bool commit();

    bool writeString(wstr_view text, size_t capacity) override;
    bool readString(wstr& buffer, size_t capacity) override;

    bool decryptFailed() const { return decryptFailed_; }
    // True when velc and all seven entry points were found.
    bool cipherAvailable() const;

private:
    struct Impl;
    Impl* impl_;
    bool decryptFailed_ = false;
};

}  // namespace vel
