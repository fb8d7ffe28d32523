/*
 * Opens, creates and replaces files through descriptors while refusing links, FIFOs and folders
 * writable by other accounts. Opens go through openNoFollow, which adds no-follow, non-blocking
 * and close-on-exec flags, and then requireRegular, which checks the type on the descriptor and
 * restores blocking mode. A replace uses the pieces in order: createTemporaryBeside, writeAll,
 * syncFile, renameFile over the target, and removeFile when a step fails.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Environment.h"
#include "platform/ServiceAccount.h"

namespace platform {

namespace {

// Opens without following a link in the last place and without waiting for
// a FIFO's writer; the caller checks what it got.
ErrorOr<FileDescriptor> openNoFollow(const std::string& path, int flags, unsigned mode = 0) {
    int fd;
    // The open is repeated while a signal interrupts it; O_NONBLOCK keeps a FIFO from stalling the
    // open until a writer appears.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::fromErrno("open " + path);
    return FileDescriptor(fd);
}

Status requireRegular(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path);
    // The type is checked on the open descriptor, not on the path, so the file checked is the very
    // one later read.
    if (!S_ISREG(st.st_mode)) return Error{EINVAL, "not a regular file: " + path};
    // Reads of a regular file never wait; blocking mode again for plain semantics.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return Ok{};
}

}  // namespace

ErrorOr<FileDescriptor> openFileForReading(const std::string& path) {
    auto fd = openNoFollow(path, O_RDONLY);
    if (!fd) return fd;
    if (auto regular = requireRegular(fd.value().get(), path); !regular) return regular.error();
    return fd;
}

ErrorOr<FileDescriptor> openPrivateFile(const std::string& path, unsigned mode) {
    // O_CREAT without O_EXCL: an existing file is reused, and a missing one is created with mode
    // narrowed by the umask.
    auto fd = openNoFollow(path, O_RDWR | O_CREAT, mode);
    if (!fd) return fd;
    const int raw = fd.value().get();
    if (auto regular = requireRegular(raw, path); !regular) return regular.error();
    struct stat st {};
    if (::fstat(raw, &st) != 0) return Error::fromErrno("stat " + path);
    if (st.st_uid != ::geteuid()) return Error{EPERM, "owned by another account: " + path};
    // The bits are reset only when they differ; e.g. mode 0660 created under umask 022 arrives as
    // 0640 and is set back to 0660.
    if ((st.st_mode & 07777) != mode && ::fchmod(raw, static_cast<mode_t>(mode)) != 0)
        return Error::fromErrno("chmod " + path);
    return fd;
}

Status preparePrivateDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return Error{ENOENT, "no folder"};
    const size_t slash = path.find_last_of('/');
    // Parents are shared folders: readable by all, writable by their owner only.
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash), 0755))
        return Error::fromErrno("create " + path.substr(0, slash));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return Error::fromErrno("create " + path);
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return Error::fromErrno("open folder " + path);
    FileDescriptor fd(raw);
    struct stat st {};
    if (::fstat(raw, &st) != 0) return Error::fromErrno("stat " + path);
    if (st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != mode && ::fchmod(raw, static_cast<mode_t>(mode)) != 0)
            return Error::fromErrno("chmod " + path);
        return Ok{};
    }
    // Root's or the service account's folder (made by the other of the two) is
    // fine as long as nobody else may write in it.
    if (isSystemPart(st.st_uid) && (st.st_mode & 022) == 0) return Ok{};
    return Error{EPERM, "folder open to another account: " + path};
}

ErrorOr<TemporaryFile> createTemporaryBeside(const std::string& target, unsigned mode) {
    // mkostemp replaces the six X's in place, so pattern becomes the real path handed back in
    // TemporaryFile.
    std::string pattern = target + ".new-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return Error::fromErrno("create temporary beside " + target);
    FileDescriptor owned(fd);
    // mkostemp creates the file as 0600; fchmod sets mode exactly, and on failure the new file is
    // unlinked so that none is left behind.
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
        // A write that moves no bytes would otherwise loop forever; it is reported as EIO.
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
        // The end of the file stops early, so the result may be below count, and 0 for an empty
        // file.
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
