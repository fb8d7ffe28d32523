#include "platform/SystemFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/File.h"

namespace platform {

Status makeSystemFolder(const std::string& path) {
    if (!makeDirectories(path, 0755)) return Error::fromErrno("create folder " + path);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open folder " + path + " (a link is refused)");
    FileDescriptor guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path);
    if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0)
        return Error::fromErrno("chown " + path);
    if ((st.st_mode & 022) && ::fchmod(fd, st.st_mode & 07755) != 0) return Error::fromErrno("chmod " + path);
    return Ok{};
}

ErrorOr<FileOwnership> fileOwnership(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path);
    return FileOwnership{st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

ErrorOr<std::string> readSmallFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("open " + path);
    FileDescriptor guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path);
    if (!S_ISREG(st.st_mode)) return Error{EINVAL, path + " is no regular file"};
    if (static_cast<unsigned long long>(st.st_size) > limit) return Error{EFBIG, path + " is too large"};
    std::string text(static_cast<size_t>(st.st_size), '\0');
    auto got = readUpTo(fd, text.data(), text.size());
    if (!got) return got.error();
    text.resize(got.value());
    return text;
}

Status replaceFile(const std::string& path, const std::string& text, unsigned mode) {
    auto temporary = createTemporaryBeside(path, mode);
    if (!temporary) return temporary.error();
    Status done = writeAll(temporary.value().fd.get(), text.data(), text.size());
    if (done) done = syncFile(temporary.value().fd.get());
    if (done) done = renameFile(temporary.value().path, path);
    if (!done) ::unlink(temporary.value().path.c_str());
    return done;
}

}  // namespace platform
