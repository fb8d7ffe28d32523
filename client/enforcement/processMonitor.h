#pragma once
// The client's view of running processes: the one-time sweep that ends
// programs the rules refuse, the query of one process for the browser start
// check, and the monitor thread that ticks the access-time display twice a
// second and, on systems before major version 6, ends watched browsers that
// run without add-ons or privately.
//
// Processes come from the platform's process table (/proc); termination goes
// through a pidfd, so a process id that was reused is never hit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client/enforcement/requestHandler.h"
#include "client/rules/clientContext.h"
#include "foundation/WideString.h"

namespace vel {

// Activity-log message (the log adds date and markup). The browser's name,
// its switches and the texts of its challenge are the request handler's.
inline constexpr char16_t kIllegalApplicationTerminated[] = u"Illegal application terminated %s";
// requestFlags published with the challenge after the monitor ended a watched browser.
inline constexpr uint32_t kHelperlessBrowserRequestFlags = 0x400084;

inline constexpr std::chrono::milliseconds kMonitorPeriod{500};

// Receives one activity-log message.
using activityLogger = std::function<void(wstr_view message)>;

class processMonitor {
public:
    explicit processMonitor(clientContext& context, std::chrono::milliseconds period = kMonitorPeriod);
    ~processMonitor();
    processMonitor(const processMonitor&) = delete;
    processMonitor& operator=(const processMonitor&) = delete;

    // Ends every running program whose rule (user database first, then the
    // portal's) is Block or Challenge, and the watched browser when it runs
    // with one of its switches and has a rule. Logs each termination when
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

    clientContext& context_;
    const std::chrono::milliseconds period_;
    bool windowWasOpen_ = false;  // touched by the monitor thread only

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// True when a lower-case command line carries either browser switch.
bool hasHelperlessSwitch(wstr_view lowerCommandLine);

}  // namespace vel
