#pragma once
// The service's lifetime: loads the rules, opens "velServicePipe", starts the
// kernel services (again every 100 ms until the gate is connected) and waits
// for the stop request: SIGTERM (the service manager's shutdown) or the stop
// message on the pipe. The same code runs under systemd and in the
// foreground; only the sd_notify reports differ, and they are no-ops without
// systemd.
//
// Stop order: no more client launches, the kernel services end (every held
// start is released), the process watch's workers end, then the pipe closes.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "service/kernelServicesBinding.h"
#include "service/processWatch.h"
#include "service/sessionLauncher.h"
#include "service/slServerCommunications.h"

namespace vel {

struct serviceHostOptions {
    std::string programDir;  // where velClient and velci are, with a trailing '/'
    std::chrono::milliseconds questionLimit = std::chrono::seconds(60);
    std::chrono::milliseconds reconnectInterval = std::chrono::milliseconds(100);
};

class serviceHost final : public processWatchHost, public serviceCommunicationsHost {
public:
    explicit serviceHost(serviceHostOptions options);
    ~serviceHost() override;

    // Runs until a stop is requested; the program's exit code.
    int run();
    // From any thread, a signal thread included.
    void requestStop();

    // processWatchHost
    std::optional<platform::ProcessUserIds> processUids(uint32_t processId) override;
    void terminate(uint32_t processId) override;
    void sendDecision(uint32_t code) override;
    bool ensureClient() override;
    void clientUnresponsive() override;
    bool takeOwnLaunch(uint32_t processId) override;

    // serviceCommunicationsHost
    void rulesChanged() override;
    void forgetVerified() override;
    void stopService() override;

private:
    void endKernelServices();
    static int32_t onImageEvent(const char16_t* path, int32_t type, uint32_t processId, uint32_t unused,
                                int32_t* pending);
    static void onProcessExit(uint32_t processId);

    serviceHostOptions options_;
    sessionLauncher launcher_;
    kernelServicesBinding kernel_;
    processWatch watch_;

    std::mutex stopLock_;
    std::condition_variable stopChanged_;
    bool stopRequested_ = false;
    bool clientLaunchesOff_ = false;  // under stopLock_
};

}  // namespace vel
