#pragma once
// The client's timed work and the order in which it comes up: the event sink,
// the rule stores, the build stamp, the three pipe servers, then the activity
// uploader, the portal thread and the monitor thread. The portal thread sweeps
// the running programs once, then polls the portal at its interval, applies
// each batch and makes sure the service runs.
//
// Every thread started here is stoppable and joined by Stop(): waits are on a
// condition variable, and portal exchanges under way are cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/enforcement/clientPipes.h"
#include "client/enforcement/processMonitor.h"
#include "client/enforcement/temporaryAccess.h"
#include "client/portal/activityList.h"
#include "client/portal/portalConfig.h"
#include "client/portal/portalIntervals.h"
#include "client/rules/clientContext.h"

namespace vel {

// The service the client keeps running.
inline constexpr char kServiceName[] = "velService";
inline constexpr std::chrono::milliseconds kFirstPollDelay{120000};

struct clientSchedulerOptions {
    // Where the rule files are; the shared data folder when empty.
    std::string dataFolder;
    std::chrono::milliseconds firstPollDelay = kFirstPollDelay;
    std::chrono::milliseconds monitorPeriod = kMonitorPeriod;
    std::chrono::milliseconds temporaryAccessLength = kTemporaryAccessLength;
    portalConfig portal = portalConfig::fromEnvironment();
    // The one-time sweep of running programs when the portal thread starts.
    bool sweep = true;
    // Appends a message to the window's activity log; none by default.
    activityLogger log;
    clientPipes::hooks pipeHooks;
};

class clientScheduler {
public:
    clientScheduler(clientContext& context, clientSchedulerOptions options = {});
    ~clientScheduler();
    clientScheduler(const clientScheduler&) = delete;
    clientScheduler& operator=(const clientScheduler&) = delete;

    // Start(window): the sink is set, the stores loaded, the pipes opened and
    // the threads started. False when a pipe server did not open (the
    // threads run all the same). Starts once.
    bool Start(clientEventSink* sink);
    // Closes the pipes, cancels portal exchanges under way, ends every thread
    // and joins it. Safe to call more than once.
    void Stop();

    // The 20-minute temporary access time (the challenge page's answer).
    void StartTemporaryAccess();
    void CancelTemporaryAccess();

    clientPipes& pipes() { return pipes_; }
    processMonitor& monitor() { return monitor_; }
    temporaryAccess& temporaryAccessTime() { return temporaryAccess_; }
    portalIntervals& intervals() { return intervals_; }
    activityList& activities() { return activities_; }
    // Batches run so far, and upload passes.
    uint64_t polls() const { return polls_.load(); }
    uint64_t uploadPasses() const { return uploads_.load(); }

private:
    void portalThread();
    void uploaderThread();
    // Sleeps `delay`; false when Stop() came first.
    bool pause(std::chrono::milliseconds delay);
    bool stopping() const { return cancelled_->load(); }

    clientContext& context_;
    clientSchedulerOptions options_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    portalIntervals intervals_;
    activityList activities_;
    clientPipes pipes_;
    processMonitor monitor_;
    temporaryAccess temporaryAccess_;

    std::mutex lock_;
    std::condition_variable wake_;
    bool started_ = false;
    std::atomic<uint64_t> polls_{0};
    std::atomic<uint64_t> uploads_{0};
    std::thread uploader_;
    std::thread portal_;
};

}  // namespace vel
