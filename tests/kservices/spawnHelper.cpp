#include "tests/kservices/spawnHelper.h"

#include <signal.h>
#include <spawn.h>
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

spawnResult spawnProgram(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    spawnResult result;
    result.error = ::posix_spawn(&result.pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result.error != 0) result.pid = -1;
    return result;
}

int waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    if (started.error != 0) return -started.error;
    const int status = waitExit(started.pid);
    return status < 0 ? -1000 : status;
}

tempFolder::tempFolder() {
    char pattern[] = "/tmp/velks-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

tempFolder::~tempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string tempFolder::copyProgram(const std::string& from, const std::string& name) const {
    const std::string to = file(name);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

std::string tempFolder::writeExecutable(const std::string& name, const std::string& content) const {
    const std::string to = file(name);
    {
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

}  // namespace vel::kservicestest
