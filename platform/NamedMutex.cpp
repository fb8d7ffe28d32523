/*
 * Takes and tests single-instance locks. create maps the name to a lock file in the private mutex
 * folder and holds a whole-file write lock on it for as long as the returned NamedMutex keeps its
 * descriptor. query and exists only ask the kernel whether that lock is held.
 */
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/Environment.h"
#include "platform/File.h"

namespace platform {
namespace {

constexpr unsigned kMutexFolderMode = 0700;
constexpr unsigned kLockFileMode = 0600;

// A start of zero with a length of zero covers the whole file, however far it grows.
flock wholeFile(short type) {
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

std::string NamedMutex::lockFilePath(const std::string& name) {
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\' || c == ':' || c == '\0') ? '_' : c;
    return mutexDir() + "/" + file;
}

ErrorOr<NamedMutex> NamedMutex::create(const std::string& name) {
    if (auto folder = preparePrivateDirectory(mutexDir(), kMutexFolderMode); !folder) return folder.error();
    auto fd = openPrivateFile(lockFilePath(name), kLockFileMode);
    if (!fd) return fd.error();
    flock lock = wholeFile(F_WRLCK);
    // F_OFD_SETLK does not wait. A lock held elsewhere fails at once with EAGAIN or EACCES, and
    // both are reported as EEXIST.
    if (::fcntl(fd.value().get(), F_OFD_SETLK, &lock) != 0) {
        const int err = errno;
        return Error{(err == EAGAIN || err == EACCES) ? EEXIST : err, "mutex " + name};
    }
    return NamedMutex(fd.release());
}

ErrorOr<bool> NamedMutex::query(const std::string& name) {
    auto fd = openFileForReading(lockFilePath(name));
    if (!fd) {
        if (fd.error().code == ENOENT) return false;
        return fd.error();
    }
    // Asks whether a write lock could be taken; nothing is taken.
    flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd.value().get(), F_OFD_GETLK, &lock) != 0) return Error::fromErrno("query mutex " + name);
    // F_OFD_GETLK rewrites l_type to F_UNLCK when the write lock could be taken.
    return lock.l_type != F_UNLCK;
}

bool NamedMutex::exists(const std::string& name) {
    auto held = query(name);
    // Any error, EACCES included, counts here as not held.
    return held.ok() && held.value();
}

}  // namespace platform
