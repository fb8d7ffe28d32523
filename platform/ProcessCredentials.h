#pragma once
// Whose a process or a socket peer is: the kernel's view of user ids. A
// process inside execve still shows the credentials it had before the call,
// so for a start held at the gate these are the starting account's.
#include <sys/types.h>

#include <optional>

#include "platform/ErrorOr.h"
#include "platform/SeqPacketSocket.h"

namespace platform {

struct ProcessUserIds {
    uid_t real = 0;
    uid_t effective = 0;
};

// The real and effective user of a process (/proc/PID/status). Fails when the
// process is gone or its status cannot be read or understood.
ErrorOr<ProcessUserIds> processUserIds(pid_t pid);

// The peer of a connected unix socket (SO_PEERCRED).
std::optional<PeerCredentials> socketPeer(int fd);

// Accounts of people, as the account tools number them: 1000 and above, but
// not "nobody" (65534). Everything else is root or a system account.
bool isLoginAccount(uid_t uid);

}  // namespace platform
