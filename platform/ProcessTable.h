#pragma once
// What the client asks about running processes, read from /proc: the file
// name and full path of the program (/proc/PID/exe) and the command line
// (/proc/PID/cmdline, arguments joined by blanks). Processes that vanish or
// that we may not inspect are skipped.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ErrorOr.h"

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;            // file name of the program, e.g. "firefox"
    std::string executablePath;  // empty when the link cannot be read
    std::string commandLine;     // empty for kernel threads
};

// This process's own id.
pid_t currentProcessId();

// Every process of the system but kernel threads.
std::vector<ProcessInfo> listProcesses();
// One process; nullopt when it does not exist (any more).
std::optional<ProcessInfo> queryProcess(pid_t pid);

// Ends a process at once. There is no exit code to force on this system.
// Goes through a pidfd, so a recycled process id is never hit.
Status terminateProcess(pid_t pid);

}  // namespace platform
