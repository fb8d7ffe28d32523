/*
 * Test-side handle on a velPortal process: the constructor writes each scripted poll body to a
 * file in a per-test temporary folder, starts velPortal from the test program's folder with
 * options naming those files, and waits for the port file to appear. address(), config() and
 * records() then read from that port and folder, and the destructor stops the process.
 */
#include "tests/support/portalProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vel::test {

std::string programFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// Binding to port 0 makes the kernel pick a free loopback port; the socket is closed before
// returning, so nothing listens on the port read back from getsockname.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

portalProcess::portalProcess(const std::vector<scriptedPoll>& polls, const std::vector<std::string>& extraOptions) {
    std::filesystem::create_directories(filesDir());
    const std::string portFile = dir_ / "port";
    std::vector<std::string> args{programFolder() + "/velPortal",
                                  "--port",
                                  "0",
                                  "--port-file",
                                  portFile,
                                  "--record",
                                  dir_ / "record",
                                  "--files",
                                  filesDir()};
    // Each poll's own options come right after its --poll, because velPortal applies --status,
    // --delay-ms and the like to the most recent --poll. Bodies go to poll0.xml, poll1.xml and so
    // on.
    for (size_t i = 0; i < polls.size(); ++i) {
        const std::string bodyFile = dir_ / ("poll" + std::to_string(i) + ".xml");
        writeFileBytes(bodyFile, polls[i].body);
        args.push_back("--poll");
        args.push_back(bodyFile);
        args.insert(args.end(), polls[i].options.begin(), polls[i].options.end());
    }
    args.insert(args.end(), extraOptions.begin(), extraOptions.end());

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // velPortal's startup line on stdout is discarded; its error messages still reach stderr.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) return;

    // Up to 500 tries 10 ms apart, about five seconds. velPortal writes the port file by renaming
    // a finished file, so a read either fails or gets the whole number; on timeout port_ stays 0
    // and running() is false.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
        std::ifstream in(portFile);
        if (!(in >> port_)) {
            port_ = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// SIGTERM then a blocking wait; pid_ is -1 when posix_spawn failed, so nothing is signalled.
portalProcess::~portalProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string portalProcess::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

portalConfig portalProcess::config() const {
    portalConfig config = portalConfig::forAddress(address());
    config.retryPause = std::chrono::milliseconds(1);
    config.maxAttempts = 3;
    config.stallTimeout = std::chrono::seconds(1);
    return config;
}

// Re-read on every call; velPortal flushes each line as it writes it.
std::vector<std::string> portalProcess::records() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "record");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace vel::test
