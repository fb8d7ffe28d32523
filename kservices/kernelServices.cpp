/*
 * Brings up one run of the services: start hands the gate a handler that calls the image-event
 * callback, and hands the connector handlers that make the gate forget a process before the start
 * or exit callback runs. lastError returns whatever either part reported.
 */
#include "kservices/kernelServices.h"

namespace vel::kservices {

void kernelServices::start(const callbacks& calls, const gateSettings& settings) {
    calls_ = calls;
    std::string gateError, connectorError;
    const velImageEventCallback imageEvent = calls_.imageEvent;
    gate_.start(
        settings,
        [imageEvent](const std::u16string& path, uint32_t pid, int32_t& pending) -> int {
            // With no image-event callback, every start is answered 1, which allows it.
            if (!imageEvent) return 1;
            // Cleared first so a callback that returns 0 without setting it refuses rather than
            // holds.
            pending = 0;
            return imageEvent(path.c_str(), velEventProcessStart, pid, 0, &pending);
        },
        gateError);
    processConnector::handlers handlers;
    const velProcessStartCallback processStart = calls_.processStart;
    const velProcessExitCallback processExit = calls_.processExit;
    handlers.programStarted = [this, processStart](uint32_t pid) {
        gate_.forgetProcess(pid);
        if (processStart) processStart(pid, 1);
    };
    handlers.processExited = [this, processExit](uint32_t pid) {
        gate_.forgetProcess(pid);
        if (processExit) processExit(pid);
    };
    connector_.start(std::move(handlers), connectorError);
    std::lock_guard lock(errorLock_);
    lastError_ = gateError;
    // Both messages are kept: gate error "A" and connector error "B" become "A; B".
    if (!connectorError.empty()) lastError_ += (lastError_.empty() ? "" : "; ") + connectorError;
}

void kernelServices::end() {
    gate_.stop();
    connector_.stop();
}

std::string kernelServices::lastError() const {
    std::lock_guard lock(errorLock_);
    return lastError_;
}

}  // namespace vel::kservices
