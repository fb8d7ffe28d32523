/*
 * Wraps SOCK_SEQPACKET local sockets for message exchange. A listening socket pairs its descriptor
 * with an eventfd: accept polls both, and interrupt writes to the eventfd. Receives first peek to
 * learn the waiting message's true size, then take the message only when that size equals the
 * caller's count. Timeouts come from either the socket options or poll against a deadline.
 */
#include "platform/SeqPacketSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

ErrorOr<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must also fit in sun_path, so the longest accepted path is one byte
    // shorter than the array.
    if (path.size() >= sizeof(addr.sun_path)) return Error{ENAMETOOLONG, "socket path too long: " + path};
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

ErrorOr<FileDescriptor> newSocket() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket");
    return FileDescriptor(fd);
}

// Waits until fd is readable; 0 on ready, ETIMEDOUT or errno otherwise.
int waitReadable(int fd, int timeoutMs, int wakeFd = -1) {
    // With no wake descriptor only the first entry is polled.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ETIMEDOUT;
        // A wake-up wins even when the socket is also readable.
        if (wakeFd >= 0 && fds[1].revents) return ECANCELED;
        return 0;
    }
}

}  // namespace

Status bindLocalSocket(int fd, const std::string& path, unsigned mode) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    // The umask is the process's: one binder at a time, and every other file
    // this process creates names its own narrow mode, so a wider umask for
    // this moment widens nothing else.
    static std::mutex umaskLock;
    std::lock_guard guard(umaskLock);
    // A mask of the bits not in mode gives the new file exactly mode; for example, 0660 sets the
    // umask to 0117.
    const mode_t previous = ::umask(static_cast<mode_t>(~mode & 0777));
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr.value()), sizeof(sockaddr_un));
    // errno is saved before umask is called again, so the bind failure is what gets reported.
    const int err = errno;
    ::umask(previous);
    if (rc != 0) return Error::fromErrno("bind " + path, err);
    return Ok{};
}

ErrorOr<PeerCredentials> peerCredentialsOf(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::fromErrno("SO_PEERCRED");
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

ErrorOr<SeqPacketSocket> SeqPacketSocket::listen(const std::string& path, unsigned mode) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    auto fd = newSocket();
    if (!fd) return fd.error();
    ::unlink(path.c_str());
    if (auto bound = bindLocalSocket(fd.value().get(), path, mode); !bound) return bound.error();
    if (::listen(fd.value().get(), 128) != 0) return Error::fromErrno("listen " + path);
    // Several threads may wait on it: one that lost the race must not block in accept.
    const int flags = ::fcntl(fd.value().get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.value().get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::fromErrno("fcntl");
    // From here the descriptor is owned by sock, so the eventfd failure below still closes it.
    SeqPacketSocket sock(fd.release());
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Error::fromErrno("eventfd");
    sock.wake_.reset(wake);
    return sock;
}

ErrorOr<SeqPacketSocket> SeqPacketSocket::connect(const std::string& path) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    auto fd = newSocket();
    if (!fd) return fd.error();
    int rc;
    do {
        rc = ::connect(fd.value().get(), reinterpret_cast<sockaddr*>(&addr.value()), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::fromErrno("connect " + path);
    return SeqPacketSocket(fd.release());
}

ErrorOr<SeqPacketSocket> SeqPacketSocket::connectNoWait(const std::string& path) {
    auto addr = addressOf(path);
    if (!addr) return addr.error();
    const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return Error::fromErrno("socket");
    FileDescriptor fd(raw);
    // A local socket connects at once or fails: EAGAIN when the queue is full.
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr.value()), sizeof(sockaddr_un));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::fromErrno("connect " + path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Blocking mode is turned back on, so later sends and receives wait as on a socket from
    // connect.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::fromErrno("fcntl");
    return SeqPacketSocket(std::move(fd));
}

bool SeqPacketSocket::probe(const std::string& path) {
    // A server whose queue of callers is full is alive all the same.
    auto sock = connectNoWait(path);
    // Any other failure, such as a missing file or a refused connection, counts as no server.
    return sock.ok() || sock.error().code == EAGAIN;
}

ErrorOr<std::pair<SeqPacketSocket, SeqPacketSocket>> SeqPacketSocket::pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return Error::fromErrno("socketpair");
    return std::pair{SeqPacketSocket(FileDescriptor(fds[0])), SeqPacketSocket(FileDescriptor(fds[1]))};
}

ErrorOr<SeqPacketSocket> SeqPacketSocket::accept() {
    for (;;) {
        // The eventfd is never read, so after one interrupt every later accept fails with
        // ECANCELED at once.
        int rc = waitReadable(fd_.get(), -1, wake_.get());
        if (rc != 0) return Error{rc, "accept"};
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return SeqPacketSocket(FileDescriptor(fd));
        // EAGAIN comes from another thread taking the connection first; ECONNABORTED comes from a
        // caller that left before accept. Both go back to waiting.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return Error::fromErrno("accept");
    }
}

void SeqPacketSocket::interrupt() {
    if (wake_.valid()) {
        uint64_t one = 1;
        // On a socket without an eventfd this does nothing.
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
}

Status sendMessage(int fd, const void* bytes, size_t count) {
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("send");
        // A message sent only in part is reported as EMSGSIZE.
        if (static_cast<size_t>(n) != count) return Error{EMSGSIZE, "short send"};
        return Ok{};
    }
}

namespace {

// Takes the waiting message once its size is known to match the read.
ErrorOr<size_t> takeMessage(ssize_t waiting, size_t count) {
    if (waiting == 0 && count != 0) return size_t{0};  // the peer has closed (we never send empty messages)
    if (static_cast<size_t>(waiting) != count) return Error{EMSGSIZE, "message size differs from the read"};
    return count;
}

ErrorOr<size_t> consume(int fd, size_t count) {
    ssize_t n;
    do {
        // The message was already copied by the peek; a null buffer with MSG_TRUNC discards it
        // without copying again, and MSG_DONTWAIT is harmless because it is known to be waiting.
        n = ::recv(fd, nullptr, 0, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::fromErrno("receive");
    return count;
}

}  // namespace

ErrorOr<size_t> receiveMessageExact(int fd, void* bytes, size_t count) {
    // Peek with the caller's buffer: the result is the waiting message's true
    // size, so a matching message needs only one more call to consume it.
    ssize_t waiting;
    do {
        waiting = ::recv(fd, bytes, count, MSG_PEEK | MSG_TRUNC);
    } while (waiting < 0 && errno == EINTR);
    if (waiting < 0) {
        int err = errno;
        // With SO_RCVTIMEO set, a blocking recv that runs out of time fails with EAGAIN, which is
        // reported as ETIMEDOUT.
        return Error{(err == EAGAIN || err == EWOULDBLOCK) ? ETIMEDOUT : err, "receive"};
    }
    auto taken = takeMessage(waiting, count);
    if (!taken || taken.value() == 0) return taken;
    return consume(fd, count);
}

bool waitForMessage(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a remainder such as 0.3 ms from becoming a zero-length poll that
        // returns before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to fit an int; a deadline already past polls with 0 and only reports a message
        // that is already there.
        const int rc = waitReadable(fd, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (rc == 0) return true;
        if (rc != EINTR) return false;
    }
}

ErrorOr<size_t> receiveMessageExactNoWait(int fd, void* bytes, size_t count) {
    ssize_t waiting;
    do {
        // The same peek as receiveMessageExact, but MSG_DONTWAIT makes an empty queue fail with
        // EAGAIN at once.
        waiting = ::recv(fd, bytes, count, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (waiting < 0 && errno == EINTR);
    if (waiting < 0) return Error::fromErrno("receive");
    auto taken = takeMessage(waiting, count);
    if (!taken || taken.value() == 0) return taken;
    return consume(fd, count);
}

Status setReceiveTimeout(int fd, int timeoutMs) {
    timeval tv{};
    // A timeout of 0 or less leaves the timeval at zero, which the kernel takes as no limit. For
    // example, 2500 ms becomes 2 s and 500000 µs.
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::fromErrno("SO_RCVTIMEO");
    return Ok{};
}

Status setSendTimeout(int fd, int timeoutMs) {
    timeval tv{};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Error::fromErrno("SO_SNDTIMEO");
    return Ok{};
}

void shutdownSocket(int fd) {
    // An invalid descriptor (negative) is ignored, so this is a no-op on an empty socket.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

ErrorOr<PeerCredentials> SeqPacketSocket::peerCredentials() const { return peerCredentialsOf(fd_.get()); }

}  // namespace platform
