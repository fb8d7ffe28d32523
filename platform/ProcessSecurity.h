#pragma once
// Guards of a process that holds what other accounts must not see (the
// parent's password, the rules) or must not change.
#include "platform/ErrorOr.h"

namespace platform {

// No core dump, and no ptrace attach or /proc/PID/mem read by other
// processes of the same account: only root (or the kernel) reaches in.
Status makeNotDumpable();
// True when this process is not dumpable.
bool notDumpable();

}  // namespace platform
