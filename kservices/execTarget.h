#pragma once
// Which file a process that is blocked in execve asked the kernel to run, read
// from /proc/PID/syscall and /proc/PID/mem. The gate uses it to tell the
// loader opened inside the exec of a dynamic program from the loader itself
// started as a program: only in the second case is the loader the file that
// execve was given.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kservices/heldStarts.h"

namespace vel::kservices {

struct syscallState {
    long number = -1;
    std::array<uint64_t, 6> args{};
};

// The text of /proc/PID/syscall: "NR ARG1 ... ARG6 SP PC" with the arguments
// in hexadecimal; "running" and "-1 ..." (not in a system call) give nothing.
std::optional<syscallState> parseSyscallLine(std::string_view text);

// The file that `pid`, blocked in execve or execveat, passed to it; nothing
// when it is in neither or any step cannot be read.
std::optional<fileId> execTargetOf(uint32_t pid);

}  // namespace vel::kservices
