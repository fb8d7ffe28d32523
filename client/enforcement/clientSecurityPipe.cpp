#include "client/enforcement/clientSecurityPipe.h"

#include "client/enforcement/clientPipes.h"
#include "foundation/pipeAccess.h"
#include "foundation/pipeMessages.h"

namespace vel {

clientSecurityPipe::~clientSecurityPipe() { stop(); }

bool clientSecurityPipe::stop() {
    owner_.forgetParked(*this);
    return slPipeServer::stop();
}

void clientSecurityPipe::onStarting() { owner_.allowParking(*this); }

bool clientSecurityPipe::accepts(wstr_view messageId, const platform::PeerCredentials& caller) const {
    // Only the service stops the client and reports program starts, each on
    // the pipe it uses; the browser helper's pipe takes neither.
    if (msg::isMessage(messageId, msg::kStop))
        return pipeName() == msg::kPipeClient && senderAllowed(allowedSenders::root, caller);
    if (msg::isMessage(messageId, msg::kActivityBatch))
        return pipeName() == msg::kPipeClientApps && senderAllowed(allowedSenders::root, caller);
    return true;
}

void clientSecurityPipe::serveConnection(pipeConnection& connection, const platform::PeerCredentials& caller) {
    slFileObject& in = connection.file();
    standardRequest request;
    if (!readMessageId(in, request.messageId)) return;
    if (!accepts(request.messageId, caller)) {
        refusals().refused(caller, pipeName(), request.messageId);
        request.messageId.clear();  // from here on an unknown request
    } else if (msg::isMessage(request.messageId, msg::kActivityBatch)) {
        readActivityBatch(in);
        return;
    } else if (msg::isMessage(request.messageId, msg::kStop)) {
        readStop(in);
        return;
    }
    clientContext& context = owner_.context();
    // A second question is never parked while a challenge is on screen. The
    // rest of the request is read first all the same: a socket closed with
    // unread data resets the connection, and the caller would lose the reply.
    if (context.challengeShowing.load()) {
        readRequestFields(in, request);
        writeReply(in, msg::kBlocked);
        return;
    }
    // A request that arrived cut short is not decided on the fields that
    // happened to arrive: the caller reads an empty reply, which the service
    // takes as a refusal and the browser helper as a reason to ask again.
    if (!readRequestFields(in, request)) return;
    requestVerdict verdict = owner_.handler_.handle(request);
    owner_.carryOut(*this, connection, verdict);
}

void clientSecurityPipe::readActivityBatch(slFileObject& in) {
    uint32_t count = 0;
    if (!in.readRaw32(count)) return;
    clientContext& context = owner_.context();
    if (context.settings().logActivity() == 0) return;
    // The first failed read ends the batch: a count the caller did not keep
    // to must not turn into billions of reads that all fail.
    const uint32_t pairs = std::min(count, kMaxActivityBatchPairs);
    const wstr pcId = context.settings().pcId();
    for (uint32_t i = 0; i < pairs; ++i) {
        wstr name;
        wstr path;
        if (!in.readString(name, msg::kActivityNameCapacity) || !in.readString(path, msg::kActivityNameCapacity))
            return;
        urlActivity record;
        record.requestFlags = kRequestApplication;
        record.pcId = pcId;
        record.path = std::move(path);
        record.name = std::move(name);
        record.mode = wstr(kActivityModeStarted);
        owner_.addActivity(std::move(record));
    }
}

void clientSecurityPipe::readStop(slFileObject& in) {
    // The fields carry nothing for this message; they are read, E included,
    // so that the caller's writes all land before we close, and a failure
    // changes nothing.
    standardRequest ignored;
    readRequestFields(in, ignored);
    clientContext& context = owner_.context();
    context.uninstallOnExit.store(false);
    if (clientEventSink* sink = context.eventSink()) sink->onClientEvent(event::kStatusChanged, kDecisionUnload);
}

}  // namespace vel
