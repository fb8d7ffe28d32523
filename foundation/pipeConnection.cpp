#include "foundation/pipeConnection.h"

#include <atomic>
#include <thread>

#include "foundation/pipeAccess.h"
#include "platform/Environment.h"
#include "platform/File.h"

namespace vel {
namespace {

std::atomic<long long> connectRetryPauseMs{500};
// Every user's browser helper connects; only the server's account writes.
constexpr unsigned kPipeFolderMode = 0755;

}  // namespace

void pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds pause) {
    connectRetryPauseMs = pause.count();
}

std::string pipeConnection::fullPath(const wstr& pipeName) {
    return platform::pipePath(narrow(pipeName.substr(0, lengthWithin(pipeName, 259))));
}

void pipeConnection::setLastError(const char16_t* format, const std::string& path) {
    wstr text(format);
    if (auto at = text.find(u"%s"); at != wstr::npos) text.replace(at, 2, widen(path));
    lastError_ = text.substr(0, kLastErrorCapacity - 1);
}

int pipeConnection::createServerInstance(const wstr& pipeName, const pipeSecurity* security) {
    const std::string path = fullPath(pipeName);
    role_ = none;
    lastError_.clear();
    // No other account may plant or replace a socket in the pipe folder.
    if (auto folder = platform::preparePrivateDirectory(platform::runtimeDir() + "/pipe", kPipeFolderMode); !folder) {
        lastError_ = widen(folder.error().message).substr(0, kLastErrorCapacity - 1);
        return 1;
    }
    if (platform::SeqPacketSocket::probe(path)) {
        setLastError(kStreamAlreadyOpen, path);
        return 1;
    }
    const unsigned mode = security ? security->socketMode : 0666;
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto sock = platform::SeqPacketSocket::listen(path, mode);
        if (sock) {
            listener_ = sock.release();
            role_ = serverEnd;
            return 0;
        }
        setLastError(sock.error().code == EADDRINUSE ? kCreateFailedBusy : kCreateFailed, path);
    }
    return 1;
}

std::optional<pipeConnection> pipeConnection::acceptClient() {
    auto sock = listener_.accept();
    if (!sock) return std::nullopt;
    pipeConnection conn;
    conn.role_ = serverEnd;
    conn.file_.attach(sock.value().release(), slFileObject::Medium::message);
    return conn;
}

void pipeConnection::interruptAccept() { listener_.interrupt(); }

int pipeConnection::connect(const wstr& pipeName) { return connect(pipeName, {}); }

int pipeConnection::connect(const wstr& pipeName, const std::function<bool()>& cancelled) {
    const std::string path = fullPath(pipeName);
    role_ = none;
    lastError_.clear();
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // A server too busy to take callers counts as a failed attempt, so the
        // pause and `cancelled` still apply.
        auto sock = platform::SeqPacketSocket::connectNoWait(path);
        if (sock) {
            // An answer from a server that is no part of the system would be
            // a squatter's; trying again would reach the same one.
            if (auto owner = checkServerIsSystemPart(sock.value().fd(), path); !owner) {
                lastError_ = widen(owner.error().message).substr(0, kLastErrorCapacity - 1);
                return 1;
            }
            file_.attach(sock.value().release(), slFileObject::Medium::message);
            role_ = clientEnd;
            return 0;
        }
        if (cancelled && cancelled()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(connectRetryPauseMs.load()));
    }
    return 1;
}

void pipeConnection::shutdown() { platform::shutdownSocket(file_.handle()); }

void pipeConnection::close() {
    // A server end's disconnect is a shutdown, so the peer sees the end at once.
    if (role_ == serverEnd) shutdown();
    file_.close();
    listener_ = platform::SeqPacketSocket();
}

bool pipeConnection::writeField(wstr_view text, size_t n) {
    // Messages are sent whole; a socket has nothing to flush.
    return file_.writeCountedString(text, n);
}

bool pipeConnection::writeRaw(const void* bytes, size_t count) { return file_.write(bytes, count); }

}  // namespace vel
