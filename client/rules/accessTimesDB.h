#pragma once
// Access times: the parent's weekly windows in which the computer, or one site
// or application, may be used, with a token that says what the window allows.
// Stored as "accesstimes.vel"; the same record text travels inside a
// protection entry's own window.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/WideString.h"
#include "foundation/mapDB.h"
#include "platform/Clock.h"

namespace vel {

inline constexpr char kAccessTimesFileName[] = "accesstimes.vel";

// Weekday bits of `activeDays`: bit number = weekday with Sunday as 0.
inline constexpr int32_t kSunday = 1, kMonday = 2, kTuesday = 4, kWednesday = 8, kThursday = 16, kFriday = 32,
                         kSaturday = 64;

// Bits of `protectionToken`.
inline constexpr int32_t kTokenAllApplications = 0x1;
inline constexpr int32_t kTokenProtectedApplications = 0x2;
inline constexpr int32_t kTokenAllWebsites = 0x4;
inline constexpr int32_t kTokenProtectedWebsites = 0x8;
inline constexpr int32_t kTokenCardEntry = 0x10;

// Capacity of the record text and of `name`, in UTF-16 units with the terminator.
inline constexpr size_t kAccessTimeTextCapacity = 260;

// One window. Hours above 23 reach into the next day; no window spans midnight.
struct accessTime {
    int32_t id = 0;
    int32_t startHour = 0;
    int32_t startMinute = 0;
    int32_t endHour = 0;
    int32_t endMinute = 0;
    int32_t activeDays = 0;
    int32_t protectionToken = 0;
    wstr name;  // at most 259 units

    bool operator==(const accessTime&) const = default;
};

// "id@startHour@startMinute@endHour@endMinute@activeDays@protectionToken@name$",
// at most 259 units. A name that would not fit is cut so that the closing "$"
// always stays; "@", "$" and line breaks in a name become "_" so that the text
// reads back as the same fields.
wstr accessTimeText(const accessTime& record);

// Reads a record text. Fields end at "@" or "$"; the first seven "@" fields
// are the numbers in text order (more are ignored), the field ended by "$" is
// the name (at most 259 units) and ends the record. A field longer than 260
// characters keeps its first 260. Missing numbers stay 0, a missing name stays
// empty. Units above 0xFF read as "?"; the text ends at its first NUL.
accessTime parseAccessTime(wstr_view text);

// Log texts: "Allow All Applications and Allow All Websites and Allow Credit
// Card Entry" for token 21; days as "Monday Tuesday ..." in week order from Monday.
wstr accessTimeTokenText(int32_t token);
wstr accessTimeDaysText(int32_t activeDays);

// One log line is formatted into this many units and cut there.
inline constexpr size_t kAccessTimeLogCapacity = 1638;

// The store: identifier -> window, in ascending identifier order. Owns its
// records. No lock of its own for the map: the client lock guards it. The
// record of the last successful check (`current`) is kept as a copy under a
// small lock of its own, because the checks of protection entries' own
// windows run outside the client lock.
class accessTimesDB : public mapDB<int32_t, accessTime*> {
public:
    explicit accessTimesDB(const platform::Clock& clock = platform::systemClock());
    ~accessTimesDB() override;

    wstr keyToString(const int32_t& key) const override;
    wstr valueToString(accessTime* const& record) const override;
    int32_t stringToKey(wstr_view line) const override;
    accessTime* stringToValue(wstr_view line) const override;

    // Remembers dataFolder + "accesstimes.vel"; when that file opens and reads
    // whole, replaces the content with its records. A missing or damaged file
    // leaves the content as it was. Without a data folder nothing is read and
    // save() refuses. True when the file was read.
    bool load(const std::string& dataFolder);
    // Writes every record to the remembered file; the old file is replaced only
    // when all were written. True when saved.
    bool save();
    const std::string& filePath() const { return filePath_; }

    // Stores a window under `id`, replacing any window with that identifier.
    // The name keeps at most 259 units, up to its first NUL.
    void addAccessTime(int32_t id, int32_t startHour, int32_t startMinute, int32_t endHour, int32_t endMinute,
                       int32_t activeDays, int32_t protectionToken, wstr_view name);
    void addAccessTime(const accessTime& record);
    // Frees every record and forgets `current`.
    void clear();

    // Checks one window against the clock; when it is open, `current` becomes
    // that window and `token` its protectionToken.
    bool isActive(const accessTime& record, int32_t& token);
    // The first open window in ascending identifier order gives `token`.
    // An empty store reads no clock.
    bool anyActive(int32_t& token);
    // The window of the last successful check; empty after a failed one.
    std::optional<accessTime> current() const;

    // Appends one HTML line per window, in identifier order:
    // <div><span class='logText'>id, token text, name, From hh:mm, To hh:mm on {days}</span></div>
    // The name is HTML-escaped and cut, if need be, so that a line keeps
    // within kAccessTimeLogCapacity - 1 units with its closing tags.
    void writeLog(wstr& out) const;

    // The window check on its own, for a given view of today; no side effects.
    static bool isOpen(const accessTime& record, const platform::LocalDay& day);

protected:
    void releaseValue(accessTime*& record) override;

private:
    void setCurrent(const accessTime* record);

    const platform::Clock& clock_;
    std::string filePath_;
    mutable std::mutex currentLock_;
    std::optional<accessTime> current_;
};

}  // namespace vel
