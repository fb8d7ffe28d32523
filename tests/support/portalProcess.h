#pragma once
// Runs the velPortal program as a separate process on a free loopback port
// for one test, and reads back what it recorded.
#include <sys/types.h>

#include <string>
#include <vector>

#include "client/portal/portalConfig.h"
#include "tests/support/TempDir.h"

namespace vel::test {

// A poll answer to script: the body and the velPortal options that shape it.
struct scriptedPoll {
    std::string body;
    std::vector<std::string> options;  // e.g. {"--status", "500"}
};

inline std::vector<scriptedPoll> polls(std::vector<scriptedPoll> list) { return list; }

class portalProcess {
public:
    // Starts velPortal serving `polls` in order and the files of filesDir()
    // at /files/; waits until it listens.
    explicit portalProcess(const std::vector<scriptedPoll>& polls = {},
                           const std::vector<std::string>& extraOptions = {});
    ~portalProcess();
    portalProcess(const portalProcess&) = delete;
    portalProcess& operator=(const portalProcess&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string address() const;
    // Retries shortened so that failure cases stay fast.
    portalConfig config() const;
    // Folder served at /files/; files may be added while the portal runs.
    std::string filesDir() const { return dir_ / "files"; }
    // One entry per request, in arrival order (the --record lines).
    std::vector<std::string> records() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The folder that holds the test program (and velPortal beside it).
std::string programFolder();
// A loopback port on which nothing listens, for "cannot connect".
int closedPort();
// Whole file as bytes; empty when it cannot be read.
std::string fileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

}  // namespace vel::test
