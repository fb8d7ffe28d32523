#pragma once
// Ordinary local accounts for tests that run as root: one created for the
// test (and removed after it), and a way to run code or a program under it,
// as a login would (initgroups, setgid, setuid).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vel::test {

class LocalAccount {
public:
    // Creates `name` with no home and no login shell; valid() is false when
    // useradd failed or the name was taken already.
    explicit LocalAccount(std::string name, bool system = false) : name_(std::move(name)) {
        if (::getpwnam(name_.c_str())) return;  // never adopt (and later remove) someone else's account
        const std::string command = "useradd " + std::string(system ? "--system " : "") +
                                    "--no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            created_ = true;
        }
    }
    ~LocalAccount() {
        if (created_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    bool valid() const { return created_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // In a forked child: becomes the account for good. False when a step failed.
    bool become() const {
        return ::initgroups(name_.c_str(), gid_) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0 &&
               ::getuid() == uid_ && ::geteuid() == uid_;
    }

    // Runs `body` as the account in a child process and returns its result
    // (127 when the account could not be taken, 126 when the child died).
    int run(const std::function<int()>& body) const {
        const pid_t pid = ::fork();
        if (pid < 0) return 126;
        if (pid == 0) {
            if (!become()) ::_exit(127);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
    }

    // Starts `body` as the account and leaves it running; the caller ends it.
    pid_t spawn(const std::function<int()>& body) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!become()) ::_exit(127);
            ::_exit(body());
        }
        return pid;
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false;
};

}  // namespace vel::test
