#include "platform/NamedEvent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/Environment.h"

namespace platform {
namespace {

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
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

ErrorOr<NamedEvent> NamedEvent::create(const std::string& name) {
    const std::string dir = runtimeDir() + "/event";
    if (!makeDirectories(dir, 0777)) return Error::fromErrno("create " + dir);
    NamedEvent event;
    event.name_ = name;
    event.path_ = path(name);
    sockaddr_un address;
    if (!fillAddress(event.path_, address)) return Error{ENAMETOOLONG, "event " + event.path_};
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket");
    event.fd_.reset(fd);
    ::unlink(event.path_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error::fromErrno("bind " + event.path_);
    ::chmod(event.path_.c_str(), 0666);
    struct stat st {};
    if (::stat(event.path_.c_str(), &st) == 0) event.inode_ = st.st_ino;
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
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char byte;
        ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT);
        if (got >= 0) {
            // Signals that arrived while the event was signalled collapse into this one.
            while (::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) >= 0) {
            }
            return true;
        }
        if (errno != EAGAIN && errno != EINTR) return false;
    }
}

}  // namespace platform
