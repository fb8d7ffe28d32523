#pragma once
// The service's pipe "velServicePipe". Reads a request, checks who sent it,
// makes sure the client runs, and acts: forget verified programs, presence
// check, rules changed, stop, or a relay of anything else to "velClient".
// The work itself is the owner's (serviceCommunicationsHost); this class only
// unpacks, checks and packs.
//
// Rules-changed, stop and forget are accepted only from root or the service
// account (SO_PEERCRED): any other sender gets the empty reply and no effect.
#include <atomic>

#include "foundation/slPipeServer.h"

namespace vel {

class serviceCommunicationsHost {
public:
    virtual ~serviceCommunicationsHost() = default;
    // True when the client runs, after launching it when it did not.
    virtual bool ensureClient() = 0;
    virtual void rulesChanged() = 0;
    virtual void forgetVerified() = 0;
    // The stop sequence: ends the kernel services and asks the service to stop.
    virtual void stopService() = 0;
};

class slServerCommunications : public slPipeServer {
public:
    explicit slServerCommunications(serviceCommunicationsHost& host);
    ~slServerCommunications() override;

    bool started() const { return started_; }
    bool isStopping() const { return stopping_.load(); }

protected:
    void handleRequest() override;

private:
    // Reads A to E, relays the request to the client and gives back its reply
    // and, for a redirect, the target.
    std::pair<wstr, wstr> relay(const wstr& id);
    bool fromSystemPart();
    void drainRequestFields(slFileObject& in);

    static constexpr int kDrainTimeoutMs = 200;

    serviceCommunicationsHost& host_;
    pipeSecurity security_;
    bool started_ = false;
    std::atomic<bool> stopping_{false};
};

}  // namespace vel
