#pragma once
// Folders whose owner and mode matter: created when missing and then set to
// exactly the owner and mode given. A symbolic link or a non-folder in the
// place is refused, so nobody can redirect the stack's files elsewhere.
#include <sys/types.h>

#include <string>

#include "platform/ErrorOr.h"

namespace platform {

Status ensureOwnedFolder(const std::string& path, unsigned mode, uid_t owner, gid_t group);

// Full path of the running program.
ErrorOr<std::string> runningProgramPath();

}  // namespace platform
