#include "platform/ProgramStart.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Status startProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& workingDir) {
    // A bare name is looked up on the search path, as the shell would.
    const bool bare = path.find('/') == std::string::npos;
    if (!bare && ::access(path.c_str(), X_OK) != 0) return Error::fromErrno("start " + path);
    // The argument vector is built before the fork: the child may only make
    // async-signal-safe calls in a threaded program.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0) return Error::fromErrno("fork");
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(127);
        if (bare)
            ::execvp(path.c_str(), argv.data());
        else
            ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{ECHILD, "could not start " + path};
    return Ok{};
}

}  // namespace platform
