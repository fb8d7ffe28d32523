#pragma once
// One run of the kernel services: the program-start gate and the process
// connector, wired to the three callbacks of the service.
#include <atomic>
#include <mutex>
#include <string>

#include "kservices/execGate.h"
#include "kservices/processConnector.h"
#include "kservices/velkservices.h"

namespace vel::kservices {

class kernelServices {
public:
    struct callbacks {
        velImageEventCallback imageEvent = nullptr;
        velProcessExitCallback processExit = nullptr;
        velProcessStartCallback processStart = nullptr;
    };

    // The gate must come up for the services to count as connected; the
    // connector is best effort (reports are missing without it).
    void start(const callbacks& calls, const gateSettings& settings);
    bool connected() const { return gate_.active(); }
    void deliverDecision(uint32_t code) { gate_.deliverDecision(code); }
    void terminateGate() { gate_.stop(); }
    void end();

    // Why the gate or the connector did not start; empty when both run.
    std::string lastError() const;
    execGate::counters gateStats() const { return gate_.stats(); }

private:
    callbacks calls_;
    execGate gate_;
    processConnector connector_;
    mutable std::mutex errorLock_;
    std::string lastError_;
};

}  // namespace vel::kservices
