#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/Environment.h"

namespace platform {
namespace {

ErrorOr<FileDescriptor> openLockFile(const std::string& name) {
    if (!makeDirectories(mutexDir(), 0777)) return Error::fromErrno("create " + mutexDir());
    const std::string path = NamedMutex::lockFilePath(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::fromErrno("open " + path);
    ::fchmod(fd, 0666);  // every user's processes test the same lock
    return FileDescriptor(fd);
}

}  // namespace

std::string NamedMutex::lockFilePath(const std::string& name) {
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\' || c == ':') ? '_' : c;
    return mutexDir() + "/" + file;
}

ErrorOr<NamedMutex> NamedMutex::create(const std::string& name) {
    auto fd = openLockFile(name);
    if (!fd) return fd.error();
    if (::flock(fd.value().get(), LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        return Error{err == EWOULDBLOCK ? EEXIST : err, "mutex " + name};
    }
    return NamedMutex(fd.release());
}

bool NamedMutex::exists(const std::string& name) {
    int fd = ::open(lockFilePath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FileDescriptor guard(fd);
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace platform
