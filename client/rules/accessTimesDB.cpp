/*
 * Keeps the parent's windows in a mapDB keyed by id, owning each record from new until delete in
 * releaseValue. It supplies mapDB's key and value conversions: ids as decimal text and records as
 * the '@'/'$' record text. load must come before save, because save writes only to the path that
 * load remembered. isActive and anyActive judge windows with isOpen against the injected clock and
 * publish the outcome as a copy in current_ under currentLock_, which current() reads. writeLog
 * turns each window into one HTML log line.
 */
#include "client/rules/accessTimesDB.h"

#include <cstdio>

#include "foundation/readNumber.h"
#include "foundation/slEncryptedFileObject.h"

namespace vel {

namespace {

// kFieldLimit caps each field that parseAccessTime collects at 260 characters; kNameLimit caps
// names at 259, the capacity without its terminator.
constexpr size_t kFieldLimit = kAccessTimeTextCapacity;  // characters a field keeps
constexpr size_t kNameLimit = kAccessTimeTextCapacity - 1;
constexpr int kNumberFields = 7;

wstr numberText(int64_t value) { return widen(std::to_string(value)); }

// Separators and line breaks in a name would split it into fields or lines.
wstr safeName(wstr_view name) {
    wstr out(name.substr(0, lengthWithin(name, kNameLimit)));
    for (char16_t& c : out)
        if (c == u'@' || c == u'$' || c == u'\n' || c == u'\r') c = u'_';
    return out;
}

wstr twoDigits(int32_t value) {
    char buffer[16];
    // %02d pads 0 to 9 to two digits, so 8 prints as "08"; other values print as they are and fit
    // the 16-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return widen(buffer);
}

}  // namespace

wstr accessTimeText(const accessTime& record) {
    const int32_t numbers[kNumberFields] = {record.id,        record.startHour,  record.startMinute,    record.endHour,
                                            record.endMinute, record.activeDays, record.protectionToken};
    wstr text;
    // For example, id 3 open from 8:30 to 17:00 on Monday and Friday with token 21 gives
    // "3@8@30@17@0@34@21@".
    for (int32_t n : numbers) text += numberText(n) + u'@';
    // The text keeps within 259 units; the name gives way so that "$" stays.
    wstr name = safeName(record.name);
    // Room is 259 minus the numbers, minus one for "$": after the 18 units of that example, the
    // name keeps at most 240 units.
    const size_t room = kAccessTimeTextCapacity - 1 - text.size() - 1;
    if (name.size() > room) name.resize(room);
    text += name;
    text += u'$';
    return text;
}

accessTime parseAccessTime(wstr_view text) {
    accessTime record;
    int32_t* const numbers[kNumberFields] = {
        &record.id,        &record.startHour,  &record.startMinute,    &record.endHour,
        &record.endMinute, &record.activeDays, &record.protectionToken};
    const std::string bytes = narrow(text.substr(0, lengthWithin(text, text.size())));
    int stored = 0;
    std::string field;
    for (char c : bytes) {
        if (c == '@') {
            // Numbers past the seventh are dropped, but each "@" still clears the field:
            // "1@2@3@4@5@6@7@8@nm$" ignores 8 and names the record "nm".
            if (stored < kNumberFields) *numbers[stored++] = readNumber(std::string_view(field));
            field.clear();
        } else if (c == '$') {
            // Text without "$" leaves the name empty, even when a name field had begun.
            if (field.size() > kNameLimit) field.resize(kNameLimit);
            record.name = widen(field);
            break;
        } else if (field.size() < kFieldLimit) {
            field += c;
        }
    }
    return record;
}

wstr accessTimeTokenText(int32_t token) {
    wstr text;
    // Within each pair the "all" bit wins: token 3 reads "Allow All Applications and ..." and has
    // no protected-applications phrase.
    if (token & kTokenAllApplications)
        text += u"Allow All Applications and ";
    else if (token & kTokenProtectedApplications)
        text += u"Allow Only Protected Applications and ";
    if (token & kTokenAllWebsites)
        text += u"Allow All Websites and ";
    else if (token & kTokenProtectedWebsites)
        text += u"Allow Only Protected Websites and ";
    text += (token & kTokenCardEntry) ? u"Allow Credit Card Entry" : u"Prevent Credit Card Entry";
    return text;
}

wstr accessTimeDaysText(int32_t activeDays) {
    static constexpr struct {
        int32_t bit;
        const char16_t* name;
    } days[] = {{kMonday, u"Monday "},     {kTuesday, u"Tuesday "}, {kWednesday, u"Wednesday "},
                {kThursday, u"Thursday "}, {kFriday, u"Friday "},   {kSaturday, u"Saturday "},
                {kSunday, u"Sunday "}};
    wstr text;
    // Each day's name ends with a blank, so a text with any day set ends in a space; the order
    // follows the table, not the bit values.
    for (const auto& day : days)
        if (activeDays & day.bit) text += day.name;
    return text;
}

accessTimesDB::accessTimesDB(const platform::Clock& clock) : clock_(clock) {}

// The map is cleared here, in the derived destructor, where virtual calls still reach this class's
// releaseValue.
accessTimesDB::~accessTimesDB() { mapDB::clear(); }

wstr accessTimesDB::keyToString(const int32_t& key) const { return numberText(key); }

wstr accessTimesDB::valueToString(accessTime* const& record) const { return record ? accessTimeText(*record) : wstr(); }

int32_t accessTimesDB::stringToKey(wstr_view line) const { return readNumber(line); }

accessTime* accessTimesDB::stringToValue(wstr_view line) const { return new accessTime(parseAccessTime(line)); }

void accessTimesDB::releaseValue(accessTime*& record) {
    delete record;
    record = nullptr;
}

bool accessTimesDB::load(const std::string& folder) {
    // Without a data folder the path would fall into the working folder.
    if (folder.empty()) {
        // Clearing the path makes a later save() refuse instead of writing to an earlier folder.
        filePath_.clear();
        return false;
    }
    filePath_ = folder + kAccessTimesFileName;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::openExisting)) return false;
    if (!loadText(file)) return false;
    // current_ is dropped only after a whole read, because the old copy may no longer match any
    // stored window.
    setCurrent(nullptr);
    return true;
}

bool accessTimesDB::save() {
    if (filePath_.empty()) return false;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::createAlways)) return false;
    if (!saveText(file)) return false;
    return file.commit();
}

void accessTimesDB::addAccessTime(int32_t id, int32_t startHour, int32_t startMinute, int32_t endHour,
                                  int32_t endMinute, int32_t activeDays, int32_t protectionToken, wstr_view name) {
    addAccessTime(accessTime{id, startHour, startMinute, endHour, endMinute, activeDays, protectionToken, wstr(name)});
}

void accessTimesDB::addAccessTime(const accessTime& record) {
    auto* stored = new accessTime(record);
    stored->name.resize(lengthWithin(stored->name, kNameLimit));
    replace(stored->id, stored);  // a window with the same id is replaced, id 0 included
}

void accessTimesDB::clear() {
    mapDB::clear();
    setCurrent(nullptr);
}

bool accessTimesDB::isOpen(const accessTime& record, const platform::LocalDay& day) {
    // weekday counts from Sunday as 0, as the bits do: Wednesday, 3, gives 8, which is kWednesday.
    const int32_t dayBit = 1 << day.weekday;
    if (!(record.activeDays & dayBit)) return false;
    // Wall-clock times of today: on a daylight-saving day 08:30 is still
    // 08:30 on the clock, not eight and a half hours after midnight.
    // 64-bit sums: hours and minutes come from outside and may be anything.
    const int64_t start = day.instantAt(int64_t{record.startHour} * 3600 + int64_t{record.startMinute} * 60);
    const int64_t end = day.instantAt(int64_t{record.endHour} * 3600 + int64_t{record.endMinute} * 60);
    // With the end minute included, a window from 08:30 to 17:00 is open from 08:30:00 through
    // 17:00:59.
    const int64_t now = day.now;
    // The whole end minute belongs to the window.
    return start <= now && now <= end + 59;
}

bool accessTimesDB::isActive(const accessTime& record, int32_t& token) {
    platform::LocalDay day;
    // A clock that cannot tell today counts as closed, and current_ is cleared, as after any
    // failed check.
    if (!clock_.localDay(day) || !isOpen(record, day)) {
        setCurrent(nullptr);
        return false;
    }
    setCurrent(&record);
    token = record.protectionToken;
    return true;
}

bool accessTimesDB::anyActive(int32_t& token) {
    if (empty()) {
        setCurrent(nullptr);
        return false;
    }
    // One view of the clock for the whole walk, so that every window is
    // judged at the same instant.
    platform::LocalDay day;
    const bool known = clock_.localDay(day);
    const accessTime* open = nullptr;
    if (known) {
        // forEach cannot stop early; the walk is short (a handful of windows).
        forEach([&](const int32_t&, accessTime* const& record) {
            if (!open && record && isOpen(*record, day)) open = record;
        });
    }
    // This is also reached when the clock is unknown, so current_ is cleared then as well.
    setCurrent(open);
    if (!open) return false;
    token = open->protectionToken;
    return true;
}

std::optional<accessTime> accessTimesDB::current() const {
    // The copy is returned under the lock, so readers outside the client lock see a whole window.
    std::lock_guard<std::mutex> guard(currentLock_);
    return current_;
}

void accessTimesDB::setCurrent(const accessTime* record) {
    std::lock_guard<std::mutex> guard(currentLock_);
    if (record)
        current_ = *record;
    else
        current_.reset();
}

void accessTimesDB::writeLog(wstr& out) const {
    forEach([&](const int32_t& id, accessTime* const& record) {
        if (!record) return;
        const wstr head = u"<div><span class='logText'>" + numberText(id) + u", " +
                          accessTimeTokenText(record->protectionToken) + u", ";
        const wstr tail = u", From " + twoDigits(record->startHour) + u":" + twoDigits(record->startMinute) + u", To " +
                          twoDigits(record->endHour) + u":" + twoDigits(record->endMinute) + u" on {" +
                          accessTimeDaysText(record->activeDays) + u"}</span></div>";
        const size_t budget = kAccessTimeLogCapacity - 1;
        wstr name;
        for (char16_t c : record->name) {
            const wstr piece = escapeHtml(wstr_view(&c, 1));
            // For example, if head and tail take 1600 units, the name keeps at most 37 of the
            // 1637-unit budget; a character that would cross the budget ends the name.
            if (head.size() + name.size() + piece.size() + tail.size() > budget) break;
            name += piece;
        }
        out += head;
        out += name;
        out += tail;
    });
}

}  // namespace vel
