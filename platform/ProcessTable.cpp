#include "platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "platform/FileDescriptor.h"

namespace platform {
namespace {

std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string target(buffer, static_cast<size_t>(n));
    // An unlinked program shows as "... (deleted)"; the path is still its name.
    constexpr std::string_view deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

std::string readCommandLine(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    FileDescriptor guard(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > 65536) break;  // enough for every switch we look for
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

}  // namespace

std::optional<ProcessInfo> queryProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (::access(dir.c_str(), F_OK) != 0) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.executablePath = readLink(dir + "/exe");
    info.commandLine = readCommandLine(pid);
    const std::string& source = info.executablePath;
    info.name = source.substr(source.rfind('/') + 1);
    return info;
}

std::vector<ProcessInfo> listProcesses() {
    std::vector<ProcessInfo> processes;
    DIR* dir = ::opendir("/proc");
    if (!dir) return processes;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        auto info = queryProcess(static_cast<pid_t>(pid));
        if (info && !info->commandLine.empty()) processes.push_back(std::move(*info));
    }
    ::closedir(dir);
    return processes;
}

Status terminateProcess(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return Error::fromErrno("pidfd_open " + std::to_string(pid));
    FileDescriptor guard(fd);
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0)
        return Error::fromErrno("pidfd_send_signal " + std::to_string(pid));
    return Ok{};
}

pid_t currentProcessId() { return ::getpid(); }

}  // namespace platform
