#pragma once
// The client's end of "velClientUI": listens for the interface host, lets in
// only the active session's user, root or the client's own account, reads
// its messages and sends the client's.
//
// Ownership: the listener thread accepts a caller and checks its account.
// An accepted host becomes the current connection; a newer one replaces it
// (the old one may hang or belong to a session that ended) and its socket is
// shut down. Each connection has one reader thread, which alone reads it and
// which the connection's record keeps alive; stop waits until every reader
// has ended. Writers take the connection's write lock for a whole message. A connection counts as connected from its
// hello on until its reader ends.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/pipeConnection.h"
#include "foundation/uiMessage.h"

namespace vel {

class uiServer {
public:
    struct hooks {
        // Called on the connection's reader thread.
        std::function<void(const ui::uiMessage&)> message;
        // A host said hello (true) or went away (false).
        std::function<void(bool connected)> connection;
        // Whether a caller of this account may be the interface host;
        // default: root, the client's own account or the active session's user.
        std::function<bool(uid_t)> peerAllowed;
        std::function<void(const std::string&)> log;
    };

    explicit uiServer(hooks options);
    ~uiServer();
    uiServer(const uiServer&) = delete;
    uiServer& operator=(const uiServer&) = delete;

    // How long a send may wait for a host that does not read.
    static constexpr int kSendTimeoutMs = 2000;

    bool start(const wstr& pipeName = ui::kPipeClientUI);
    void stop();

    // False when no host is connected or the write failed.
    bool send(const ui::uiMessage& message);
    bool connected() const;

private:
    struct hostConnection {
        pipeConnection pipe;
        std::mutex writeLock;
        std::atomic<bool> greeted{false};
        bool broken = false;  // guarded by writeLock
    };

    void listen();
    void read(std::shared_ptr<hostConnection> host);
    void log(const std::string& line) const;

    hooks hooks_;
    pipeConnection listening_;
    std::thread listener_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex lock_;
    std::shared_ptr<hostConnection> current_;
    std::condition_variable readerEnded_;
    int liveReaders_ = 0;
};

}  // namespace vel
