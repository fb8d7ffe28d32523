#pragma once
// The kernel-services adapter as the service binds it: loaded by name
// ("velkservices.dll"), every function looked up by name, a missing library or
// function skipped. The library stays loaded until this object goes, so a
// question thread that answers late never calls into unloaded code; once
// ended, answers are dropped.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kservices/velkservices.h"
#include "platform/SharedLibrary.h"

namespace vel {

class kernelServicesBinding {
public:
    kernelServicesBinding() = default;
    ~kernelServicesBinding();

    // Loads the library on first use and starts (or restarts) the services.
    void start(velImageEventCallback onImage, velProcessExitCallback onExit, velProcessStartCallback onStart);
    bool connected() const;
    void sendDecision(uint32_t code);
    void terminate();
    // Ends everything; no callback runs after it returns. Safe to call twice.
    void end();

private:
    mutable std::mutex lock_;  // guards the bindings; never held while a callback may need it
    platform::SharedLibrary library_;
    startKernelServicesFn start_ = nullptr;
    driverConnectedFn connected_ = nullptr;
    sendDriverMessageFn send_ = nullptr;
    terminateDriverFn terminate_ = nullptr;
    endKernelServicesFn end_ = nullptr;
    std::atomic<bool> ended_{false};
};

}  // namespace vel
