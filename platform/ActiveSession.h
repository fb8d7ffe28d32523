#pragma once
// The user of the active graphical session (logind's active session on
// seat0), the one account whose interface host the client talks to.
#include <sys/types.h>

#include <optional>

namespace platform {

// Nothing when logind is not there or no session is active on seat0.
std::optional<uid_t> activeSessionUser();

}  // namespace platform
