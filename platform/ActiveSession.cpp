/*
 * Asks logind for the active session on seat0 and keeps only its uid. The session name is freed.
 */
#include "platform/ActiveSession.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace platform {

std::optional<uid_t> activeSessionUser() {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
    std::free(session);
    return uid;
}

}  // namespace platform
