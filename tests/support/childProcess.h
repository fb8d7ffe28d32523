#pragma once
// Starts a copy of a program under another name and tells whether it still runs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vel::test {

class ChildProcess {
public:
    // Copies `program` to `folder/name` and starts it with `arguments`.
    ChildProcess(const std::string& program, const std::string& folder, const std::string& name,
                 std::vector<std::string> arguments = {}) {
        path_ = folder + "/" + name;
        // Several children may share one copy.
        if (!std::filesystem::exists(path_)) {
            std::filesystem::copy_file(program, path_);
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        }
        std::vector<std::string> words{name};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // /proc shows the new program only once exec is done.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            std::error_code ec;
            const std::string proc = "/proc/" + std::to_string(pid_);
            std::string firstWord;
            std::getline(std::ifstream(proc + "/cmdline"), firstWord, '\0');
            if (std::filesystem::read_symlink(proc + "/exe", ec).string() == path_ && firstWord == name) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the process to end; true when it was killed.
    bool killedWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

private:
    std::string path_;
    pid_t pid_ = 0;
    bool reaped_ = false;
};

}  // namespace vel::test
