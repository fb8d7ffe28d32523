#pragma once
// The client's configuration as the portal sets it: typed settings with their
// defaults, and every further string setting (intervals, categories) in a
// string map. Stored as "settings.vel": four plain 32-bit integers after the
// cipher header, then the encrypted strings password, pcId and buildDate,
// then the map's text form.
//
// Thread safety: the integers are atomics and the strings and the map sit
// under a small lock of the bucket's own, so the decision path may read them
// while the portal thread changes them. The client lock still orders whole
// batches of changes against each other.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/WideString.h"
#include "foundation/mapDB.h"
#include "platform/Configuration.h"

namespace vel {

inline constexpr char kSettingsFileName[] = "settings.vel";
inline constexpr char16_t kInstallerFileName[] = u"velTMBSetup.exe";
// The build stamp of this client; a bucket saved by another build is brought
// up to it at start-up.
inline constexpr const auto& kClientBuildStamp = platform::kBuildStampWide;
// Where the software folder lies below the portal host.
inline constexpr char16_t kSoftwareFolderPath[] = u"//system//software//";

// Setting keys.
inline constexpr char16_t kKeyCurrentMode[] = u"currentMode";
inline constexpr char16_t kKeyUpdateFrequency[] = u"updateFrequency";
inline constexpr char16_t kKeyLogActivity[] = u"logActivity";
inline constexpr char16_t kKeyMaxAgeRating[] = u"maxAgeRating";
inline constexpr char16_t kKeyPcId[] = u"pcId";
inline constexpr char16_t kKeyPassword[] = u"password";
inline constexpr char16_t kKeyServer[] = u"server";
inline constexpr char16_t kKeyBuildDate[] = u"buildDate";

// currentMode bits.
inline constexpr int32_t kModeProtectionOn = 0x1;
inline constexpr int32_t kModeAllWebsitesBlocked = 0x2;
inline constexpr int32_t kModeEverythingAllowed = 0x4;
inline constexpr int32_t kModeWhiteList = 0x40;
inline constexpr int32_t kModeUnlistedAllowed = 0x80;
inline constexpr int32_t kModeUpdateWaiting = 0x100000;
inline constexpr int32_t kModeUpdateChallenge = 0x800000;
// Bits kept in the file: the update bits live only while the client runs.
inline constexpr int32_t kModeStoredBits = 0xFFFFF;

inline constexpr int32_t kDefaultMode = 65;
inline constexpr int32_t kDefaultMaxAgeRating = 8192;

// Strings are kept and read back with at most this many units, NUL included;
// a longer string in the file is cut to it.
inline constexpr size_t kSettingStringCapacity = 260;

class settingBucket : protected mapDB<wstr, wstr> {
public:
    // "server" starts as the configured portal's software folder.
    settingBucket();
    explicit settingBucket(wstr_view portalAddress);
    ~settingBucket() override = default;

    wstr keyToString(const wstr& key) const override { return key; }
    wstr valueToString(const wstr& value) const override { return value; }
    wstr stringToKey(wstr_view line) const override { return wstr(line); }
    wstr stringToValue(wstr_view line) const override { return wstr(line); }

    // Remembers dataFolder + "settings.vel"; when that file opens and reads
    // whole, takes its integers, strings (each cut to 259 units) and map. A
    // missing or damaged file leaves everything as it was. Without a data
    // folder nothing is read and save() refuses: the path would otherwise
    // fall into the working folder. True when the file was read.
    bool load(const std::string& dataFolder);
    // Writes the layout to the remembered file; the old file is replaced only
    // when every field was written. Strings longer than 259 units are stored
    // cut to 259, as they would read back. True when saved.
    bool save();
    const std::string& filePath() const { return filePath_; }

    // currentMode, updateFrequency, logActivity, maxAgeRating (exact keys);
    // any other key is ignored.
    void setNumber(wstr_view key, int32_t value);
    // pcId, password, server, buildDate go to their fields; any other key is
    // stored in the map, replacing an older value.
    void setString(wstr_view key, wstr_view value);
    // The map value of `key`, empty when absent.
    wstr get(wstr_view key) const;
    // Empties the map (the portal's clear-categories command); typed fields stay.
    void clearCategories();
    size_t mapSize() const;

    // "Current Protection Status is ON (White List Mode) Maximum Age Rating 12+
    // Activity Logging Enabled" for the defaults.
    wstr statusText() const;

    // Start-up: a bucket last saved by another build takes this build's stamp,
    // loses the mode bits from 0x100000 upwards and is saved. True when it was
    // brought up to date.
    bool applyBuildStamp();

    int32_t currentMode() const { return currentMode_.load(std::memory_order_relaxed); }
    void setCurrentMode(int32_t mode) { currentMode_.store(mode, std::memory_order_relaxed); }
    void addModeBits(int32_t bits) { currentMode_.fetch_or(bits, std::memory_order_relaxed); }
    void clearModeBits(int32_t bits) { currentMode_.fetch_and(~bits, std::memory_order_relaxed); }
    int32_t updateFrequency() const { return updateFrequency_.load(std::memory_order_relaxed); }
    int32_t logActivity() const { return logActivity_.load(std::memory_order_relaxed); }
    int32_t maxAgeRating() const { return maxAgeRating_.load(std::memory_order_relaxed); }

    wstr pcId() const;
    wstr password() const;
    wstr server() const;
    wstr buildDate() const;
    // server followed by "velTMBSetup.exe": the software update download.
    wstr installerAddress() const;

private:
    std::atomic<int32_t> currentMode_{kDefaultMode};
    std::atomic<int32_t> updateFrequency_{0};
    std::atomic<int32_t> logActivity_{1};
    std::atomic<int32_t> maxAgeRating_{kDefaultMaxAgeRating};

    mutable std::mutex lock_;  // guards the strings and the map
    wstr pcId_;
    wstr password_;
    wstr server_;
    wstr buildDate_;
    std::string filePath_;
};

}  // namespace vel
