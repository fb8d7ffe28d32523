/*
 * Sets and reads this process's dumpable flag through prctl. An error from the read counts as
 * dumpable.
 */
#include "platform/ProcessSecurity.h"

#include <sys/prctl.h>

namespace platform {

Status makeNotDumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Error::fromErrno("PR_SET_DUMPABLE");
    return Ok{};
}

bool notDumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform
