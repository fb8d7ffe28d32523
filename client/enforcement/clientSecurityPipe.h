#pragma once
// One of the client's three pipe servers. Its dispatch reads the message id
// and serves the service's activity batch and stop message itself; every
// other request is turned away while a challenge page is on screen, or read
// whole and handed to the request handler, whose verdict it carries out:
// a reply (then the release), or a park until the parent answers.
//
// Who owns the connection: until the handler's verdict this server's
// connection thread alone. A parked request's connection belongs to the
// pending slot of clientPipes: only AnswerPending writes to it and releases
// it, under the slot's lock, and stop() empties the slot under that lock
// before the server shuts the connection, so no answer reaches a closed one.
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"

namespace vel {

class clientPipes;

class clientSecurityPipe : public slPipeServer {
public:
    explicit clientSecurityPipe(clientPipes& owner) : owner_(owner) {}
    ~clientSecurityPipe() override;

    bool stop() override;

    // Writes the parent's answer to the parked request and releases it.
    // Called by clientPipes with the pending slot's lock held.
    void answerParked(wstr_view replyId);

protected:
    void handleRequest() override;
    void onStarting() override;

private:
    friend class clientPipes;

    void readActivityBatch(slFileObject& in);
    void readStop(slFileObject& in);

    clientPipes& owner_;
    bool closing_ = false;  // set under the pending slot's lock: no park after stop began
};

}  // namespace vel
