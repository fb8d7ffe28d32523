#include "platform/Shell.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Status openWithShell(const std::string& path, const std::string& workingDir) {
    const bool executable = ::access(path.c_str(), X_OK) == 0;
    if (!executable && ::access(path.c_str(), R_OK) != 0) return Error::fromErrno("open " + path);
    const char* opener = "xdg-open";

    // Double fork: the grandchild runs the program, the child exits at once
    // and is reaped here, so the program never becomes our zombie.
    pid_t child = ::fork();
    if (child < 0) return Error::fromErrno("fork");
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 127 : 0);
        if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) ::_exit(127);
        if (executable)
            ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        else
            ::execlp(opener, opener, path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error{ECHILD, "could not start " + path};
    return Ok{};
}

}  // namespace platform
