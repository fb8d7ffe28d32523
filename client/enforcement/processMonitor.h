#pragma once
// The client's view of running processes: the one-time sweep that ends
// programs the rules refuse, the query of one process for the browser start
// check, and the monitor thread that ticks the access-time display twice a
// second and ends browsers that run without the helper or privately.
//
// The browser watch: here a browser start held in the kernel still shows the
// program that starts it, so its switches cannot be read before it runs. The
// service's question decides on the browser's parent (requestHandler); every
// round the monitor reads what the question could not: each Chromium main
// process is judged (browserProcess.h), and one that runs privately, or that
// the helper did not start, is ended unless the parent let it run. Browsers of
// root and of the service account are not the child's and are left alone.
// Systems before major version 6 keep the older watch of listed process ids.
//
// Processes come from the platform's process table (/proc); termination goes
// through a pidfd, so a process id that was reused is never hit. Reading
// another account's program link and memory map and ending its processes
// takes root, or CAP_SYS_PTRACE and CAP_KILL for the service account: without
// them the watch finds no browser of another account.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/enforcement/browserProcess.h"
#include "client/enforcement/requestHandler.h"
#include "client/rules/clientContext.h"
#include "foundation/WideString.h"
#include "platform/ProcessTable.h"

namespace vel {

// Activity-log message (the log adds date and markup). The browser's name,
// its switches and the texts of its challenge are the request handler's.
inline constexpr char16_t kIllegalApplicationTerminated[] = u"Illegal application terminated %s";
// requestFlags published with the challenge after the monitor ended a watched browser.
inline constexpr uint32_t kHelperlessBrowserRequestFlags = 0x400084;

inline constexpr std::chrono::milliseconds kMonitorPeriod{500};
// How long after the client started a browser again itself the first browser
// without the helper is taken for that one.
inline constexpr std::chrono::seconds kRelaunchWindow{30};

// Receives one activity-log message.
using activityLogger = std::function<void(wstr_view message)>;

struct browserWatchSettings {
    // The folder of the helper's program; the client's own when empty.
    std::string helperFolder;
    std::string browserProgram = kBrowserProgramPath;
    // Log line for a browser ended while a challenge is already on screen.
    activityLogger log;
    // Publishes the challenge for the window when the one slot for the
    // parent's questions is free; false when a request waits there. None:
    // published at once.
    std::function<bool(const clientContext::challengeText&)> raiseChallenge;
    // Judge only this user's browsers (tests share the machine with others).
    std::optional<uid_t> onlyUserForTest;
};

class processMonitor {
public:
    explicit processMonitor(clientContext& context, std::chrono::milliseconds period = kMonitorPeriod,
                            browserWatchSettings watch = {});
    ~processMonitor();
    processMonitor(const processMonitor&) = delete;
    processMonitor& operator=(const processMonitor&) = delete;

    // Ends every running program whose rule (user database first, then the
    // portal's) is Block or Challenge, and the browser, when it has a rule,
    // if it runs privately or without the helper. Logs each termination when
    // `logActivity` is on. Returns how many processes were ended.
    size_t sweep(const activityLogger& log);

    // The command line and program path of one process. False when it does
    // not run; a value that cannot be read leaves the argument as it was.
    static bool queryProcess(uint32_t pid, wstr& commandLine, wstr& executablePath);

    // The monitor thread: one round every period until stop().
    void start();
    // Ends the thread and joins it; a round under way finishes first.
    void stop();
    bool running() const;

    // One round of the thread: the access-time tick, then the browser watch.
    void runRound();

private:
    void run();
    void accessTimeTick();
    void browserWatch();
    void watchListedBrowsers();
    // How one Chromium process in `table` fares; nullopt when it is not judged here.
    std::optional<browserJudgement> judge(const platform::ProcessInfo& process,
                                          const std::vector<platform::ProcessInfo>& table,
                                          unsigned long long* startTime) const;
    bool permitted(uint32_t pid, unsigned long long startTime);

    clientContext& context_;
    const std::chrono::milliseconds period_;
    browserWatchSettings watch_;
    browserPrograms programs_;
    bool windowWasOpen_ = false;                       // touched by the monitor thread only
    std::vector<clientContext::browserPermit> ended_;  // likewise

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vel
