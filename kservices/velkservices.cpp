// The exported C interface of libvelkservices.so.
#include "kservices/velkservices.h"

#include <memory>
#include <mutex>

#include "kservices/kernelServices.h"
#include "platform/ProcessCredentials.h"

namespace {

using vel::kservices::kernelServices;

// Start, terminate and end run one at a time.
std::mutex lifecycleLock;
// Guards the pointer only, so that sendDriverMessage never waits behind an
// end that is waiting for callbacks.
std::mutex servicesLock;
std::shared_ptr<kernelServices> services;

std::shared_ptr<kernelServices> current() {
    std::lock_guard lock(servicesLock);
    return services;
}

void endServices() {
    std::lock_guard lifecycle(lifecycleLock);
    std::shared_ptr<kernelServices> ending;
    {
        std::lock_guard lock(servicesLock);
        ending = std::move(services);
    }
    if (ending) ending->end();
}

// Unloading the library or leaving the process ends the services, so no
// thread runs in unmapped code.
struct endAtUnload {
    ~endAtUnload() { endServices(); }
} unloadGuard;

int openPorts = 0;
std::mutex portLock;

}  // namespace

extern "C" {

void startKernelServices(velImageEventCallback onImageEvent, velProcessExitCallback onProcessExit,
                         velProcessStartCallback onProcessStart) {
    std::lock_guard lifecycle(lifecycleLock);
    std::shared_ptr<kernelServices> running = current();
    if (running && running->connected()) return;
    if (running) running->end();
    auto fresh = std::make_shared<kernelServices>();
    fresh->start({onImageEvent, onProcessExit, onProcessStart}, vel::kservices::gateSettings::fromEnvironment());
    std::lock_guard lock(servicesLock);
    services = std::move(fresh);
}

int32_t driverConnected(void) {
    auto running = current();
    return running && running->connected() ? 1 : 0;
}

void sendDriverMessage(uint32_t code) {
    if (auto running = current()) running->deliverDecision(code);
}

void terminateDriver(void) {
    std::lock_guard lifecycle(lifecycleLock);
    if (auto running = current()) running->terminateGate();
}

void endKernelServices(void) { endServices(); }

int32_t startingProcessUid(uint32_t processId, uint32_t* uid) {
    if (!uid) return 0;
    const auto ids = platform::processUserIds(static_cast<pid_t>(processId));
    if (!ids) return 0;
    *uid = ids.value().real;
    return 1;
}

int32_t openDriverPort(int32_t flags) {
    if (flags != 0) return -22;
    std::lock_guard lock(portLock);
    ++openPorts;
    return 0;
}

void startFileAccess(void) {
    // Rule files are guarded by their file modes on Linux: the filter has no
    // file access to grant.
}

void endFileAccess(void) {
    // Nothing was granted by startFileAccess, so nothing is withdrawn.
}

void closeDriverPort(void) {
    std::lock_guard lock(portLock);
    if (openPorts > 0) --openPorts;
}

}  // extern "C"
