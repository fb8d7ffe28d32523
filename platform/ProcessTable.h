#pragma once
// What the client asks about running processes, read from /proc: the file
// name and full path of the program (/proc/PID/exe) and the command line
// (/proc/PID/cmdline, arguments joined by blanks). Processes that vanish or
// that we may not inspect are skipped.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ErrorOr.h"

namespace platform {

struct ProcessInfo {
    pid_t pid = 0;
    std::string name;            // file name of the program, e.g. "firefox"
    std::string executablePath;  // empty when the link cannot be read
    std::string commandLine;     // empty for kernel threads
    // The command line word by word, as the program received it (a blank
    // inside one argument stays inside it).
    std::vector<std::string> arguments;
};

// What /proc/PID/stat and /proc/PID/status tell about a process's place in
// the process tree. The parent and the start stay the same across exec, so
// they can be read while a start is still held in the kernel.
struct ProcessLineage {
    pid_t parentPid = 0;
    uid_t realUid = 0;
    // Clock ticks after boot at which the process was created: a process id
    // reused by a later process comes with another value.
    unsigned long long startTime = 0;
    // The process that traces it (a debugger can rewrite what it runs); 0 for none.
    pid_t tracerPid = 0;
};

// This process's own id.
pid_t currentProcessId();

// Every process of the system but kernel threads.
std::vector<ProcessInfo> listProcesses();
// One process; nullopt when it does not exist (any more).
std::optional<ProcessInfo> queryProcess(pid_t pid);

// The parent, the real user and the start of one process; nullopt when it
// does not exist (any more) or its files cannot be read.
std::optional<ProcessLineage> processLineage(pid_t pid);
// Parses the text of /proc/PID/stat (the name between the first "(" and the
// last ")" may hold anything, blanks and brackets included).
std::optional<ProcessLineage> parseProcessStat(std::string_view text);

// The files a process has mapped executable (its program, the loader, its
// libraries), each once, in the order of /proc/PID/maps; empty when the map
// cannot be read. A file deleted since keeps the kernel's " (deleted)" mark.
std::vector<std::string> executableMappings(pid_t pid);

// Ends a process at once. There is no exit code to force on this system.
// Goes through a pidfd, so a recycled process id is never hit.
Status terminateProcess(pid_t pid);

}  // namespace platform
