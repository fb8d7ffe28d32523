/*
 * Turns a portal "site" or "app" item into a protection entry. Each token of the item reaches the
 * callback given to readItemTokens(). Attributes both kinds share are tried first, then the kind's
 * own. The name is built only after the whole item has been read: lower-cased and, for a site,
 * stripped of its scheme and, unless scoped exact, of its path. The text parsers map the portal's
 * words and numbers to type and age bits and fall back to readNumber().
 */
#include "client/rules/protectionReader.h"

#include <string>

#include "foundation/readNumber.h"

namespace vel {
namespace {

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of the attribute just read; an attribute written without '='
// has none (the stream's data still holds an older token's text).
std::string_view attributeValue(const xmlStream& stream) {
    return stream.attributeHasValue() ? stream.data() : std::string_view();
}

// Lookups are made without a scheme; an address sent with one would otherwise
// be cut at the "/" of "://" and leave only the scheme as the key.
wstr_view withoutScheme(wstr_view address) {
    std::size_t at = address.find(u"://");
    // A "://" at the very start leaves no scheme, so an address like "://x" is kept whole.
    if (at == wstr_view::npos || at == 0) return address;
    for (std::size_t i = 0; i < at; ++i) {
        char16_t c = address[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool schemeChar = letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(i == 0 ? letter : schemeChar)) return address;
    }
    return address.substr(at + 3);
}

// Fields shared by the two item kinds. Returns false for an attribute that is
// not one of them.
bool readCommonAttribute(std::string_view name, std::string_view value, protectedEntry& entry) {
    if (equalsIgnoreAsciiCase(name, kAccessTimeAttribute)) {
        entry.setAccessTime(widen(value));
    } else if (equalsIgnoreAsciiCase(name, kAgeRatingAttribute)) {
        entry.ageRating = parseAgeRating(value);
    } else if (equalsIgnoreAsciiCase(name, kProtectionTypeAttribute)) {
        entry.protectionType = parseProtectionType(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool protectionReader::readSite(xmlStream& stream, protectedEntry& entry) const {
    wstr address;
    std::string scope;
    bool complete = readItemTokens(stream, [&](int code) {
        if (code != xmlAttribute) return;
        std::string_view name = stream.tagName();
        std::string_view value = attributeValue(stream);
        // A shared attribute is settled here and never reaches the kind's own checks below.
        if (readCommonAttribute(name, value, entry)) return;
        if (equalsIgnoreAsciiCase(name, kSiteUrlAttribute))
            address = widen(value);
        else if (equalsIgnoreAsciiCase(name, kCategoryAttribute))
            entry.setCategory(widen(value));
        else if (equalsIgnoreAsciiCase(name, kScopeAttribute))
            scope = lowerAscii(value);
    });

    wstr_view key = withoutScheme(address);
    if (scope != kExactScope) key = key.substr(0, key.find(u'/'));
    wstr lowered = toLower(key);
    entry.setName(lowered);
    // The marker is added with |=, so the type bits read from ProtectionType are kept.
    entry.protectionType |= siteEntry;
    // The entry is filled even when false is returned; the result only tells the caller whether to
    // apply it.
    return complete && lowered.size() <= kItemNameLimit;
}

bool protectionReader::readApplication(xmlStream& stream, protectedEntry& entry) const {
    wstr exe;
    bool complete = readItemTokens(stream, [&](int code) {
        if (code != xmlAttribute) return;
        std::string_view name = stream.tagName();
        std::string_view value = attributeValue(stream);
        if (readCommonAttribute(name, value, entry)) return;
        if (equalsIgnoreAsciiCase(name, kExeAttribute)) exe = widen(value);
    });

    wstr lowered = toLower(exe);
    entry.setName(lowered);
    // Added to the type read from the item, as the site marker is in readSite().
    entry.protectionType |= applicationEntry;
    return complete && lowered.size() <= kItemNameLimit;
}

int32_t parseAgeRating(std::string_view text) {
    static constexpr struct {
        std::string_view text;
        int32_t value;
    } ages[] = {
        {"3+", kAge3Plus},   {"7+", kAge7Plus},   {"11+", kAge11Plus}, {"12+", kAge12Plus}, {"13+", kAge13Plus},
        {"14+", kAge14Plus}, {"15+", kAge15Plus}, {"16+", kAge16Plus}, {"17+", kAge17Plus}, {"18+", kAge18Plus},
    };
    for (const auto& age : ages)
        if (text == age.text) return age.value;
    // Any other text, e.g. "2048", is read as the number itself.
    return readNumber(text);
}

int32_t parseProtectionType(std::string_view text) {
    static constexpr struct {
        std::string_view number;
        std::string_view word;
        int32_t value;
    } types[] = {
        {"1", "allowed", kAllow},          {"2097152", "checklanguage", checkLanguage | kAllow},
        {"2", "blocked", kBlock},          {"4", "challenge", kChallenge},
        {"8", "silent", kSilent},          {"16", "redirect", kRedirect},
        {"32", "accesstime", kAccessTime},
    };
    // Only the input is lowered, because the table holds lower-case words; "Blocked" and "BLOCKED"
    // both give kBlock.
    std::string lowered = lowerAscii(text);
    for (const auto& type : types)
        if (lowered == type.number || lowered == type.word) return type.value;
    // e.g. "66" is in neither column and is read as the number 66.
    return readNumber(lowered);
}

}  // namespace vel
