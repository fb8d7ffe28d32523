#pragma once
// Whose a process or a socket peer is: the kernel's view of user ids.
#include <sys/types.h>

#include <optional>

#include "platform/SeqPacketSocket.h"

namespace platform {

struct ProcessUids {
    uid_t real = 0;
    uid_t effective = 0;
};

// The real and effective user of a process (/proc/PID/status); nothing when it
// is gone or cannot be read.
std::optional<ProcessUids> processUids(pid_t pid);

// The peer of a connected unix socket (SO_PEERCRED).
std::optional<PeerCredentials> socketPeer(int fd);

// Accounts of people, as the account tools number them: 1000 and above, but
// not "nobody" (65534). Everything else is root or a system account.
bool isLoginAccount(uid_t uid);

}  // namespace platform
