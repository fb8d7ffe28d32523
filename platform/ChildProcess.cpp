/*
 * Spawns a helper with our environment and its socket moved to descriptor 3. It then reports the
 * child's exit code through non-blocking waits. Only the file actions set up here decide which of
 * our descriptors the child sees.
 */
#include "platform/ChildProcess.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

ErrorOr<pid_t> startChild(const std::string& path, const std::vector<std::string>& arguments, int socketFd) {
    std::vector<std::string> words{path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy; the same number would keep it.
    if (socketFd == kChildSocketFd) {
        // When the socket is already descriptor 3, it goes through scratch descriptor 10 and back,
        // so that the final copy at 3 loses close-on-exec. Descriptor 10 is then closed.
        posix_spawn_file_actions_adddup2(&actions, socketFd, 10);
        posix_spawn_file_actions_adddup2(&actions, 10, kChildSocketFd);
        posix_spawn_file_actions_addclose(&actions, 10);
    } else {
        posix_spawn_file_actions_adddup2(&actions, socketFd, kChildSocketFd);
    }
    pid_t child = -1;
    const int err = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return Error::fromErrno("posix_spawn " + path, err);
    return child;
}

std::optional<int> childExitCode(pid_t child) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which gives nothing. Exiting with 2
    // gives 2, and being killed by signal 9 gives 137.
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == 0) return std::nullopt;
    if (got < 0) return 255;  // not ours or already reaped: it does not run
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace platform
