/*
 * Starts programs in three ways. launchProcess forks a child, which waits on a gate pipe until the
 * parent has run beforeExec, then changes its account and capabilities and execs, sending back its
 * errno on the report pipe if any step fails. runProgramToEnd spawns a program with our
 * environment and waits for its exit status. environmentWithPrefix picks out our own variables by
 * prefix. LaunchedProcess holds the pid and a pidfd, so that kill signals through the descriptor
 * rather than through the bare id.
 */
#include "platform/AccountProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// The raw system call returns -1 on failure, so the descriptor may be invalid; kill() checks
// valid() before using it.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The pointers point into the strings' own buffers, so `words` must outlive them and must not be
// resized. The trailing null ends the list, as execve expects.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Keeps `request.capabilities` across the change of user and the exec: held
// over setuid (keep-caps), then made effective, inheritable and ambient.
// Plain system calls only, as between fork and exec.
int keepCapabilities(const LaunchRequest& request) {
    // Version 3 spreads the 64 bits over two 32-bit words: capability 33 sets bit 1 of data[1].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int cap : request.capabilities) {
        if (cap < 0 || cap > 63) return EINVAL;
        data[cap / 32].effective |= 1u << (cap % 32);
        data[cap / 32].permitted |= 1u << (cap % 32);
        data[cap / 32].inheritable |= 1u << (cap % 32);
    }
    // capset has to come first, because the kernel raises an ambient capability only when it is
    // already both permitted and inheritable.
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    for (int cap : request.capabilities)
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return errno;
    return 0;
}

// Only async-signal-safe calls between fork and exec: the parent is threaded.
[[noreturn]] void childSide(int gate, int report, const LaunchRequest& request, const std::vector<gid_t>& groups,
                            char* const* argv, char* const* envp) {
    char go = 0;
    int err = 0;
    // Blocks until the parent writes the gate byte or closes its end (read returns 0). Either way
    // the child goes on.
    while (::read(gate, &go, 1) < 0 && errno == EINTR) {
    }
    ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    // Exec keeps the signal mask and ignored dispositions inherited from the forking thread, so
    // both are reset here. signal() fails harmlessly for SIGKILL and SIGSTOP.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (request.account) {
        // Without keep-caps, setuid away from root would clear the permitted set before
        // keepCapabilities could raise it.
        if (!request.capabilities.empty() && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) err = errno;
        // Groups and gid are set before the uid, because once the uid is dropped the process may
        // no longer change them.
        if (!err && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(request.account->gid) != 0 ||
                     ::setuid(request.account->uid) != 0)) {
            err = errno;
        }
        if (!err && !request.capabilities.empty()) err = keepCapabilities(request);
    }
    if (!err && ::chdir(request.workingDir.empty() ? "/" : request.workingDir.c_str()) != 0) err = errno;
    if (!err) {
        // Everything but the three standard descriptors and the report pipe
        // (close-on-exec) goes.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != report) ::close(fd);
        }
        ::execve(request.program.c_str(), argv, envp);
        err = errno;
    }
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

bool LaunchedProcess::ended() {
    if (ended_ || pid_ <= 0) return true;
    // info is zeroed, so si_pid stays 0 while the child still runs under WNOHANG.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid_) {
        ended_ = true;
    } else if (errno == ECHILD) {
        ended_ = true;  // someone else reaped it
    }
    return ended_;
}

void LaunchedProcess::kill() {
    if (ended_ || pid_ <= 0) return;
    // Signalling through the pidfd reaches this process even if its id has been reused. The
    // blocking waitid below then reaps it.
    if (pidfd_.valid()) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    ended_ = true;
}

ErrorOr<LaunchedProcess> launchProcess(const LaunchRequest& request) {
    std::vector<gid_t> groups;
    if (request.account) {
        // getgrouplist returns -1 when 64 slots are too few, and sets count to the number needed.
        // An account in 70 groups gives count 70, the vector is resized, and the second call fills
        // it. A second failure leaves the list empty, and then only the primary gid is used.
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(request.account->name.c_str(), request.account->gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(request.account->name.c_str(), request.account->gid, groups.data(), &count) < 0)
                count = 0;
        }
        groups.resize(static_cast<size_t>(count));
        if (groups.empty()) groups.push_back(request.account->gid);
    }
    std::vector<std::string> argWords;
    const auto slash = request.program.rfind('/');
    // argv[0] is the file name alone: "/usr/bin/tool" gives "tool".
    argWords.push_back(slash == std::string::npos ? request.program : request.program.substr(slash + 1));
    argWords.insert(argWords.end(), request.arguments.begin(), request.arguments.end());
    std::vector<std::string> envWords = request.environment;
    auto argv = pointers(argWords);
    auto envp = pointers(envWords);

    int gate[2];
    int report[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return Error::fromErrno("pipe");
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(gate[0]);
        ::close(gate[1]);
        return Error::fromErrno("pipe", err);
    }
    FileDescriptor gateRead(gate[0]), gateWrite(gate[1]), reportRead(report[0]), reportWrite(report[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return Error::fromErrno("fork");
    if (pid == 0) childSide(gateRead.get(), reportWrite.get(), request, groups, argv.data(), envp.data());
    // The parent must close its copy of the report write end, or the read below would never see
    // end-of-file after a successful exec.
    gateRead.reset();
    reportWrite.reset();
    // The child is held at the gate, so the pidfd is opened before it can exec or exit.
    FileDescriptor pidfd(openPidfd(pid));
    if (request.beforeExec) request.beforeExec(pid);
    char go = 1;
    (void)!::write(gateWrite.get(), &go, 1);
    gateWrite.reset();
    int childError = 0;
    ssize_t got;
    // Both report ends are close-on-exec. A successful exec closes the child's end and the read
    // returns 0. A full int is the child's errno, and that child has already exited with 127.
    while ((got = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Error::fromErrno("start " + request.program, childError);
    }
    return LaunchedProcess(pid, std::move(pidfd));
}

ErrorOr<int> runProgramToEnd(const std::string& program, const std::vector<std::string>& arguments, bool quiet) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    auto argv = pointers(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH, and argv[0] is `program` exactly as given. A child killed by
    // SIGTERM (15) reads as 143.
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::fromErrno("start " + program, rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::fromErrno("wait " + program);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> environmentWithPrefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        // The prefix is compared against the whole "NAME=value" entry, and an empty prefix matches
        // every variable.
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) out.emplace_back(*e);
    }
    return out;
}

}  // namespace platform
