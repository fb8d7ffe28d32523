#include "service/slServerCommunications.h"

#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "platform/ProcessCredentials.h"
#include "platform/ServiceAccount.h"

namespace vel {

slServerCommunications::slServerCommunications(serviceCommunicationsHost& host) : host_(host) {
    started_ = start(&security_, msg::kPipeService, msg::kServiceEventSuffix);
}

slServerCommunications::~slServerCommunications() { stop(); }

bool slServerCommunications::fromSystemPart() {
    const auto peer = platform::socketPeer(stream().file().handle());
    return peer && platform::isSystemPart(peer->uid);
}

std::pair<wstr, wstr> slServerCommunications::relay(const wstr& id) {
    standardRequest request;
    request.messageId = id;
    if (!readRequestFields(stream().file(), request)) return {};
    pipeConnection client;
    if (client.connect(msg::kPipeClient, [this] { return stopping(); }) != 0) return {};
    if (!writeStandardRequest(client.file(), request)) return {};
    wstr reply = readReply(client.file(), msg::kPeerReplyCapacity);
    wstr target;
    if (msg::isMessage(reply, msg::kRedirect)) target = readReply(client.file(), msg::kRedirectTargetCapacity);
    return {std::move(reply), std::move(target)};
}

void slServerCommunications::drainRequestFields(slFileObject& in) {
    // The browser helper sends the whole standard request even where the id
    // alone counts, and a socket closed with unread messages resets the
    // connection: the caller would lose the reply. The client sends the id
    // alone and closes, which ends the wait at once.
    in.setReadTimeout(kDrainTimeoutMs);
    standardRequest rest;
    readRequestFields(in, rest);
}

void slServerCommunications::handleRequest() {
    slFileObject& in = stream().file();
    wstr id;
    const bool haveId = readMessageId(in, id);
    // The stop message is the client saying that it ends: launching it again
    // for that would leave a client running behind a stopped service.
    const bool clientEnds = haveId && msg::isMessage(id, msg::kStop);
    if (!stopping_ && !clientEnds && !host_.ensureClient()) {
        if (haveId) drainRequestFields(in);
        writeReply(in, msg::kBlocked);
        requestDone();
        return;
    }
    if (!haveId) {
        requestDone();
        return;
    }
    wstr reply;
    wstr second;
    bool relayed = false;
    if (msg::isMessage(id, msg::kForgetVerified)) {
        if (fromSystemPart()) host_.forgetVerified();
    } else if (msg::isMessage(id, msg::kEnsureClientRuns) || msg::isMessage(id, msg::kReserved1) ||
               msg::isMessage(id, msg::kReserved2)) {
        reply = msg::kPermitted;
    } else if (msg::isMessage(id, msg::kRulesChanged)) {
        if (fromSystemPart()) host_.rulesChanged();
    } else if (msg::isMessage(id, msg::kStop)) {
        if (fromSystemPart()) {
            stopping_ = true;
            host_.stopService();
        }
    } else {
        std::tie(reply, second) = relay(id);
        relayed = true;
    }
    if (!relayed) drainRequestFields(in);
    writeReply(in, reply);
    if (!second.empty()) in.writeString(second, msg::kRedirectTargetCapacity);
    requestDone();
}

}  // namespace vel
