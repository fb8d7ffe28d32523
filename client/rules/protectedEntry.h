#pragma once
// One rule of a protection database: a website or an application, what to do
// with it, its age rating, category and an optional access-time window.
//
// The three texts are kept packed in one block (8-bit when every unit fits),
// because the portal database holds about a million of these.
#include <cstdint>
#include <memory>

#include "foundation/WideString.h"

namespace vel {

// protectionType: the low six bits hold exactly one type...
inline constexpr int32_t kAllow = 1;
inline constexpr int32_t kBlock = 2;
inline constexpr int32_t kChallenge = 4;
inline constexpr int32_t kSilent = 8;
inline constexpr int32_t kRedirect = 16;
inline constexpr int32_t kAccessTime = 32;
inline constexpr int32_t kProtectionTypeMask = 0x3F;
// ...the other bits are markers.
inline constexpr int32_t siteEntry = 0x40;
inline constexpr int32_t applicationEntry = 0x80;
// Always stored together with Allow (0x200001).
inline constexpr int32_t checkLanguage = 0x200000;
// removeByMask() with this empties a database.
inline constexpr int32_t kAllProtectionBits = 0xFFFF;

// ageRating: one bit each; a greater value is an older age.
inline constexpr int32_t kAge3Plus = 1024;
inline constexpr int32_t kAge7Plus = 2048;
inline constexpr int32_t kAge11Plus = 4096;
inline constexpr int32_t kAge12Plus = 8192;
inline constexpr int32_t kAge13Plus = 16384;
inline constexpr int32_t kAge14Plus = 32768;
inline constexpr int32_t kAge15Plus = 65536;
inline constexpr int32_t kAge16Plus = 131072;
inline constexpr int32_t kAge17Plus = 262144;
inline constexpr int32_t kAge18Plus = 524288;

// Capacity of an entry-line field in UTF-16 units, terminator included: a
// field keeps at most kEntryFieldCapacity - 1 characters.
inline constexpr size_t kEntryFieldCapacity = 260;

class protectedEntry {
public:
    protectedEntry() = default;
    protectedEntry(wstr_view name, wstr_view category, wstr_view accessTime, int32_t ageRating, int32_t protectionType);
    protectedEntry(const protectedEntry& other);
    protectedEntry& operator=(const protectedEntry& other);
    protectedEntry(protectedEntry&&) noexcept = default;
    protectedEntry& operator=(protectedEntry&&) noexcept = default;

    // The site address or executable file name; lower-case once stored.
    wstr name() const;
    // Category text; for a Redirect entry the key of the redirect target.
    wstr category() const;
    // This entry's own access-time window in record text; empty for none.
    wstr accessTime() const;

    void setName(wstr_view text);
    void setCategory(wstr_view text);
    void setAccessTime(wstr_view text);

    // The type without its markers (kAllow ... kAccessTime).
    int32_t type() const { return protectionType & kProtectionTypeMask; }

    bool operator==(const protectedEntry& other) const;

    int32_t ageRating = 0;
    int32_t protectionType = 0;

private:
    enum field { nameField, categoryField, accessTimeField };
    wstr text(field f) const;
    void setText(field f, wstr_view value);
    void pack(wstr_view a, wstr_view b, wstr_view c);

    std::unique_ptr<unsigned char[]> text_;
    uint32_t length_[3] = {0, 0, 0};
    bool wide_ = false;
};

// The entry line of a rule file: "name|category|accessTime|ageRating^protectionType^",
// numbers in signed decimal. Text fields longer than 259 characters are cut
// to 259, the same as the parser keeps, so what is written reads back alike.
wstr formatEntryLine(const protectedEntry& entry);

// Parses an entry line. Fields end at '|' or '^'; a missing field is empty
// (numbers 0). A field longer than 259 characters keeps its first 259 and the
// rest of it is skipped up to its separator, so the following fields stay in
// place. Text after the fifth separator is not part of the entry and is
// ignored. Units above 0xFF become '?', as the rule files store them.
protectedEntry parseEntryLine(wstr_view line);

}  // namespace vel
