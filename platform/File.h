#pragma once
// Disk files by descriptor: whole reads and writes, and the pieces of an
// all-or-nothing replace (a temporary file beside the target, synced, then
// renamed over it).
#include <cstddef>
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

// Opens an existing file for reading only.
ErrorOr<FileDescriptor> openFileForReading(const std::string& path);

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
