#pragma once
// A protection database: lower-case site or executable name -> rule. The
// portal's rules live in "protection.vel", the user's in "user.vel", both in
// the data folder, as the map's text form inside the encrypted file layout.
// The database owns its entries. No lock of its own: the client lock (or the
// service's rule lock) guards it.
#include <cstdint>
#include <string>

#include "client/rules/protectedEntry.h"
#include "foundation/mapDB.h"

namespace vel {

inline constexpr char kPortalProtectionFile[] = "protection.vel";
inline constexpr char kUserProtectionFile[] = "user.vel";
inline constexpr char kRuleFileSecurity[] = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

// Display texts of protection types and age ratings.
inline constexpr char16_t kTextAllow[] = u"Allow";
inline constexpr char16_t kTextBlock[] = u"Block";
inline constexpr char16_t kTextChallenge[] = u"Challenge";
inline constexpr char16_t kTextSilent[] = u"Silent";
inline constexpr char16_t kTextAccessTime[] = u"Access Time";
inline constexpr char16_t kTextCheckLanguage[] = u"Allow but Check Language";
inline constexpr char16_t kTextUnknown[] = u"Unknown";

// One log line is formatted into this many units and cut there.
inline constexpr size_t kLogLineCapacity = 2048;

class protectionDB : public mapDB<wstr, protectedEntry*> {
public:
    protectionDB() = default;
    ~protectionDB() override;

    wstr keyToString(const wstr& key) const override;
    wstr valueToString(protectedEntry* const& entry) const override;
    wstr stringToKey(wstr_view line) const override;
    protectedEntry* stringToValue(wstr_view line) const override;

    // Remembers dataFolder + fileName as the file of save(); when that file
    // opens and reads whole, replaces the content with its entries. A missing
    // or damaged file leaves the content as it was. True when the file was read.
    bool load(const std::string& dataFolder, const std::string& fileName);
    // Writes the whole database to the file remembered by load(); the old file
    // is replaced only when every record was written. True when saved.
    bool save();
    const std::string& filePath() const { return filePath_; }

    // Removes (and frees) every entry whose protectionType shares a bit with
    // mask; pairs without an entry are kept. Returns how many went.
    size_t removeByMask(int32_t mask);

    // Appends one HTML line per entry, in key order, to out:
    // <div><span class='logText'>key = {name, category, accessTime, age, type}</span></div>
    // Texts are HTML-escaped; a line longer than kLogLineCapacity - 1 units
    // is cut inside its text so that the closing tags stay.
    void writeLog(wstr& out) const;

    static wstr protectionTypeText(int32_t type);
    static wstr ageRatingText(int32_t rating);

protected:
    void releaseValue(protectedEntry*& entry) override;

private:
    std::string filePath_;
};

}  // namespace vel
