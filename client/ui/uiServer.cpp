#include "client/ui/uiServer.h"

#include <unistd.h>

#include <system_error>

#include "platform/GraphicalSession.h"
#include "platform/SeqPacketSocket.h"
#include "platform/ServiceAccount.h"

namespace vel {
namespace {

bool defaultPeerAllowed(uid_t uid) {
    if (uid == 0 || uid == ::geteuid() || platform::isSystemPart(uid)) return true;
    const auto session = platform::activeGraphicalSession();
    return session && session->uid == uid;
}

}  // namespace

uiServer::uiServer(hooks options) : hooks_(std::move(options)) {
    if (!hooks_.peerAllowed) hooks_.peerAllowed = defaultPeerAllowed;
}

uiServer::~uiServer() { stop(); }

void uiServer::log(const std::string& line) const {
    if (hooks_.log) hooks_.log(line);
}

bool uiServer::start(const wstr& pipeName) {
    static const pipeSecurity security;
    if (listening_.createServerInstance(pipeName, &security) != 0) {
        log("velClientUI: " + toUtf8(listening_.lastError()));
        return false;
    }
    stopping_ = false;
    listener_ = std::thread([this] { listen(); });
    return true;
}

void uiServer::stop() {
    stopping_ = true;
    listening_.interruptAccept();
    if (listener_.joinable()) listener_.join();
    std::shared_ptr<hostConnection> host;
    {
        std::lock_guard<std::mutex> guard(lock_);
        host = std::move(current_);
    }
    if (host) host->pipe.shutdown();
    std::unique_lock<std::mutex> guard(lock_);
    readerEnded_.wait(guard, [this] { return liveReaders_ == 0; });
    guard.unlock();
    listening_.close();
}

void uiServer::listen() {
    while (!stopping_) {
        auto accepted = listening_.acceptClient();
        if (!accepted) {
            if (stopping_) return;
            ::usleep(50 * 1000);  // no descriptor for the moment: try again shortly
            continue;
        }
        // The account is read from the kernel's record of the caller, which
        // the caller cannot choose.
        platform::SeqPacketSocket socket(accepted->file().detach());
        auto peer = socket.peerCredentials();
        if (!peer || !hooks_.peerAllowed(peer.value().uid)) {
            log("velClientUI: a caller of another account was turned away");
            continue;
        }
        // A host that stops reading (stopped, or stuck) must not hold the
        // threads that log or answer: a send gives up after a while.
        platform::setSendTimeout(socket.fd(), kSendTimeoutMs);
        auto host = std::make_shared<hostConnection>();
        host->pipe.file().attach(socket.release(), slFileObject::Medium::message);
        std::shared_ptr<hostConnection> old;
        {
            std::lock_guard<std::mutex> guard(lock_);
            try {
                std::thread([this, host] { read(host); }).detach();
            } catch (const std::system_error&) {
                continue;  // no thread to give: the caller is turned away and may come again
            }
            ++liveReaders_;
            old = std::exchange(current_, host);
        }
        if (old) old->pipe.shutdown();
    }
}

void uiServer::read(std::shared_ptr<hostConnection> host) {
    for (;;) {
        ui::uiMessage message;
        const ui::readResult result = ui::readUiMessage(host->pipe.file(), ui::direction::toClient, message);
        if (result == ui::readResult::ok && !host->greeted && message.what != ui::kind::hello) {
            log("velClientUI: refused a message before hello");
            break;
        }
        if (result == ui::readResult::malformed) {
            log("velClientUI: refused a malformed or unexpected message; the connection is closed");
            break;
        }
        if (result == ui::readResult::closed) break;
        if (message.what == ui::kind::hello) {
            if (host->greeted) continue;
            host->greeted = true;
            if (hooks_.connection) hooks_.connection(true);
            continue;
        }
        if (hooks_.message) hooks_.message(message);
    }
    host->pipe.shutdown();
    bool wasCurrent = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wasCurrent = current_ == host;
        if (wasCurrent) current_.reset();
    }
    // A replaced connection's successor reports for itself.
    if (host->greeted && wasCurrent && hooks_.connection) hooks_.connection(false);
    std::lock_guard<std::mutex> guard(lock_);
    --liveReaders_;
    readerEnded_.notify_all();
}

bool uiServer::send(const ui::uiMessage& message) {
    std::shared_ptr<hostConnection> host;
    {
        std::lock_guard<std::mutex> guard(lock_);
        host = current_;
    }
    if (!host || !host->greeted) return false;
    std::lock_guard<std::mutex> guard(host->writeLock);
    if (host->broken) return false;
    if (ui::writeUiMessage(host->pipe.file(), message)) return true;
    // Part of a message may have gone: the framing cannot be trusted any more.
    // Its reader sees the shutdown and reports the host gone.
    host->broken = true;
    host->pipe.shutdown();
    return false;
}

bool uiServer::connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return current_ && current_->greeted;
}

}  // namespace vel
