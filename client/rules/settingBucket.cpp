/*
 * Keeps the client's typed settings and a string map, and moves them to and from one encrypted
 * file. load() reads the whole file into locals and a separate stringMap, and swaps them in only
 * when every part was read. A damaged file therefore leaves the bucket as it was. save() writes
 * the same order back and ends with commit(). The four integers are atomics used without lock_,
 * while the strings and the map are touched only under lock_; for that reason applyBuildStamp()
 * drops the lock before it calls save().
 */
#include "client/rules/settingBucket.h"

#include "client/rules/protectionDB.h"
#include "foundation/slEncryptedFileObject.h"

namespace vel {

namespace {

// The map part of the file, read aside so that a damaged file changes nothing.
class stringMap : public mapDB<wstr, wstr> {
public:
    wstr keyToString(const wstr& key) const override { return key; }
    wstr valueToString(const wstr& value) const override { return value; }
    wstr stringToKey(wstr_view line) const override { return wstr(line); }
    wstr stringToValue(wstr_view line) const override { return wstr(line); }
};

// Cuts a string to the length lengthWithin allows inside kSettingStringCapacity - 1 units. This is
// the form a string has after a save and a load, so both paths store the same text.
wstr storedForm(const wstr& text) { return text.substr(0, lengthWithin(text, kSettingStringCapacity - 1)); }

// The highest age bit of a rating, 0 when none is set.
int32_t highestAgeBit(int32_t rating) {
    // Starts at kAge18Plus and halves each step, so only the single bits between the two constants
    // are tested, and the highest one that is set wins.
    for (int32_t bit = kAge18Plus; bit >= kAge3Plus; bit >>= 1)
        if (rating & bit) return bit;
    return 0;
}

}  // namespace

settingBucket::settingBucket() : settingBucket(fromUtf8(platform::portalAddress())) {}

settingBucket::settingBucket(wstr_view portalAddress) : server_(wstr(portalAddress) + kSoftwareFolderPath) {}

bool settingBucket::load(const std::string& folder) {
    // Without a folder the path is cleared, so a later save() refuses rather than write to a bare
    // file name.
    if (folder.empty()) {
        filePath_.clear();
        return false;
    }
    filePath_ = folder + kSettingsFileName;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::openExisting)) return false;

    uint32_t numbers[4];
    for (uint32_t& n : numbers)
        if (!file.readRaw32(n)) return false;
    wstr password, pcId, buildDate;
    // Any record the file can hold is taken and cut here: a long password or
    // address from the portal must not cost every other setting.
    for (wstr* text : {&password, &pcId, &buildDate}) {
        // Each string may be read up to kWorkBufferSize and is then cut with storedForm. A failed
        // read returns before anything in the bucket has changed.
        if (!file.readString(*text, kWorkBufferSize)) return false;
        *text = storedForm(*text);
    }
    stringMap map;
    if (!map.loadText(file)) return false;

    // Only now, with the whole file read, are the values taken. The integers need no lock; the
    // strings and the map are swapped under lock_ so readers never see half of them.
    currentMode_.store(static_cast<int32_t>(numbers[0]), std::memory_order_relaxed);
    updateFrequency_.store(static_cast<int32_t>(numbers[1]), std::memory_order_relaxed);
    logActivity_.store(static_cast<int32_t>(numbers[2]), std::memory_order_relaxed);
    maxAgeRating_.store(static_cast<int32_t>(numbers[3]), std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(lock_);
    password_ = std::move(password);
    pcId_ = std::move(pcId);
    buildDate_ = std::move(buildDate);
    mapDB::clear();
    map.forEach([this](const wstr& key, const wstr& value) { add(key, value); });
    return true;
}

bool settingBucket::save() {
    if (filePath_.empty()) return false;
    slEncryptedFileObject file;
    if (!file.open(filePath_, slEncryptedFileObject::Disposition::createAlways)) return false;
    // The mode is masked with kModeStoredBits, so the run-time update bits never reach the file: a
    // mode of 0x100041 is stored as 0x41.
    const uint32_t numbers[4] = {static_cast<uint32_t>(currentMode() & kModeStoredBits),
                                 static_cast<uint32_t>(updateFrequency()), static_cast<uint32_t>(logActivity()),
                                 static_cast<uint32_t>(maxAgeRating())};
    for (uint32_t n : numbers)
        if (!file.writeRaw32(n)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    for (const wstr* text : {&password_, &pcId_, &buildDate_})
        if (!file.writeString(storedForm(*text), kSettingStringCapacity)) return false;
    if (!saveText(file)) return false;
    // The result of commit() is the result of the save; any failed write returns false before it
    // is reached.
    return file.commit();
}

void settingBucket::setNumber(wstr_view key, int32_t value) {
    if (key == kKeyCurrentMode)
        currentMode_.store(value, std::memory_order_relaxed);
    else if (key == kKeyUpdateFrequency)
        updateFrequency_.store(value, std::memory_order_relaxed);
    else if (key == kKeyLogActivity)
        logActivity_.store(value, std::memory_order_relaxed);
    else if (key == kKeyMaxAgeRating)
        maxAgeRating_.store(value, std::memory_order_relaxed);
}

void settingBucket::setString(wstr_view key, wstr_view value) {
    std::lock_guard<std::mutex> guard(lock_);
    // The four typed strings go to their fields, server included. Every other key lands in the
    // map.
    if (key == kKeyPcId)
        pcId_ = value;
    else if (key == kKeyPassword)
        password_ = value;
    else if (key == kKeyServer)
        server_ = value;
    else if (key == kKeyBuildDate)
        buildDate_ = value;
    else
        replace(key, wstr(value));  // a later value wins, even over an empty one
}

wstr settingBucket::get(wstr_view key) const {
    std::lock_guard<std::mutex> guard(lock_);
    const wstr* value = lookup(key);
    return value ? *value : wstr();
}

void settingBucket::clearCategories() {
    std::lock_guard<std::mutex> guard(lock_);
    mapDB::clear();
}

size_t settingBucket::mapSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return size();
}

wstr settingBucket::statusText() const {
    const int32_t mode = currentMode();
    wstr text = u"Current Protection Status is ";
    // Protection on is checked before all-websites-blocked, so a mode with both bits reads ON. The
    // default 65 (0x41) gives ON with White List Mode.
    if (mode & kModeProtectionOn)
        text += u"ON";
    else if (mode & kModeAllWebsitesBlocked)
        text += u"All Websites Blocked";
    else
        text += u"OFF";
    text += (mode & kModeWhiteList) ? u" (White List Mode)" : u" (Black List Mode)";
    text += u" Maximum Age Rating ";
    if (const int32_t bit = highestAgeBit(maxAgeRating())) text += protectionDB::ageRatingText(bit);
    text += logActivity() ? u" Activity Logging Enabled" : u" Activity Logging Disabled";
    return text;
}

bool settingBucket::applyBuildStamp() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Compare and set under lock_, then release it, because save() takes the same std::mutex.
        if (buildDate_ == kClientBuildStamp) return false;
        buildDate_ = kClientBuildStamp;
    }
    // ~(0x100000 - 1) is every bit from 0x100000 up, so both update bits are cleared.
    clearModeBits(~(kModeUpdateWaiting - 1));
    save();
    return true;
}

wstr settingBucket::pcId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pcId_;
}

wstr settingBucket::password() const {
    std::lock_guard<std::mutex> guard(lock_);
    return password_;
}

wstr settingBucket::server() const {
    std::lock_guard<std::mutex> guard(lock_);
    return server_;
}

wstr settingBucket::buildDate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return buildDate_;
}

wstr settingBucket::installerAddress() const { return server() + kInstallerFileName; }

}  // namespace vel
