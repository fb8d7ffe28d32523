/*
 * Finds the file that a process blocked in execve or execveat is executing. execTargetOf reads
 * /proc/PID/syscall, and parseSyscallLine splits it into a call number and six hexadecimal
 * arguments. stringAt then reads the name argument out of /proc/PID/mem. The name is joined to the
 * process's root, working folder or named descriptor under /proc, and stat gives its device and
 * inode. Any failed step yields nothing.
 */
#include "kservices/execTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/File.h"

namespace vel::kservices {
namespace {

constexpr uint64_t pageBytes = 4096;

std::string procPath(uint32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// The NUL-terminated string at `address` in the process, read a page at a
// time so that a name ending just before an unmapped page is still read.
std::optional<std::string> stringAt(uint32_t pid, uint64_t address) {
    auto memory = platform::openFileForReading(procPath(pid, "mem"));
    if (!memory) return std::nullopt;
    std::string text;
    while (text.size() < PATH_MAX) {
        char chunk[pageBytes];
        // Reads only up to the next page boundary: at address 8176, 8176 % 4096 is 4080, so 16
        // bytes are read, and a name ending there is returned before the page after it is touched.
        const uint64_t want = pageBytes - (address % pageBytes);
        const ssize_t got = ::pread(memory.value().get(), chunk, want, static_cast<off_t>(address));
        if (got <= 0) return std::nullopt;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\0') return text;
            text.push_back(chunk[i]);
        }
        address += static_cast<uint64_t>(got);
    }
    return std::nullopt;  // longer than any path execve accepts
}

}  // namespace

std::optional<syscallState> parseSyscallLine(std::string_view text) {
    const std::string line(text.substr(0, text.find('\n')));
    const char* cursor = line.c_str();
    char* end = nullptr;
    errno = 0;
    syscallState state;
    state.number = std::strtol(cursor, &end, 10);
    // A line starting with -1 fails the sign test, and "running" parses no digits; errno is
    // cleared above because strtol sets it only on error.
    if (end == cursor || errno != 0 || state.number < 0) return std::nullopt;
    for (auto& arg : state.args) {
        cursor = end;
        while (*cursor == ' ') ++cursor;
        if (cursor[0] != '0' || cursor[1] != 'x') return std::nullopt;
        arg = std::strtoull(cursor + 2, &end, 16);
        if (end == cursor + 2 || errno != 0) return std::nullopt;
    }
    return state;
}

std::optional<fileId> execTargetOf(uint32_t pid) {
    auto file = platform::openFileForReading(procPath(pid, "syscall"));
    if (!file) return std::nullopt;
    char buffer[256];
    auto got = platform::readUpTo(file.value().get(), buffer, sizeof buffer);
    if (!got) return std::nullopt;
    const auto state = parseSyscallLine(std::string_view(buffer, got.value()));
    if (!state) return std::nullopt;

    int directory = AT_FDCWD;
    uint64_t name = 0;
    uint64_t flags = 0;
    if (state->number == SYS_execve) {
        name = state->args[0];
    } else if (state->number == SYS_execveat) {
        // The descriptor is an int held in a 64-bit argument: keeping its low 32 bits and
        // sign-extending them preserves AT_FDCWD and other negative values.
        directory = static_cast<int>(static_cast<int32_t>(state->args[0]));
        name = state->args[1];
        flags = state->args[4];
    } else {
        return std::nullopt;
    }
    const auto path = stringAt(pid, name);
    if (!path) return std::nullopt;

    // Resolved as the process would: from its root, its folder or the
    // descriptor it named, following links as execve does.
    std::string target;
    if (path->empty()) {
        // An empty name runs the descriptor itself, which is accepted only with AT_EMPTY_PATH.
        if (!(flags & AT_EMPTY_PATH) || directory < 0) return std::nullopt;
        target = procPath(pid, "fd/") + std::to_string(directory);
    } else if (path->front() == '/') {
        // Prefixing the process's root keeps an absolute name inside any chroot the process is in.
        target = procPath(pid, "root") + *path;
    } else if (directory == AT_FDCWD) {
        target = procPath(pid, "cwd") + "/" + *path;
    } else if (directory >= 0) {
        target = procPath(pid, "fd/") + std::to_string(directory) + "/" + *path;
    } else {
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return std::nullopt;
    return fileId{info.st_dev, info.st_ino};
}

}  // namespace vel::kservices
