#include "platform/ServiceControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/Environment.h"

extern char** environ;

namespace platform {
namespace {

std::string systemctlProgram() {
    std::string program = environmentValue("VEL_SYSTEMCTL");
    return program.empty() ? "systemctl" : program;
}

bool controlOff() { return environmentValue("VEL_SYSTEMCTL") == "none"; }

// Runs systemctl with `arguments`, output discarded. The exit status, or an
// error when it could not run, took too long or was cancelled.
ErrorOr<int> runSystemctl(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                          const std::function<bool()>& cancelled) {
    const std::string program = systemctlProgram();
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int rc = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error::fromErrno("spawn " + program, rc);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return Error{EIO, program + " ended by a signal"};
        }
        if (done < 0 && errno != EINTR) return Error::fromErrno("wait " + program);
        const bool stop = cancelled && cancelled();
        if (stop || std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return Error{stop ? ECANCELED : ETIMEDOUT, program + " " + arguments.front()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool serviceManagerAvailable() {
    if (controlOff()) return false;
    // A fake systemctl named by the environment stands in for systemd in tests.
    if (!environmentValue("VEL_SYSTEMCTL").empty()) return true;
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

Status startService(const std::string& name, std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
    if (!serviceManagerAvailable()) return Ok{};
    auto result = runSystemctl({"start", name}, limit, cancelled);
    if (!result) return result.error();
    if (result.value() != 0) return Error{EIO, "systemctl start " + name + " failed"};
    return Ok{};
}

bool serviceRunning(const std::string& name) {
    if (!serviceManagerAvailable()) return false;
    auto result = runSystemctl({"is-active", "--quiet", name}, std::chrono::seconds(10), {});
    return result && result.value() == 0;
}

}  // namespace platform
