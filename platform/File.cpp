#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

ErrorOr<FileDescriptor> openFileForReading(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::fromErrno("open " + path);
    return FileDescriptor(fd);
}

ErrorOr<TemporaryFile> createTemporaryBeside(const std::string& target, unsigned mode) {
    std::string pattern = target + ".new-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("create temporary beside " + target);
    FileDescriptor owned(fd);
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        Error err = Error::fromErrno("chmod " + pattern);
        ::unlink(pattern.c_str());
        return err;
    }
    return TemporaryFile{std::move(owned), std::move(pattern)};
}

Status writeAll(int fd, const void* bytes, size_t count) {
    auto p = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("write");
        if (n == 0) return Error{EIO, "write made no progress"};
        p += n;
        count -= static_cast<size_t>(n);
    }
    return Ok{};
}

ErrorOr<size_t> readUpTo(int fd, void* bytes, size_t count) {
    auto p = static_cast<char*>(bytes);
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(fd, p + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("read");
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

Status syncFile(int fd) {
    if (::fsync(fd) != 0) return Error::fromErrno("fsync");
    return Ok{};
}

Status renameFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno("rename " + from + " to " + to);
    return Ok{};
}

Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Error::fromErrno("unlink " + path);
    return Ok{};
}

ErrorOr<unsigned> fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path);
    return static_cast<unsigned>(st.st_mode & 07777);
}

}  // namespace platform
