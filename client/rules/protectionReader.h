#pragma once
// Reads the portal's single website and application rules ("site" and "app"
// items of a poll response) into protection entries.
//
// The caller has read the item's start tag and hands over its stream; the
// reader consumes the item up to its end. Attribute names compare without
// regard to case, unknown attributes are skipped, a repeated attribute counts
// with its last value. Values are 8-bit text, widened as Latin-1.
#include <cstdint>
#include <string_view>

#include "client/rules/protectedEntry.h"
#include "foundation/xmlStream.h"

namespace vel {

inline constexpr char kSiteElement[] = "site";
inline constexpr char kApplicationElement[] = "app";

inline constexpr char kSiteUrlAttribute[] = "SiteUrl";
inline constexpr char kCategoryAttribute[] = "category";
inline constexpr char kAccessTimeAttribute[] = "accessTime";
inline constexpr char kAgeRatingAttribute[] = "AgeRating";
inline constexpr char kProtectionTypeAttribute[] = "ProtectionType";
inline constexpr char kScopeAttribute[] = "scope";
inline constexpr char kExeAttribute[] = "exe";

// The scope value that keeps a site's whole address, path included.
inline constexpr char kExactScope[] = "exact";

// A site or application name longer than this is refused.
inline constexpr std::size_t kItemNameLimit = 2047;

class protectionReader {
public:
    // Fills `entry` (reset by the caller: empty texts, zero numbers) from a
    // "site" item. The name is the lower-cased address, without a leading
    // "scheme://"; unless the scope is "exact" it is cut before its first "/".
    // The website marker is always set, so a clear of the user's site rules
    // reaches every entry read here.
    // Returns false when the item must not be applied: the input ended inside
    // it (its last value may be cut short) or its name is over kItemNameLimit.
    bool readSite(xmlStream& stream, protectedEntry& entry) const;

    // The same for an "app" item: the name is the lower-cased executable file
    // name and the application marker is set.
    bool readApplication(xmlStream& stream, protectedEntry& entry) const;
};

// "3+" ... "18+" (exact, case-sensitive) to their age bits; any other text is
// read as a number, so the portal may send the bit value itself.
int32_t parseAgeRating(std::string_view text);

// A protection type word or number, compared lower-cased: "allowed"/"1",
// "checklanguage"/"2097152" (Allow with the check-language marker),
// "blocked"/"2", "challenge"/"4", "silent"/"8", "redirect"/"16",
// "accesstime"/"32"; any other text is read as a number.
int32_t parseProtectionType(std::string_view text);

}  // namespace vel
