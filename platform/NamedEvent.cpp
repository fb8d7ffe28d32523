#include "platform/NamedEvent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/SeqPacketSocket.h"
#include "platform/ServiceAccount.h"

namespace platform {
namespace {

constexpr unsigned kEventFolderMode = 0700;
constexpr unsigned kEventSocketMode = 0600;

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string safeName(const std::string& name) {
    std::string file;
    for (char c : name) file += (c == '/' || c == '\\' || c == ':' || c == '\0') ? '_' : c;
    return file;
}

// Reads one waiting signal: the sender's uid, -1 when it carried none, or
// nothing when no signal waits (errno tells why).
std::optional<long> receiveSignal(int fd) {
    char byte;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd, &message, MSG_DONTWAIT) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            return static_cast<long>(cred.uid);
        }
    }
    return -1;
}

bool signalFromSystemPart(uid_t uid) { return uid == ::geteuid() || isSystemPart(uid); }

}  // namespace

std::string NamedEvent::path(const std::string& name) { return runtimeDir() + "/event/" + safeName(name); }

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        removeFile();
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        inode_ = other.inode_;
    }
    return *this;
}

NamedEvent::~NamedEvent() { removeFile(); }

void NamedEvent::removeFile() {
    if (!fd_.valid() || path_.empty()) return;
    // A later creator of the same name may have replaced the file; leave theirs.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

ErrorOr<NamedEvent> NamedEvent::create(const std::string& name) {
    // Only the creator's account (and root) may reach the event at all.
    const std::string dir = runtimeDir() + "/event";
    if (auto folder = preparePrivateDirectory(dir, kEventFolderMode); !folder) return folder.error();
    NamedEvent event;
    event.name_ = name;
    event.path_ = path(name);
    sockaddr_un address;
    if (!fillAddress(event.path_, address)) return Error{ENAMETOOLONG, "event " + event.path_};
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket");
    event.fd_.reset(fd);
    ::unlink(event.path_.c_str());
    if (auto bound = bindLocalSocket(fd, event.path_, kEventSocketMode); !bound) return bound.error();
    // Every signal carries its sender, so a stray one can be told apart.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return Error::fromErrno("SO_PASSCRED");
    struct stat st {};
    if (::lstat(event.path_.c_str(), &st) == 0) event.inode_ = st.st_ino;
    return event;
}

Status NamedEvent::signal(const std::string& name) {
    sockaddr_un address;
    const std::string target = path(name);
    if (!fillAddress(target, address)) return Error{ENAMETOOLONG, "event " + target};
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket");
    FileDescriptor guard(fd);
    const char byte = 1;
    // A full queue means the event is signalled already; auto-reset keeps no count beyond that.
    if (::sendto(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) != 1 &&
        errno != EAGAIN)
        return Error::fromErrno("signal " + target);
    return Ok{};
}

Status NamedEvent::set() {
    if (!fd_.valid()) return Error{EBADF, "event not created"};
    return signal(name_);
}

bool NamedEvent::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!fd_.valid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int ms = -1;
        if (timeout) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Signals that arrived while the event was signalled collapse into one;
        // a signal from an account that is no part of the system counts for nothing.
        bool signalled = false;
        for (;;) {
            auto sender = receiveSignal(fd_.get());
            if (!sender) break;
            if (*sender < 0) continue;
            if (signalFromSystemPart(static_cast<uid_t>(*sender))) signalled = true;
        }
        if (signalled) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
    }
}

}  // namespace platform
