#pragma once
// Helpers of the service's tests: programs started as an unprivileged
// account, the velService program as a separate process, rule files and
// requests on "velServicePipe".
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/WideString.h"

namespace vel::servicetest {

// The account the child stands for: a login account's uid with no entry.
inline constexpr uid_t kChildUid = 54321;

struct runResult {
    int execError = 0;  // errno of a failed start
    bool exited = false;
    int exitStatus = -1;
    int signal = 0;
    bool timedOut = false;
    bool ran() const { return execError == 0 && exited && exitStatus == 0; }
};

// Starts `path` as `uid` (no supplementary groups) and waits up to `limit`.
runResult runAs(uid_t uid, const std::string& path, const std::vector<std::string>& args = {},
                std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same, without waiting: the pid (or -1); the caller waits with waitFor.
pid_t startAs(uid_t uid, const std::string& path, const std::vector<std::string>& args = {});
runResult waitFor(pid_t pid, std::chrono::milliseconds limit);

// Runs velService from the build folder with the current environment.
class serviceProcess {
public:
    explicit serviceProcess(const std::string& outputFile);
    ~serviceProcess();
    pid_t pid() const { return pid_; }
    // The exit code once the process ended within `limit`; -1 while it runs.
    int exitCodeWithin(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Writes "user.vel" in the data folder with name -> protection type.
bool writeUserRules(const std::vector<std::pair<std::string, int32_t>>& rules);

// Sends a request (the id alone, or the whole standard request) on
// "velServicePipe" and reads the reply; empty when none came.
wstr askService(wstr_view id, bool wholeRequest = false);

// The pid of the running program whose file name is `name`, or -1.
pid_t findProcess(const std::string& name);

}  // namespace vel::servicetest
