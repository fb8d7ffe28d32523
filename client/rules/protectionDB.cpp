/*
 * Implements the rule database's text conversions for mapDB, its encrypted-file load and save,
 * bulk removal by type bits and an HTML dump for the log. Keys are stored as their own text and
 * values as formatEntryLine() lines. stringToValue() allocates a new entry that releaseValue()
 * deletes, and the destructor clears the map.
 */
#include "client/rules/protectionDB.h"

#include "foundation/slEncryptedFileObject.h"

namespace vel {

namespace {

constexpr char16_t kLogPrefix[] = u"<div><span class='logText'>";
constexpr char16_t kLogSuffix[] = u"</span></div>";

// Cuts escaped text to at most `limit` units without splitting an entity.
void cutEscaped(wstr& text, size_t limit) {
    if (text.size() <= limit) return;
    text.resize(limit);
    const size_t amp = text.rfind(u'&');
    // e.g. "a &amp; b" cut to 4 gives "a &a"; its last '&' has no ';' after it, so the text
    // becomes "a ".
    if (amp != wstr::npos && text.find(u';', amp) == wstr::npos) text.resize(amp);
}

}  // namespace

protectionDB::~protectionDB() { clear(); }

wstr protectionDB::keyToString(const wstr& key) const { return key; }

wstr protectionDB::valueToString(protectedEntry* const& entry) const {
    // A pair without an entry is written as an empty value line.
    return entry ? formatEntryLine(*entry) : wstr();
}

wstr protectionDB::stringToKey(wstr_view line) const { return wstr(line); }

protectedEntry* protectionDB::stringToValue(wstr_view line) const { return new protectedEntry(parseEntryLine(line)); }

void protectionDB::releaseValue(protectedEntry*& entry) {
    delete entry;
    entry = nullptr;
}

bool protectionDB::load(const std::string& dataFolder, const std::string& fileName) {
    // Without a data folder the path would fall into the working directory.
    if (dataFolder.empty()) {
        filePath_.clear();
        return false;
    }
    // The folder is joined as given, so it must end with its path separator.
    filePath_ = dataFolder + fileName;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::openExisting)) return false;
    return loadText(file);
}

bool protectionDB::save() {
    if (filePath_.empty()) return false;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::createAlways)) return false;
    if (!saveText(file)) return false;
    return file.commit();
}

size_t protectionDB::removeByMask(int32_t mask) {
    // e.g. mask siteEntry (0x40) removes every site rule and keeps the application rules.
    return eraseIf([mask](const wstr&, protectedEntry* entry) { return entry && (entry->protectionType & mask) != 0; });
}

void protectionDB::writeLog(wstr& out) const {
    // The prefix is 27 units and the suffix 13, so the text between them is cut to 2047 - 40 =
    // 2007 units.
    const size_t frame =
        std::char_traits<char16_t>::length(kLogPrefix) + std::char_traits<char16_t>::length(kLogSuffix);
    forEach([&](const wstr& key, protectedEntry* const& entry) {
        // A pair without an entry is logged with empty texts and both numbers 0.
        const protectedEntry empty;
        const protectedEntry& e = entry ? *entry : empty;
        wstr inner = escapeHtml(key);
        inner += u" = {";
        inner += escapeHtml(e.name());
        inner += u", ";
        inner += escapeHtml(e.category());
        inner += u", ";
        inner += escapeHtml(e.accessTime());
        inner += u", ";
        inner += ageRatingText(e.ageRating);
        inner += u", ";
        inner += protectionTypeText(e.protectionType);
        inner += u"}";
        cutEscaped(inner, kLogLineCapacity - 1 - frame);
        out += kLogPrefix;
        out += inner;
        out += kLogSuffix;
    });
}

wstr protectionDB::protectionTypeText(int32_t type) {
    // checkLanguage is tested before kAllow, since it is always stored together with Allow; the
    // first matching bit wins, e.g. 0x42 gives Block.
    if (type & checkLanguage) return kTextCheckLanguage;
    if (type & kAllow) return kTextAllow;
    if (type & kBlock) return kTextBlock;
    if (type & kChallenge) return kTextChallenge;
    if (type & kSilent) return kTextSilent;
    if (type & kAccessTime) return kTextAccessTime;
    return kTextUnknown;
}

wstr protectionDB::ageRatingText(int32_t rating) {
    static constexpr struct {
        int32_t value;
        const char16_t* text;
    } table[] = {{kAge3Plus, u"3+"},   {kAge7Plus, u"7+"},   {kAge11Plus, u"11+"}, {kAge12Plus, u"12+"},
                 {kAge13Plus, u"13+"}, {kAge14Plus, u"14+"}, {kAge15Plus, u"15+"}, {kAge16Plus, u"16+"},
                 {kAge17Plus, u"17+"}, {kAge18Plus, u"18+"}};
    // Only exact values match, so 0 or a rating with two age bits set gives Unknown.
    for (const auto& row : table)
        if (row.value == rating) return row.text;
    return kTextUnknown;
}

}  // namespace vel
