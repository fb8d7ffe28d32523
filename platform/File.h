#pragma once
// Disk files by descriptor: whole reads and writes, and the pieces of an
// all-or-nothing replace (a temporary file beside the target, synced, then
// renamed over it).
#include <cstddef>
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

// Opens an existing regular file for reading only. A symbolic link in the
// file's place is refused (ELOOP), and so is anything that is not a regular
// file (EINVAL): a FIFO planted there would block the open or the reads.
ErrorOr<FileDescriptor> openFileForReading(const std::string& path);
// Opens a regular file for reading and writing, creating it with `mode` when
// missing; never through a link, never a FIFO or device. A file owned by
// another account is refused (EPERM); one of ours is set to `mode`.
ErrorOr<FileDescriptor> openPrivateFile(const std::string& path, unsigned mode);
// Makes sure `path` is a folder (creating it and its parents when missing)
// that no other account can write: owned by this process's user, and then
// set to `mode`, or owned by root or the service account and closed to group
// and others. Anything
// else (a link, another account's folder) is refused with EPERM.
Status preparePrivateDirectory(const std::string& path, unsigned mode);

struct TemporaryFile {
    FileDescriptor fd;
    std::string path;
};
// Creates a new, uniquely named file in the folder of `target` with exactly
// `mode` (the umask does not narrow it).
ErrorOr<TemporaryFile> createTemporaryBeside(const std::string& target, unsigned mode);

// Writes all `count` bytes, retrying short writes.
Status writeAll(int fd, const void* bytes, size_t count);
// Reads until `count` bytes or the end of the file; the number read.
ErrorOr<size_t> readUpTo(int fd, void* bytes, size_t count);

Status syncFile(int fd);
// Atomically replaces `to` with `from` (same file system).
Status renameFile(const std::string& from, const std::string& to);
Status removeFile(const std::string& path);
// Permission bits of a path, for checks.
ErrorOr<unsigned> fileMode(const std::string& path);

}  // namespace platform
