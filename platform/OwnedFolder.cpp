/*
 * Creates folders and sets their owner and mode through a descriptor opened on the folder itself.
 * Also reads the running program's path from /proc/self/exe.
 */
#include "platform/OwnedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/Environment.h"
#include "platform/FileDescriptor.h"

namespace platform {

Status ensureOwnedFolder(const std::string& path, unsigned mode, uid_t owner, gid_t group) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), 0755))
        return Error::fromErrno("create " + path.substr(0, slash));
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Error::fromErrno("create " + path);
    // O_NOFOLLOW and O_DIRECTORY make the open fail on a link or a non-folder. fchown and fchmod
    // then act on what was opened, not on whatever the path names later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + path);
    FileDescriptor folder(fd);
    if (::fchown(fd, owner, group) != 0) return Error::fromErrno("chown " + path);
    if (::fchmod(fd, mode) != 0) return Error::fromErrno("chmod " + path);
    return Ok{};
}

ErrorOr<std::string> runningProgramPath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (got <= 0) return Error::fromErrno("readlink /proc/self/exe");
    return std::string(buffer, static_cast<size_t>(got));
}

}  // namespace platform
