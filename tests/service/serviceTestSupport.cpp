/*
 * Starts programs for the service tests and waits on them. startAs forks a child that drops to a
 * uid with no supplementary groups before exec, and waitFor polls that pid until it ends or a
 * limit passes, mapping the exit statuses 125 and 127 back to errno values. serviceProcess spawns
 * velService from the test binary's folder with its output appended to a file; its destructor
 * sends SIGTERM, then SIGKILL, unless exitCodeWithin already reaped it. The other helpers poll a
 * condition, add user rules, send one request on the service's pipe, and find a program by
 * executable name among processes that share this run's runtime folder.
 */
#include "tests/service/serviceTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/rules/protectionDB.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"

extern char** environ;

namespace vel::servicetest {

using namespace std::chrono_literals;

pid_t startAs(uid_t uid, const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and gid are dropped before setuid because a non-root process can no longer change
        // them; the gid takes the uid's own number, and 126 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execve(path.c_str(), argv.data(), environ);
        // The exec's own error, told through the exit status.
        ::_exit(errno == EPERM ? 125 : 127);
    }
    return pid;
}

runResult waitFor(pid_t pid, std::chrono::milliseconds limit) {
    runResult result;
    // A failed fork arrives here as -1 and is reported as ECHILD with exited false, so ran() is
    // false.
    if (pid < 0) {
        result.execError = ECHILD;
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status)) {
                result.exited = true;
                result.exitStatus = WEXITSTATUS(status);
                // A program that itself exits with 125 or 127 reads the same way as a failed
                // start.
                if (result.exitStatus == 125) result.execError = EPERM;
                if (result.exitStatus == 127) result.execError = ENOENT;
            } else if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
            }
            return result;
        }
        // On timeout the child is killed and reaped so no zombie remains; exited stays false.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            result.timedOut = true;
            return result;
        }
        std::this_thread::sleep_for(2ms);
    }
}

runResult runAs(uid_t uid, const std::string& path, const std::vector<std::string>& args,
                std::chrono::milliseconds limit) {
    return waitFor(startAs(uid, path, args), limit);
}

serviceProcess::serviceProcess(const std::string& outputFile) {
    const std::string program = std::filesystem::canonical("/proc/self/exe").parent_path() / "velService";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The open action runs before the dup2, so stderr shares the appended file and service.out
    // collects both streams.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // On a failed spawn pid_ stays -1, so the destructor does nothing and pid() gives -1.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

serviceProcess::~serviceProcess() {
    if (pid_ > 0 && !done_) {
        ::kill(pid_, SIGTERM);
        if (exitCodeWithin(10s) == -1) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

int serviceProcess::exitCodeWithin(std::chrono::milliseconds limit) {
    // The status is not kept, so any call after the process was reaped returns 0 whatever the real
    // code was.
    if (done_) return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            done_ = true;
            // A death by signal gives 128 plus its number, e.g. SIGKILL (9) gives 137; -1 only
            // means the limit passed.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before any sleep, so one that already holds returns true even with a
    // zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool writeUserRules(const std::vector<std::pair<std::string, int32_t>>& rules) {
    protectionDB user;
    // The existing user file is loaded first, so the given rules are added to what it already
    // holds.
    user.load(dataFolder(), kUserProtectionFile);
    for (const auto& [name, type] : rules) {
        const wstr key = fromUtf8(name);
        user.add(key, new protectedEntry(key, u"", u"", 0, type));
    }
    return user.save();
}

wstr askService(wstr_view id, bool wholeRequest) {
    pipeConnection service;
    if (service.connect(msg::kPipeService) != 0) return {};
    const bool written = wholeRequest ? writeStandardRequest(service.file(), {wstr(id), u"", u"", u"", u"", 0})
                                      : writeMessageId(service.file(), id);
    if (!written) return {};
    service.file().setReadTimeout(30000);
    return readReply(service.file(), msg::kPeerReplyCapacity);
}

pid_t findProcess(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pidText = entry.path().filename();
        // Only the numeric entries of /proc are processes.
        if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        // Processes whose exe link cannot be read are skipped.
        if (ec || exe.filename() != name) continue;
        // Other test runs on this machine have their own; ours shares our runtime folder.
        std::ifstream environment(entry.path() / "environ");
        std::string variable;
        while (std::getline(environment, variable, '\0')) {
            // The first process in /proc order whose VEL_RUNTIME_DIR equals ours is returned.
            if (variable == "VEL_RUNTIME_DIR=" + platform::runtimeDir()) return static_cast<pid_t>(std::stol(pidText));
        }
    }
    return -1;
}

}  // namespace vel::servicetest
