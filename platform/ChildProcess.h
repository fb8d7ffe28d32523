#pragma once
// A helper program started as this process's own child, with one socket
// handed down to it as descriptor 3, and reaped by its parent.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ErrorOr.h"

namespace platform {

// The descriptor number the child finds its socket at.
inline constexpr int kChildSocketFd = 3;

// Runs `path` with `arguments`; `socketFd` becomes the child's descriptor 3
// (every other descriptor of ours closes on exec).
ErrorOr<pid_t> startChild(const std::string& path, const std::vector<std::string>& arguments, int socketFd);
// The child's exit code once it has ended (reaping it); nothing while it runs.
// A child ended by a signal reads as 128 plus the signal's number.
std::optional<int> childExitCode(pid_t child);

}  // namespace platform
