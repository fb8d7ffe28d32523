/*
 * Starts a browser that speaks over two pipes: it reads commands on descriptor 3 and writes
 * replies on descriptor 4. The caller keeps the other ends in PipedBrowser and uses readPipe,
 * writePipe and waitForExit on them. Standard input always comes from /dev/null, and standard
 * error too when quiet.
 */
#include "platform/DevToolsPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

ErrorOr<PipedBrowser> startWithDevToolsPipe(const std::string& program, const std::vector<std::string>& arguments,
                                            bool quiet) {
    int commands[2];
    int replies[2];
    // Both pipes are close-on-exec, so the ends the parent keeps never reach the browser.
    if (::pipe2(commands, O_CLOEXEC) != 0) return Error::fromErrno("pipe");
    if (::pipe2(replies, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(commands[0]);
        ::close(commands[1]);
        return Error::fromErrno("pipe", err);
    }
    FileDescriptor commandRead(commands[0]), commandWrite(commands[1]);
    FileDescriptor replyRead(replies[0]), replyWrite(replies[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the copies the browser keeps.
    posix_spawn_file_actions_adddup2(&actions, commandRead.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, replyWrite.get(), 4);
    // `arguments` is passed whole, so its first element becomes argv[0].
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::fromErrno("spawn " + program, rc);
    PipedBrowser browser;
    browser.pid = pid;
    browser.toBrowser = std::move(commandWrite);
    browser.fromBrowser = std::move(replyRead);
    return browser;
}

// Retries only on EINTR. A return of 0 means the browser closed its reply end.
ErrorOr<size_t> readPipe(int fd, char* buffer, size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::fromErrno("read pipe");
    }
}

// Loops over partial writes until every byte is written.
Status writePipe(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write pipe");
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok{};
}

// The exit status, or 128 plus the signal. Returns -1 when waiting fails or the status is neither.
int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// With SIGPIPE ignored, writing to a browser that has gone fails with EPIPE instead of ending this
// process.
void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

bool runningAsRoot() { return ::geteuid() == 0; }

void askToEnd(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace platform
