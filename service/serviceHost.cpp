/*
 * Runs the service's lifetime and acts as the process watch's host. run() loads the rules, then
 * publishes the watch and the host through two atomic pointers so the adapter's plain-function
 * callbacks can reach them, starts the kernel services and retries them until connected, then
 * waits on stopLock_ for a stop request. On stop, client launches are turned off first, then the
 * kernel services end so held starts are released, then the watch's workers stop, and only then
 * are the pointers cleared and the pipe closed.
 */
#include "service/serviceHost.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "foundation/slEncryptedFileObject.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceNotify.h"
#include "service/serviceInstaller.h"

namespace vel {
namespace {

// The adapter's callbacks are plain functions; they reach the one running host here.
std::atomic<serviceHost*> runningHost{nullptr};
std::atomic<processWatch*> runningWatch{nullptr};

}  // namespace

serviceHost::serviceHost(serviceHostOptions options)
    : options_(options),
      launcher_(sessionLauncherOptions{options.programDir}),
      watch_(*this, processWatchOptions{dataFolder(), options.questionLimit}) {}

serviceHost::~serviceHost() {
    endKernelServices();
    watch_.stop();
    launcher_.stop();
}

int32_t serviceHost::onImageEvent(const char16_t* path, int32_t type, uint32_t processId, uint32_t, int32_t* pending) {
    processWatch* watch = runningWatch.load();
    // Before run() publishes the watch, after it clears it, or for a null path, the start is
    // allowed at once.
    if (!watch || !path) return 1;
    return watch->onImageEvent(path, type, processId, pending);
}

void serviceHost::onProcessExit(uint32_t processId) {
    if (processWatch* watch = runningWatch.load()) watch->onProcessExit(processId);
}

std::optional<platform::ProcessUserIds> serviceHost::processUids(uint32_t processId) {
    auto ids = platform::processUserIds(static_cast<pid_t>(processId));
    if (!ids) return std::nullopt;
    return ids.value();
}

void serviceHost::terminate(uint32_t processId) { platform::terminateProcess(static_cast<pid_t>(processId)); }

void serviceHost::sendDecision(uint32_t code) { kernel_.sendDecision(code); }

bool serviceHost::ensureClient() {
    {
        std::lock_guard guard(stopLock_);
        // Once launches are off, it only reports whether a client already runs, so a question
        // asked during shutdown never starts a new client.
        if (clientLaunchesOff_) return sessionLauncher::clientRunning();
    }
    return launcher_.launchClient();
}

void serviceHost::clientUnresponsive() { launcher_.endClient(); }

bool serviceHost::takeOwnLaunch(uint32_t processId) { return launcher_.takeOwnLaunch(static_cast<pid_t>(processId)); }

void serviceHost::rulesChanged() { watch_.rulesChanged(); }

void serviceHost::forgetVerified() { watch_.forgetVerified(); }

// The adapter ends before the watch is told, and kernelServicesEnded sets the flag that makes a
// question cut short afterwards answer allowed instead of terminating the process.
void serviceHost::endKernelServices() {
    kernel_.terminate();
    kernel_.end();
    watch_.kernelServicesEnded();
}

void serviceHost::stopService() {
    {
        std::lock_guard guard(stopLock_);
        clientLaunchesOff_ = true;
    }
    endKernelServices();
    platform::notifyServiceManager("STOPPING=1");
    requestStop();
}

void serviceHost::requestStop() {
    {
        std::lock_guard guard(stopLock_);
        stopRequested_ = true;
    }
    stopChanged_.notify_all();
}

int serviceHost::run() {
    platform::notifyServiceManager("STATUS=Loading the rules");
    if (::geteuid() == 0 && !launcher_.sandbox()) {
        // The runtime folder lives in memory and is gone after a reboot.
        if (auto account = platform::serviceAccount()) prepareFolders(*account);
    }
    watch_.loadRules();
    runningWatch = &watch_;
    runningHost = this;
    platform::notifyServiceManager("STATUS=Opening the service pipe");
    auto communications = std::make_unique<slServerCommunications>(*this);
    if (!communications->started()) std::fprintf(stderr, "velService: the service pipe could not be opened\n");
    platform::notifyServiceManager("STATUS=Starting the kernel services");
    kernel_.start(&serviceHost::onImageEvent, &serviceHost::onProcessExit, nullptr);
    launcher_.startFollowingSessions();
    // The client polls the portal for the rules; it is started now rather
    // than at the first program start that needs it.
    std::thread firstLaunch([this] { ensureClient(); });
    platform::notifyServiceManager("READY=1\nSTATUS=Running");
    {
        std::unique_lock guard(stopLock_);
        for (;;) {
            if (stopRequested_) break;
            guard.unlock();
            // connected() runs without stopLock_, so requestStop can take the lock meanwhile; the
            // flag is checked again once the lock is retaken.
            const bool connected = kernel_.connected();
            guard.lock();
            if (connected) {
                stopChanged_.wait(guard, [this] { return stopRequested_; });
                break;
            }
            // Not connected: waits reconnectInterval (100 ms by default), then restarts the
            // services unless a stop arrived in that time.
            if (stopChanged_.wait_for(guard, options_.reconnectInterval, [this] { return stopRequested_; })) break;
            guard.unlock();
            kernel_.start(&serviceHost::onImageEvent, &serviceHost::onProcessExit, nullptr);
            guard.lock();
        }
        // Set under the lock that ended the wait, so any ensureClient from here on only checks for
        // a running client.
        clientLaunchesOff_ = true;
    }
    platform::notifyServiceManager("STOPPING=1");
    launcher_.stop();
    // A std::thread still joinable at destruction calls std::terminate, so the first-launch thread
    // must be joined before run returns.
    firstLaunch.join();
    endKernelServices();
    watch_.stop();
    // Cleared only after end(), after which no callback runs, so no callback can reach a watch
    // that is being torn down.
    runningWatch = nullptr;
    runningHost = nullptr;
    communications.reset();
    return 0;
}

}  // namespace vel
