#pragma once
// An unprivileged account of the test's own that runs the real browser, the
// way a child at the computer would: created by the constructor, removed with
// everything it still runs by the destructor. Needs root and Chromium;
// `skipReason()` says why a test cannot run here.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace vel::test {

inline constexpr char kChromiumProgram[] = "/usr/lib/chromium/chromium";

class BrowserAccount {
public:
    BrowserAccount() {
        if (::geteuid() != 0) {
            why_ = "needs root to create the browser's account";
            return;
        }
        if (!std::filesystem::exists(kChromiumProgram)) {
            why_ = "Chromium is not installed";
            return;
        }
        name_ = "velbw" + std::to_string(::getpid() % 100000);
        if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_).c_str()) != 0) {
            why_ = "useradd failed";
            name_.clear();
            return;
        }
        const passwd* entry = ::getpwnam(name_.c_str());
        if (!entry) {
            why_ = "the new account is not in the account database";
            return;
        }
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        // The account reaches its own folder below ours and nothing else.
        ::chmod(dir_.path().c_str(), 0755);
        std::filesystem::create_directories(home());
        ::chown(home().c_str(), uid_, gid_);
    }
    ~BrowserAccount() {
        for (pid_t pid : started_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (name_.empty()) return;
        // What the account still runs goes before the account does.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream status(entry.path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) != 0) continue;
                if (std::stoul(line.substr(4)) == uid_) ::kill(std::stoi(pid), SIGKILL);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::system(("userdel " + name_ + " 2>/dev/null").c_str());
    }
    BrowserAccount(const BrowserAccount&) = delete;
    BrowserAccount& operator=(const BrowserAccount&) = delete;

    // Empty when the account is ready.
    const std::string& skipReason() const { return why_; }
    uid_t uid() const { return uid_; }
    // A folder the test may fill (programs, stand-ins), readable by the account.
    const TempDir& dir() const { return dir_; }
    std::string home() const { return dir_ / "home"; }

    // Starts `words` as the account with its own HOME; the id of the first word.
    pid_t run(std::vector<std::string> words) {
        std::vector<std::string> all{"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_),
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "HOME=" + home()};
        all.insert(all.end(), words.begin(), words.end());
        std::vector<char*> argv;
        for (auto& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    // Chromium's switches for a quiet run here (no network, no display, as
    // root-less as the machine allows), with a profile of its own, then `extra`.
    std::vector<std::string> browserSwitches(const std::string& profile, std::vector<std::string> extra = {}) const {
        std::vector<std::string> words{"--headless=new",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--no-first-run",
                                       "--user-data-dir=" + home() + "/" + profile};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back("about:blank");
        return words;
    }

private:
    TempDir dir_;
    std::string why_;
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<pid_t> started_;
};

}  // namespace vel::test
