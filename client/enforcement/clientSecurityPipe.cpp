#include "client/enforcement/clientSecurityPipe.h"

#include "client/enforcement/clientPipes.h"
#include "foundation/pipeMessages.h"

namespace vel {

clientSecurityPipe::~clientSecurityPipe() { stop(); }

bool clientSecurityPipe::stop() {
    owner_.forgetParked(*this);
    return slPipeServer::stop();
}

void clientSecurityPipe::onStarting() { owner_.allowParking(*this); }

void clientSecurityPipe::answerParked(wstr_view replyId) {
    writeMessageId(stream().file(), replyId);
    requestDone();
}

void clientSecurityPipe::handleRequest() {
    slFileObject& in = stream().file();
    standardRequest request;
    if (!readMessageId(in, request.messageId)) {
        requestDone();
        return;
    }
    if (msg::isMessage(request.messageId, msg::kActivityBatch)) {
        readActivityBatch(in);
        requestDone();
        return;
    }
    if (msg::isMessage(request.messageId, msg::kStop)) {
        readStop(in);
        requestDone();
        return;
    }
    clientContext& context = owner_.context();
    // A second question is never parked while a challenge is on screen. The
    // rest of the request is read first all the same: a socket closed with
    // unread data resets the connection, and the caller would lose the reply.
    if (context.challengeShowing.load()) {
        readRequestFields(in, request);
        writeReply(in, msg::kBlocked);
        requestDone();
        return;
    }
    // A request that arrived cut short is not decided on the fields that
    // happened to arrive: the caller reads an empty reply, which the service
    // takes as a refusal and the browser helper as a reason to ask again.
    if (!readRequestFields(in, request)) {
        requestDone();
        return;
    }
    requestVerdict verdict = owner_.handler_.handle(request);
    owner_.carryOut(*this, in, verdict);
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
