/*
 * Reads a process's real and effective user ids from its /proc status and a connected socket
 * peer's credentials through SO_PEERCRED. Also tells login accounts from root and system accounts
 * by number.
 */
#include "platform/ProcessCredentials.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/File.h"

namespace platform {

ErrorOr<ProcessUserIds> processUserIds(pid_t pid) {
    if (pid <= 0) return Error{EINVAL, "no such process"};
    auto file = openFileForReading("/proc/" + std::to_string(pid) + "/status");
    if (!file) return file.error();
    // The "Uid:" line comes early; the whole status is about 1.5 KiB.
    char text[4096];
    auto got = readUpTo(file.value().get(), text, sizeof text - 1);
    if (!got) return got.error();
    // The NUL ends parsing at what was read. strtoul skips the tab before each number on the Uid
    // line, which gives the real uid first, then the effective one.
    text[got.value()] = '\0';
    const std::string status(text, got.value());
    const size_t line = status.find("\nUid:");
    if (line == std::string::npos) return Error{EIO, "no Uid line in the process status"};
    const char* cursor = status.c_str() + line + 5;
    char* end = nullptr;
    // errno is cleared first, so only a range overflow in these conversions fails the errno check.
    errno = 0;
    const unsigned long real = std::strtoul(cursor, &end, 10);
    if (end == cursor || errno != 0) return Error{EIO, "malformed Uid line in the process status"};
    cursor = end;
    const unsigned long effective = std::strtoul(cursor, &end, 10);
    if (end == cursor || errno != 0) return Error{EIO, "malformed Uid line in the process status"};
    return ProcessUserIds{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
}

std::optional<PeerCredentials> socketPeer(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// (uid_t)-1 is excluded too, since it names no account.
bool isLoginAccount(uid_t uid) { return uid >= 1000 && uid != 65534 && uid != static_cast<uid_t>(-1); }

}  // namespace platform
