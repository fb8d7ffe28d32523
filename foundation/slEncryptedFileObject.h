#pragma once
// Rule files: a 25-byte cipher header (vector, salt, one zero byte), then the
// store's fields, each a plain raw integer or an encrypted record
// (4-byte length n, then n bytes of ciphertext of "{CGAS}" + 8-bit text).
// The cipher library "velc.dll" is loaded by name and bound by name.
//
// Several threads may each use their own object at the same time: velc holds
// one set of values per process, so every object remembers its own salt and
// vector and puts them back into velc (under one process-wide lock) before it
// encrypts or decrypts, whenever another object has replaced them since.
//
// Outcomes the file layout leaves open:
// - velc missing or lacking an entry point: cipherAvailable() is false,
//   open() is false and creates nothing, writeString/readString are false.
// - A header shorter than 25 bytes: open(openExisting) is false, as for a
//   missing file, so a damaged file never loads as an empty store.
// - A link, FIFO or anything else but a regular file at the path:
//   open(openExisting) is false at once, without following or waiting.
// - Files are written 0600: only the client's account (and root) reads them.
// - A text longer than 32761 8-bit characters (a record that would not fit the
//   32768-byte work buffer with its marker and NUL): writeString is false and
//   writes nothing, and the pass can no longer be committed.
// - A record length of 32768 or more, a short record, a failed decrypt or a
//   missing marker: readString is false with decryptFailed() set.
// - A text that does not fit the caller's capacity with its NUL: readString
//   is false with decryptFailed() set, the buffer is left as it was, and the
//   next field can still be read.
// - Characters above U+00FF are stored as '?' (the project's 8-bit form); the
//   text is cut at its first NUL.
// Writes of a createAlways pass are buffered; commit() is the one result that
// says whether the file was saved.
#include <string>

#include "foundation/slFileObject.h"

namespace vel {

inline constexpr char kRulePassPhrase[] = "3F7A52C1-9E04-4B6D";
inline constexpr char kRecordMarker[] = "{CGAS}";
inline constexpr size_t kCipherHeaderSize = 25;
inline constexpr size_t kWorkBufferSize = 32768;

// "<all-users application data>/velmora/tamberly/", created when missing and
// kept private to the client's account (0700). Empty when the folder cannot
// be made, or is another account's.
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
    // Plain raw fields, as in slFileObject, through a buffer.
    bool write(const void* bytes, size_t count) override;
    bool read(void* bytes, size_t count) override;

    bool decryptFailed() const { return decryptFailed_; }
    // True when velc and all seven entry points were found.
    bool cipherAvailable() const;

    // Objects constructed afterwards load this library name instead of
    // "velc.dll"; an empty name restores it.
    static void setCipherLibraryForTest(const std::string& dllName);

private:
    struct Impl;
    bool flush();
    void discardPending();
    // Makes velc hold this object's values; call with the cipher lock held.
    void claimCipher();

    Impl* impl_;
    bool decryptFailed_ = false;
};

}  // namespace vel
