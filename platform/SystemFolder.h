#pragma once
// Folders of system-wide configuration that other programs read (a browser's
// managed policies, desktop entries): owned by root and writable by root only,
// so no other account can put a file of its own beside ours or swap ours out.
#include <sys/types.h>

#include <string>

#include "platform/ErrorOr.h"

namespace platform {

// Creates `path` and its missing parents (0755). The folder itself must be a
// real folder, not a symbolic link; when we run as root it is made root's, and
// write access of group and others is taken away from it.
Status makeSystemFolder(const std::string& path);

// Who owns a file and its permission bits (links followed).
struct FileOwnership {
    uid_t owner = 0;
    unsigned mode = 0;
};
ErrorOr<FileOwnership> fileOwnership(const std::string& path);

// A whole small file; an error when it is missing, is no regular file or is
// larger than `limit`.
ErrorOr<std::string> readSmallFile(const std::string& path, size_t limit);

// Writes `text` to `path` all-or-nothing with exactly `mode`.
Status replaceFile(const std::string& path, const std::string& text, unsigned mode);

}  // namespace platform
