/*
 * Starts a private X display and session bus for desktop tests, and wraps each child process in
 * program, which owns its pid and ends it on destruction or move-assignment. desktopSession::start
 * checks for the tools, then spawns Xvfb and dbus-daemon with their stdout piped back. It reads
 * the first line each one prints with readLine and exports DISPLAY and DBUS_SESSION_BUS_ADDRESS,
 * so every program spawned later inherits them through environ. Destroying the session ends both
 * servers. output runs a shell command through popen and returns its text.
 */
#pragma once
// A display and a session bus of the test's own (Xvfb and dbus-daemon), and
// the programs a test starts on them. Tests skip when either cannot start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vel::test {

// A started program, ended (SIGTERM, then SIGKILL) when the object goes.
class program {
public:
    program() = default;
    program(const std::vector<std::string>& words, const std::string& output = "/dev/null", int* readEnd = nullptr) {
        std::vector<char*> argv;
        // argv needs mutable char pointers, so they point into this local copy, which stays alive
        // until posix_spawn has returned.
        std::vector<std::string> copy = words;
        for (auto& w : copy) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int fds[2] = {-1, -1};
        // With readEnd, the child's stdout becomes the pipe's write end and the child's copy of
        // the read end is closed; if pipe fails, stdout goes to the output file as in the no-pipe
        // case.
        if (readEnd && ::pipe(fds) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, fds[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0644);
        }
        // stderr goes to output plus ".err" (for example "velci.log" gives "velci.log.err"),
        // except that /dev/null is used as it is.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                         (output == "/dev/null" ? output : output + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // A failed spawn leaves pid_ at -1, so started() is false and end() does nothing.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end so that only the child holds it; the caller owns the
        // returned read end and must close it.
        if (readEnd && fds[1] >= 0) {
            ::close(fds[1]);
            *readEnd = fds[0];
        }
    }
    program(program&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    // Ends whatever program this object already holds before taking over the other's pid, so none
    // is left running without an owner.
    program& operator=(program&& other) noexcept {
        end();
        pid_ = other.pid_;
        other.pid_ = -1;
        return *this;
    }
    ~program() { end(); }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // waitpid with WNOHANG returns 0 while the child lives; once the child has exited, this call
    // reaps it and later calls return false.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Gives the program up to 50 polls of 20 ms, about one second, to exit after SIGTERM
        // before it is forced.
        for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the process still exists after the grace period, SIGKILL and a blocking waitpid end
        // and reap it.
        if (::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

inline bool haveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Reads one line from `fd` within `limit`; empty when none came.
inline std::string readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line += c;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // A partial line that has no newline by the deadline is discarded, so callers see either a
    // complete line or an empty one.
    return {};
}

class desktopSession {
public:
    // Empty when the session is up; otherwise why it is not.
    std::string start() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"})
            if (!haveProgram(tool)) return std::string(tool) + " is not installed (scripts/install-deps.sh)";
        int displayFd = -1;
        // -displayfd 1 makes Xvfb write the display number it chose to fd 1, which is the pipe, so
        // the test needs no fixed display number.
        xvfb_ = program({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                        "/dev/null", &displayFd);
        const std::string display = readLine(displayFd, std::chrono::seconds(10));
        ::close(displayFd);
        if (display.empty()) return "Xvfb did not start";
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        int busFd = -1;
        // --print-address=1 likewise writes the bus address to the pipe, and --nofork keeps the
        // daemon as the spawned child so that program can end it.
        bus_ = program({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, "/dev/null", &busFd);
        const std::string address = readLine(busFd, std::chrono::seconds(10));
        ::close(busFd);
        if (address.empty()) return "the session bus did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The accessibility bus would outlive the test; nothing here needs it.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        return {};
    }

private:
    program xvfb_;
    program bus_;
};

// Runs a shell command and returns what it printed, without the last newline.
inline std::string output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vel::test
