#pragma once
// Which account a process runs as, from /proc/PID/status. A process inside
// execve still shows the credentials it had before the call, so for a start
// held at the gate these are the starting account's.
#include <sys/types.h>

#include "platform/ErrorOr.h"

namespace platform {

struct ProcessUserIds {
    uid_t real = 0;
    uid_t effective = 0;
};

// Fails when the process is gone or its status cannot be read or understood.
ErrorOr<ProcessUserIds> processUserIds(pid_t pid);

}  // namespace platform
