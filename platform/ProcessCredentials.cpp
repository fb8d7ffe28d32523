#include "platform/ProcessCredentials.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

std::optional<ProcessUids> processUids(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[2048];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    buffer[got] = '\0';
    const char* line = std::strstr(buffer, "\nUid:");
    if (!line) return std::nullopt;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line + 5, "%lu %lu", &real, &effective) != 2) return std::nullopt;
    return ProcessUids{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
}

std::optional<PeerCredentials> socketPeer(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool isLoginAccount(uid_t uid) { return uid >= 1000 && uid != 65534 && uid != static_cast<uid_t>(-1); }

}  // namespace platform
