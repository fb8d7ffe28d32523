#pragma once
// One of the client's three pipe servers. Its requests are served side by
// side, each on its connection's own worker: a slow or idle caller delays
// nobody else. Its dispatch reads the message id and serves the service's
// activity batch and stop message itself, each only on its own pipe and only
// from root; every other request is turned away while a challenge page is on
// screen, or read whole and handed to the request handler, whose verdict it
// carries out: a reply (then the release), or a park until the parent answers.
// A message its sender may not send is answered as an unknown request is.
//
// Who owns the connection: until the handler's verdict the worker serving it
// alone. A parked request's connection is lent to the pending slot of
// clientPipes: only AnswerPending writes to it, under the slot's lock, and
// the worker waits in the slot until then, or until stop() empties the slot;
// the worker closes the connection after that, so no answer reaches a closed one.
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"

namespace vel {

class clientPipes;

class clientSecurityPipe : public slPipeServer {
public:
    explicit clientSecurityPipe(clientPipes& owner) : owner_(owner) {}
    ~clientSecurityPipe() override;

    bool stop() override;

protected:
    bool servesConcurrently() const override { return true; }
    void serveConnection(pipeConnection& connection, const platform::PeerCredentials& caller) override;
    void onStarting() override;

private:
    friend class clientPipes;

    // Whether `caller` may send `messageId` on this pipe.
    bool accepts(wstr_view messageId, const platform::PeerCredentials& caller) const;
    void readActivityBatch(slFileObject& in);
    void readStop(slFileObject& in);

    clientPipes& owner_;
    bool closing_ = false;  // set under the pending slot's lock: no park after stop began
};

}  // namespace vel
