#pragma once
// Starting helper programs from tests. posix_spawn reports the exec's own
// error (EPERM when the gate refuses) to the caller.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vel::kservicestest {

struct spawnResult {
    int error = 0;  // 0, or the errno of the failed start
    pid_t pid = -1;
};

spawnResult spawnProgram(const std::string& path, const std::vector<std::string>& args = {});
// Exit status of the process, or -1 when it did not end within `limit` (it is then killed).
int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Start and wait: 0..255 exit status, -errno when the start failed, -1000 on time-out.
int runProgram(const std::string& path, const std::vector<std::string>& args = {});
// The same, started by a process that has given up root for `uid` and `gid`
// (no supplementary groups) before it execs, as a child at a terminal would.
int runProgramAs(uid_t uid, gid_t gid, const std::string& path, const std::vector<std::string>& args = {});
// The same, but the program is first copied into an anonymous memory file
// (memfd) and started from there: no filesystem the gate marks holds it.
int runFromMemoryFileAs(uid_t uid, gid_t gid, const std::string& path);

// A fresh folder under /tmp, removed with everything in it by the destructor.
class tempFolder {
public:
    tempFolder();
    ~tempFolder();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Copies `from` into the folder as an executable named `name`; returns its path.
    std::string copyProgram(const std::string& from, const std::string& name) const;
    std::string writeExecutable(const std::string& name, const std::string& content) const;
    // Lets every account reach the folder's files (a fresh folder is 0700).
    void openToEveryone() const;

private:
    std::string path_;
};

}  // namespace vel::kservicestest
