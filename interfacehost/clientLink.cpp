#include "interfacehost/clientLink.h"

#include "platform/SeqPacketSocket.h"
#include "platform/ServiceAccount.h"

namespace vel {
namespace {

// Fields of one message follow each other at once; a peer that stops in the
// middle of one must not hold the window.
constexpr int kReadTimeoutMs = 2000;

}  // namespace

bool clientLink::connect(const wstr& pipeName) {
    close();
    auto socket = platform::SeqPacketSocket::connectNoWait(pipeConnection::fullPath(pipeName));
    if (!socket) {
        lastError_ = socket.error().message;
        return false;
    }
    auto peer = socket.value().peerCredentials();
    if (!peer || !platform::isSystemPart(peer.value().uid)) {
        lastError_ = "the server of velClientUI is not the client's account";
        return false;
    }
    pipe_.file().attach(socket.value().release(), slFileObject::Medium::message);
    pipe_.file().setReadTimeout(kReadTimeoutMs);
    if (!send({ui::kind::hello, ui::kProtocolVersion, 0, {}, {}})) {
        lastError_ = "the client went away";
        close();
        return false;
    }
    return true;
}

void clientLink::close() { pipe_.file().close(); }

ui::readResult clientLink::read(ui::uiMessage& message) {
    return ui::readUiMessage(pipe_.file(), ui::direction::toHost, message);
}

bool clientLink::send(const ui::uiMessage& message) {
    if (!connected()) return false;
    return ui::writeUiMessage(pipe_.file(), message);
}

}  // namespace vel
