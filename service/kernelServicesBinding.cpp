#include "service/kernelServicesBinding.h"

namespace vel {

kernelServicesBinding::~kernelServicesBinding() { end(); }

void kernelServicesBinding::start(velImageEventCallback onImage, velProcessExitCallback onExit,
                                  velProcessStartCallback onStart) {
    startKernelServicesFn startFn = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!library_.loaded()) {
            auto loaded = platform::SharedLibrary::load("velkservices.dll");
            if (!loaded) return;
            library_ = loaded.release();
            start_ = library_.function<startKernelServicesFn>("startKernelServices");
            connected_ = library_.function<driverConnectedFn>("driverConnected");
            send_ = library_.function<sendDriverMessageFn>("sendDriverMessage");
            terminate_ = library_.function<terminateDriverFn>("terminateDriver");
            end_ = library_.function<endKernelServicesFn>("endKernelServices");
        }
        ended_ = false;
        startFn = start_;
    }
    if (startFn) startFn(onImage, onExit, onStart);
}

bool kernelServicesBinding::connected() const {
    std::lock_guard guard(lock_);
    return !ended_ && connected_ && connected_() != 0;
}

void kernelServicesBinding::sendDecision(uint32_t code) {
    // Not under lock_: end() waits for callbacks, and a callback never sends.
    if (ended_) return;
    sendDriverMessageFn send;
    {
        std::lock_guard guard(lock_);
        send = send_;
    }
    if (send) send(code);
}

void kernelServicesBinding::terminate() {
    terminateDriverFn terminateFn;
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        terminateFn = terminate_;
    }
    if (terminateFn) terminateFn();
}

void kernelServicesBinding::end() {
    endKernelServicesFn endFn;
    {
        std::lock_guard guard(lock_);
        if (ended_.exchange(true)) return;
        endFn = end_;
    }
    if (endFn) endFn();
}

}  // namespace vel
