#pragma once
// Starting a program as a given account with an environment built from
// nothing, and running helper programs to their end. The service starts the
// client and the interface host this way: nothing of the service's own
// environment leaks into them except what the caller lists.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"
#include "platform/ServiceAccount.h"

namespace platform {

struct LaunchRequest {
    std::string program;                   // full path
    std::vector<std::string> arguments;    // after argv[0], which is the program's file name
    std::string workingDir;                // empty: "/"
    std::optional<Account> account;        // run as this account (needs root); none: as ourselves
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    // Capabilities (CAP_* numbers) the program keeps after dropping to the
    // account: raised as ambient ones, so they survive the exec. Needs root.
    std::vector<int> capabilities;
    // Called in the parent with the new process id before the child may exec,
    // so the caller can know the start as its own before anyone sees it.
    std::function<void(pid_t)> beforeExec;
};

// A started process; owns a pidfd, so a recycled id is never hit. The owner
// reaps it (ended() or wait()); dropping the object does not end the process.
class LaunchedProcess {
public:
    LaunchedProcess() = default;
    LaunchedProcess(pid_t pid, FileDescriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid() const { return pid_; }
    // True once the process has ended (and then it is reaped).
    bool ended();
    // Ends it with SIGKILL and reaps it.
    void kill();

private:
    pid_t pid_ = -1;
    FileDescriptor pidfd_;
    bool ended_ = false;
};

// Forks, drops to the account (supplementary groups, group, user), starts a
// new session, points standard input at /dev/null, closes every other
// descriptor but standard output and error, and execs. Fails with the exec's
// own error when the program cannot be started.
ErrorOr<LaunchedProcess> launchProcess(const LaunchRequest& request);

// Runs a program with the caller's environment and waits for it; its exit
// status (128 + signal when it was killed).
ErrorOr<int> runProgramToEnd(const std::string& program, const std::vector<std::string>& arguments, bool quiet = false);

// "NAME=value" for each of our own environment variables whose name starts with `prefix`.
std::vector<std::string> environmentWithPrefix(const std::string& prefix);

}  // namespace platform
