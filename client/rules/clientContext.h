#pragma once
// The client's one process-wide record: the client lock and the rule stores it
// guards, shared by the pipe threads, the scheduler, the monitor and the
// window. Created once at start-up and passed to whoever needs it; later parts
// of the client extend it with their members.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/rules/accessTimesDB.h"
#include "client/rules/clientEventSink.h"
#include "client/rules/protectionDB.h"
#include "client/rules/settingBucket.h"
#include "client/rules/volumeList.h"
#include "foundation/LinkList.h"
#include "foundation/WideString.h"
#include "platform/Clock.h"

namespace vel {

class clientContext {
public:
    explicit clientContext(const platform::Clock& clock = platform::systemClock());
    clientContext(const clientContext&) = delete;
    clientContext& operator=(const clientContext&) = delete;

    // The client lock: every lookup in and change of the protection databases
    // and the access-time store happens under it.
    std::mutex& lock() const { return lock_; }

    // Loaded from "protection.vel"; the portal supplies it whole.
    protectionDB& protectionDatabase() { return protection_; }
    // Loaded from and saved to "user.vel".
    protectionDB& userDatabase() { return user_; }
    settingBucket& settings() { return settings_; }
    accessTimesDB& accessTimes() { return accessTimes_; }
    const platform::Clock& clock() const { return clock_; }

    // Loads "protection.vel", then "user.vel", then the settings and the
    // access times from the data folder, under the client lock. Missing files
    // leave their stores as they were.
    void loadStores(const std::string& dataFolder);

    // The window, or a test's recorder; null until the context starts.
    clientEventSink* eventSink() const { return eventSink_.load(); }
    void setEventSink(clientEventSink* sink) { eventSink_.store(sink); }

    // The text the challenge page shows and the path of the process concerned,
    // with the flags of the request they belong to. Published for a parked
    // request only; each request keeps its own values while it is handled.
    struct challengeText {
        wstr messageText;
        wstr secondText;
        uint32_t requestFlags = 0;
    };
    challengeText challenge() const;
    void setChallenge(challengeText text);

    // Flags shared by the pipe threads, the monitor, the scheduler and the window.
    std::atomic<bool> temporaryAccess{false};   // the 20-minute access time runs
    std::atomic<bool> challengeShowing{false};  // a challenge page is on screen
    std::atomic<bool> uninstallOnExit{true};    // cleared by the service's stop message
    // The checks below tell systems before major version 6 apart; this
    // platform behaves as a later one. Tests lower it.
    std::atomic<int> osMajorVersion{6};

    // The browsers started without the helper that the monitor watches, with
    // what the browser start check keeps beside them. Guarded by browserLock().
    std::mutex& browserLock() const { return browserLock_; }
    LinkList<uint32_t>& browserWatchList() { return browserWatch_; }
    wstr browserPath;
    bool relaunch = false;
    bool privateSwitch = false;
    // Browsers the parent let run without the helper. The start time tells a
    // reused process id from the process that was let through.
    struct browserPermit {
        uint32_t pid = 0;
        unsigned long long startTime = 0;
        bool operator==(const browserPermit&) const = default;
    };
    std::vector<browserPermit> permittedBrowsers;
    // Until when the browser the client starts again itself is let through.
    std::chrono::steady_clock::time_point relaunchUntil{};

    // What the portal's last batch changed, for the window's activity log.
    struct batchChanges {
        bool settings = false;
        bool accessTimes = false;
        bool userProtection = false;
        bool protectionFile = false;  // an update file replaced a rule file
    };
    batchChanges lastBatchChanges() const {
        std::lock_guard<std::mutex> guard(batchLock_);
        return batch_;
    }
    void setLastBatchChanges(batchChanges changes) {
        std::lock_guard<std::mutex> guard(batchLock_);
        batch_ = changes;
    }

    // Device paths to drive paths, for image names of processes.
    volumeList& volumes() { return volumes_; }

private:
    mutable std::mutex lock_;
    const platform::Clock& clock_;
    protectionDB protection_;
    protectionDB user_;
    settingBucket settings_;
    accessTimesDB accessTimes_;

    std::atomic<clientEventSink*> eventSink_{nullptr};
    mutable std::mutex challengeLock_;
    challengeText challenge_;
    mutable std::mutex batchLock_;
    batchChanges batch_;
    mutable std::mutex browserLock_;
    LinkList<uint32_t> browserWatch_;
    volumeList volumes_;
};

}  // namespace vel
