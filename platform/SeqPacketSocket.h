#pragma once
// AF_UNIX SOCK_SEQPACKET sockets stand in for message-mode named pipes: one
// send is one message, and a read must ask for exactly the waiting message's
// size (a read of another size fails and consumes nothing).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Binds a local socket to `path` with the file mode `mode`, created so under
// the umask: the file never exists with another mode, and is never changed
// by path afterwards (a link swapped in between would carry the change elsewhere).
Status bindLocalSocket(int fd, const std::string& path, unsigned mode);
// The peer of a connected local socket, as the kernel saw it at connect.
ErrorOr<PeerCredentials> peerCredentialsOf(int fd);

// Message operations on any connected SOCK_SEQPACKET descriptor.
Status sendMessage(int fd, const void* bytes, size_t count);
// Receives the next message only when it is exactly `count` bytes long; a
// message of another size stays unread. Waits at most the descriptor's
// receive time limit (ETIMEDOUT). Returns 0 when the peer has closed.
ErrorOr<size_t> receiveMessageExact(int fd, void* bytes, size_t count);
// The same without waiting: EAGAIN when no message waits.
ErrorOr<size_t> receiveMessageExactNoWait(int fd, void* bytes, size_t count);
// Waits until a message (or the peer's end) can be read, at most until
// `deadline`; false when none came.
bool waitForMessage(int fd, std::chrono::steady_clock::time_point deadline);
// Sets the receive time limit of a socket; negative means none.
Status setReceiveTimeout(int fd, int timeoutMs);
// Sets the send time limit of a socket (a peer that stops reading makes a
// send fail with EAGAIN after it); negative or 0 means none.
Status setSendTimeout(int fd, int timeoutMs);
// Ends both directions of a connected socket; a read blocked on another thread returns.
void shutdownSocket(int fd);

class SeqPacketSocket {
public:
    SeqPacketSocket() = default;
    explicit SeqPacketSocket(FileDescriptor fd) : fd_(std::move(fd)) {}

    // Binds and listens at `path` with the given file mode. An existing socket
    // file is replaced; callers probe for a live server first (see `probe`).
    // `backlog` is the kernel's queue of callers not yet accepted.
    static ErrorOr<SeqPacketSocket> listen(const std::string& path, unsigned mode);
    static ErrorOr<SeqPacketSocket> connect(const std::string& path);
    // The same, except that a server whose queue of waiting callers is full
    // fails at once with EAGAIN (a busy pipe) instead of waiting for room.
    static ErrorOr<SeqPacketSocket> connectNoWait(const std::string& path);
    // True when a server accepts connections at `path` right now.
    static bool probe(const std::string& path);
    // A connected pair, for tests and fuzzing.
    static ErrorOr<std::pair<SeqPacketSocket, SeqPacketSocket>> pair();

    // Waits for a connection. Fails with ECANCELED once `interrupt` was called.
    ErrorOr<SeqPacketSocket> accept();
    // Wakes an `accept` blocked on another thread, for good.
    void interrupt();

    Status send(const void* bytes, size_t count) { return sendMessage(fd_.get(), bytes, count); }
    ErrorOr<size_t> receiveExact(void* bytes, size_t count) { return receiveMessageExact(fd_.get(), bytes, count); }
    // Ends both directions; a read blocked on another thread returns.
    void shutdown() { shutdownSocket(fd_.get()); }

    ErrorOr<PeerCredentials> peerCredentials() const;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    FileDescriptor release() { return std::move(fd_); }

private:
    FileDescriptor fd_;
    FileDescriptor wake_;  // eventfd that interrupts accept on a listening socket
};

}  // namespace platform
