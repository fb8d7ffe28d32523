#pragma once
// The client's one process-wide record: the client lock and the rule stores it
// guards, shared by the pipe threads, the scheduler, the monitor and the
// window. Created once at start-up and passed to whoever needs it; later parts
// of the client extend it with their members.
#include <mutex>
#include <string>

#include "client/rules/accessTimesDB.h"
#include "client/rules/protectionDB.h"
#include "client/rules/settingBucket.h"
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

    // Where a redirect decision sends the browser: one slot, written by the
    // decision chain and read by the request handler right after.
    wstr redirectTarget() const;
    void setRedirectTarget(wstr_view target);

private:
    mutable std::mutex lock_;
    const platform::Clock& clock_;
    protectionDB protection_;
    protectionDB user_;
    settingBucket settings_;
    accessTimesDB accessTimes_;

    mutable std::mutex redirectLock_;
    wstr redirectTarget_;
};

}  // namespace vel
