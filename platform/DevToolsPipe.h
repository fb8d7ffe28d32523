#pragma once
// A browser started with its debugging protocol on a pipe pair: the browser
// reads commands on its descriptor 3 and writes replies and events on its
// descriptor 4. No port is opened, so no other process can reach the
// protocol. The pipe ends are close-on-exec on our side.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

struct PipedBrowser {
    pid_t pid = -1;
    FileDescriptor toBrowser;    // commands
    FileDescriptor fromBrowser;  // replies and events
};

// Starts `program` with `arguments` (argv[0] is the program) and the pipe
// pair on descriptors 3 and 4; standard input is /dev/null, and so is
// standard error when `quiet` (the browser reports much that is no fault).
ErrorOr<PipedBrowser> startWithDevToolsPipe(const std::string& program, const std::vector<std::string>& arguments,
                                            bool quiet = false);

// Reads what is there (blocking); 0 at the end of the pipe.
ErrorOr<size_t> readPipe(int fd, char* buffer, size_t capacity);
// Writes all of `bytes`; fails when the reader went away.
Status writePipe(int fd, std::string_view bytes);
// Waits for the process to end; its exit status, or 128 + signal.
int waitForExit(pid_t pid);
// A write to a pipe whose reader is gone fails instead of ending the process.
void ignoreBrokenPipes();
// True when this process runs as root (Chromium then refuses its sandbox).
bool runningAsRoot();
// Asks the process to end (SIGTERM).
void askToEnd(pid_t pid);

}  // namespace platform
