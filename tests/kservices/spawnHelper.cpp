/*
 * Helpers for tests that start programs, wait for their exit codes and keep programs in a
 * temporary folder. spawnProgram starts a program with posix_spawn, waitExit polls for its end and
 * kills it past a time limit, and runProgram joins the two. runProgramAs and runFromMemoryFileAs
 * fork, drop to a given uid and gid, then exec from a path or from an in-memory copy, sending a
 * failed step's errno back through a close-on-exec pipe. Results are the exit status, 128 plus the
 * signal, a negated errno, or -1000 when a pipe, fork or wait fails.
 */
#include "tests/kservices/spawnHelper.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vel::kservicestest {

// The argv pointers borrow from path and args, which must outlive the call; the child inherits
// environ.
spawnResult spawnProgram(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    spawnResult result;
    result.error = ::posix_spawn(&result.pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    // A pid of -1 marks a failed start.
    if (result.error != 0) result.pid = -1;
    return result;
}

// Polls with WNOHANG each millisecond; once the limit passes the child is killed and reaped, and
// -1 is returned. A child ended by SIGKILL gives 137.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid error, such as pid not being a child, gives -1.
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int runProgram(const std::string& path, const std::vector<std::string>& args) {
    const spawnResult started = spawnProgram(path, args);
    // For example, ENOENT (2) comes back as -2.
    if (started.error != 0) return -started.error;
    const int status = waitExit(started.pid);
    // -1000 keeps a time-out apart from exit codes and negated errnos.
    return status < 0 ? -1000 : status;
}

int runProgramAs(uid_t uid, gid_t gid, const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The child reports a failed exec's errno through the pipe; a successful
    // exec closes it empty.
    int report[2];
    // With O_CLOEXEC, a successful exec closes the write end, so the parent's read ends with zero
    // bytes.
    if (::pipe2(report, O_CLOEXEC) != 0) return -1000;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1000;
    }
    if (pid == 0) {
        // Only system calls between fork and exec: the test process has threads.
        int error = 0;
        // setgroups clears supplementary groups, and setgid must come before setuid, because once
        // root is given up the gid change fails.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            error = errno;
        } else {
            ::execv(path.c_str(), argv.data());
            error = errno;
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    // Reads a whole int only when the child wrote an errno.
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const int status = waitExit(pid);
    // A reported errno wins over the child's exit status of 127.
    if (n == static_cast<ssize_t>(sizeof error)) return -error;
    return status < 0 ? -1000 : status;
}

int runFromMemoryFileAs(uid_t uid, gid_t gid, const std::string& path) {
    // The file is opened before the ids are dropped, so the child copies it with the caller's
    // rights.
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return -errno;
    struct stat st {};
    ::fstat(source, &st);
    char* argv[] = {const_cast<char*>("velks-memfd"), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(source);
        return -1000;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        int error = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            error = errno;
        } else {
            const int memory = ::memfd_create("velks-memfd", MFD_CLOEXEC);
            off_t offset = 0;
            // Copies until the offset reaches the size or sendfile returns zero or fails.
            while (
                memory >= 0 &&
                offset<st.st_size&& ::sendfile(memory, source, &offset, static_cast<size_t>(st.st_size - offset))> 0) {
            }
            // If memfd_create failed, fexecve is skipped and its errno is reported.
            if (memory >= 0) ::fexecve(memory, argv, environ);
            error = errno;
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(source);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return -1000;
    }
    int error = 0;
    ssize_t n;
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const int status = waitExit(pid);
    if (n == static_cast<ssize_t>(sizeof error)) return -error;
    return status < 0 ? -1000 : status;
}

tempFolder::tempFolder() {
    char pattern[] = "/tmp/velks-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

tempFolder::~tempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

std::string tempFolder::copyProgram(const std::string& from, const std::string& name) const {
    const std::string to = file(name);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

void tempFolder::openToEveryone() const { ::chmod(path_.c_str(), 0755); }

std::string tempFolder::writeExecutable(const std::string& name, const std::string& content) const {
    const std::string to = file(name);
    {
        // The inner scope closes the stream before the permissions are set.
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

}  // namespace vel::kservicestest
