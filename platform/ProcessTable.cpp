/*
 * Reads process facts straight from /proc: a program's path and arguments, the list of all
 * processes, the parent, start time, real user and tracer from stat and status, and the executable
 * files mapped in. Unreadable files are treated as empty, so most queries return partial or empty
 * results rather than errors. terminateProcess kills through a pidfd.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "platform/FileDescriptor.h"

namespace platform {
namespace {

std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    // readlink does not terminate the buffer. Any failure gives an empty path.
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (n <= 0) return {};
    std::string target(buffer, static_cast<size_t>(n));
    // An unlinked program shows as "... (deleted)"; the path is still its name.
    constexpr std::string_view deleted = " (deleted)";
    // For example, "/usr/bin/x (deleted)" becomes "/usr/bin/x".
    if (target.size() > deleted.size() && target.ends_with(deleted)) target.resize(target.size() - deleted.size());
    return target;
}

// Reads a small /proc file whole; empty when it cannot be read.
std::string readProcFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    FileDescriptor guard(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The text can run past limit by up to one 4096-byte buffer. EINTR is retried, and any
        // other error or the end keeps what was read.
        if (text.size() > limit) break;  // enough for every switch we look for
    }
    return text;
}

// The NUL-separated words of /proc/PID/cmdline.
std::vector<std::string> splitArguments(std::string raw) {
    std::vector<std::string> words;
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    if (raw.empty()) return words;
    size_t from = 0;
    for (;;) {
        const size_t end = raw.find('\0', from);
        words.push_back(raw.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return words;
}

// Words are joined with single blanks and no quoting, so the text cannot be split back into the
// same arguments.
std::string joinArguments(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

bool readNumberField(std::string_view& rest, unsigned long long& value) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // from_chars takes no sign, fails on overflow, and rest moves past the digits only on success.
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return true;
}

bool skipField(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return false;
    const size_t end = rest.find(' ');
    // With no further blank, the field runs to the end of the text.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return true;
}

}  // namespace

std::optional<ProcessInfo> queryProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    // A missing /proc entry means no such process. An entry whose files cannot be read still
    // yields info, with empty fields.
    if (::access(dir.c_str(), F_OK) != 0) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.executablePath = readLink(dir + "/exe");
    info.arguments = splitArguments(readProcFile(dir + "/cmdline", 65536));
    info.commandLine = joinArguments(info.arguments);
    const std::string& source = info.executablePath;
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path, or an empty
    // one, becomes the name.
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
        // Only all-digit entries are processes. Those with no command line, such as kernel
        // threads, are left out.
        if (*end != '\0' || pid <= 0) continue;
        auto info = queryProcess(static_cast<pid_t>(pid));
        if (info && !info->commandLine.empty()) processes.push_back(std::move(*info));
    }
    ::closedir(dir);
    return processes;
}

std::optional<ProcessLineage> parseProcessStat(std::string_view text) {
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name is the only field that may hold
    // blanks, so the fields are counted from its closing bracket.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    ProcessLineage lineage;
    unsigned long long parent = 0;
    // Right after ')' come the state (field 3), which is skipped, and the parent pid (field 4).
    if (!skipField(rest) || !readNumberField(rest, parent)) return std::nullopt;
    if (parent > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
    lineage.parentPid = static_cast<pid_t>(parent);
    // Fields 5 to 21 lie between the parent and the start.
    for (int field = 5; field <= 21; ++field)
        if (!skipField(rest)) return std::nullopt;
    // Field 22 is the start time, in clock ticks since boot.
    if (!readNumberField(rest, lineage.startTime)) return std::nullopt;
    return lineage;
}

std::optional<ProcessLineage> processLineage(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dir = "/proc/" + std::to_string(pid);
    auto lineage = parseProcessStat(readProcFile(dir + "/stat", 4096));
    if (!lineage) return std::nullopt;
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    const std::string status = readProcFile(dir + "/status", 16384);
    const size_t at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(status).substr(at + 5);
    while (!rest.empty() && rest.front() == '\t') rest.remove_prefix(1);
    unsigned long long uid = 0;
    // Only the first number, the real uid, is read. 0xFFFFFFFF is refused because it names no
    // user.
    if (!readNumberField(rest, uid) || uid > 0xFFFFFFFEull) return std::nullopt;
    lineage->realUid = static_cast<uid_t>(uid);
    // A missing or out-of-range TracerPid leaves tracerPid as it was.
    const size_t tracer = status.find("\nTracerPid:");
    if (tracer != std::string::npos) {
        std::string_view value = std::string_view(status).substr(tracer + 11);
        while (!value.empty() && value.front() == '\t') value.remove_prefix(1);
        unsigned long long traced = 0;
        if (readNumberField(value, traced) && traced <= static_cast<unsigned long long>(INT_MAX))
            lineage->tracerPid = static_cast<pid_t>(traced);
    }
    return lineage;
}

std::vector<std::string> executableMappings(pid_t pid) {
    std::vector<std::string> files;
    if (pid <= 0) return files;
    // "start-end perms offset dev inode   path": the path starts at the sixth
    // field and may hold blanks.
    const std::string maps = readProcFile("/proc/" + std::to_string(pid) + "/maps", 4 << 20);
    std::string_view rest = maps;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        std::string_view fields = line;
        std::string_view perms;
        // Skips the address, permissions, offset, device and inode fields, keeping the permissions
        // (field 1) on the way.
        for (int field = 0; field < 5; ++field) {
            while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
            const size_t blank = fields.find(' ');
            if (field == 1) perms = fields.substr(0, blank);
            fields.remove_prefix(blank == std::string_view::npos ? fields.size() : blank);
        }
        while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
        // Keeps only mappings with execute permission, as in "r-xp", backed by a path starting
        // with '/'. This leaves out anonymous and pseudo mappings such as "[vdso]".
        if (perms.size() < 3 || perms[2] != 'x' || fields.empty() || fields.front() != '/') continue;
        // A file deleted since it was mapped keeps its " (deleted)" mark: the
        // path now names another file, or none.
        std::string file(fields);
        // A linear search drops duplicates, since one file can appear on several lines.
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
    }
    return files;
}

Status terminateProcess(pid_t pid) {
    // The pidfd keeps naming the process it opened, so the SIGKILL cannot reach another process
    // that reused the pid between the two calls.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return Error::fromErrno("pidfd_open " + std::to_string(pid));
    FileDescriptor guard(fd);
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0)
        return Error::fromErrno("pidfd_send_signal " + std::to_string(pid));
    return Ok{};
}

pid_t currentProcessId() { return ::getpid(); }

}  // namespace platform
