#pragma once
// Keeps the client program running and the interface host shown. The client
// (velClient) is started from the service's own folder as the service
// account, with an environment that holds nothing of ours but the VEL_*
// settings; the interface host (velci), when installed, is started into the
// active graphical session of seat0 as that session's user, and again into
// each new session that becomes active. In a sandbox (the service not root,
// or $VEL_SERVICE_ACCOUNT naming the invoking user) both run as the invoking
// user. Starts are serialised by the launch lock.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/AccountProcess.h"

namespace vel {

struct sessionLauncherOptions {
    std::string programDir;  // with a trailing '/'
    // A started client that has not taken its mutex by then is ended.
    std::chrono::milliseconds clientStartLimit = std::chrono::seconds(20);
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100);
};

class sessionLauncher {
public:
    explicit sessionLauncher(sessionLauncherOptions options);
    ~sessionLauncher();
    sessionLauncher(const sessionLauncher&) = delete;
    sessionLauncher& operator=(const sessionLauncher&) = delete;

    // True when the client runs: at once when its mutex exists, else after
    // starting it and seeing the mutex appear; false when the start failed,
    // the started client ended first or did not come up in time, or the
    // launcher is stopping.
    bool launchClient();
    static bool clientRunning();
    // Ends the client this launcher started, when it still runs.
    void endClient();
    // True once for a process this launcher has just started.
    bool takeOwnLaunch(pid_t pid);

    // Follows the login manager's active session (no-op without one).
    void startFollowingSessions();
    // No launches any more; ends the session follower.
    void stop();

    bool sandbox() const { return sandbox_; }

private:
    std::vector<std::string> baseEnvironment(const platform::Account* account) const;
    bool startInterfaceHostLocked();
    void followSessions();
    std::optional<platform::LaunchedProcess> launch(const std::string& program,
                                                    const std::optional<platform::Account>& account,
                                                    std::vector<std::string> environment,
                                                    std::vector<int> capabilities = {});

    sessionLauncherOptions options_;
    bool sandbox_ = false;

    std::mutex launchLock_;
    std::optional<platform::LaunchedProcess> client_;
    std::optional<platform::LaunchedProcess> interfaceHost_;
    std::string interfaceHostSession_;

    std::mutex ownLock_;
    std::set<pid_t> ownLaunches_;

    std::mutex stopLock_;
    std::condition_variable stopChanged_;
    bool stopping_ = false;
    std::thread follower_;
};

}  // namespace vel
