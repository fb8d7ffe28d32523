#include "kservices/processConnector.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vel::kservices {
namespace {

// Large enough to ride out a fork storm while a handler is slow.
constexpr int receiveBufferBytes = 8 * 1024 * 1024;
// How long reports after the first of a burst are gathered before delivery.
constexpr int batchMilliseconds = 5;

// Lets only exec events and exits of whole processes through: forks, thread
// exits and the rest would each wake the reading thread for nothing. Classic
// BPF loads words in network order, hence htonl on both sides.
bool attachEventFilter(int socket) {
    constexpr uint32_t base = NLMSG_LENGTH(0) + offsetof(cn_msg, data);
    constexpr uint32_t what = base + offsetof(proc_event, what);
    constexpr uint32_t pid = base + offsetof(proc_event, event_data.exit.process_pid);
    constexpr uint32_t tgid = base + offsetof(proc_event, event_data.exit.process_tgid);
    static_assert(offsetof(proc_event, event_data.exec.process_tgid) ==
                  offsetof(proc_event, event_data.exit.process_tgid));
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, pid),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, tgid),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

bool processConnector::sendListen(bool listen) {
    alignas(nlmsghdr) char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = sizeof request;
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<uint32_t>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = listen ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    std::memcpy(message->data, &op, sizeof op);
    return ::send(socket_.get(), request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
}

bool processConnector::start(handlers h, std::string& why) {
    stop();
    socket_.reset(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!socket_.valid()) {
        why = std::string("process connector socket: ") + std::strerror(errno);
        return false;
    }
    const int size = receiveBufferBytes;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Without the filter every event is read and sorted here, only slower.
    attachEventFilter(socket_.get());
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !sendListen(true)) {
        why = std::string("process connector: ") + std::strerror(errno);
        socket_.reset();
        return false;
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
        why = std::string("eventfd: ") + std::strerror(errno);
        sendListen(false);
        socket_.reset();
        return false;
    }
    handlers_ = std::move(h);
    thread_ = std::thread([this] { run(); });
    return true;
}

void processConnector::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    if (socket_.valid()) {
        // The kernel counts listeners; leaving without saying so keeps it sending.
        sendListen(false);
        socket_.reset();
    }
    wake_.reset();
    handlers_ = {};
}

void processConnector::run() {
    alignas(nlmsghdr) char buffer[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool handled = false;
        for (;;) {
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (n < 0) {
                if (errno == ENOBUFS) {
                    lost_.fetch_add(1);
                    continue;
                }
                if (errno == EINTR) continue;
                break;  // EAGAIN: drained
            }
            if (n == 0) break;
            dispatch(buffer, static_cast<size_t>(n));
            handled = true;
        }
        // The first report of a quiet spell goes out at once; what follows it
        // is gathered for a short while, so a run of short programs wakes this
        // thread once per batch instead of twice per program.
        if (handled) {
            pollfd stop = {wake_.get(), POLLIN, 0};
            if (::poll(&stop, 1, batchMilliseconds) > 0) return;
        }
    }
}

void processConnector::dispatch(const char* data, size_t size) {
    int remaining = static_cast<int>(size);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) continue;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg))) continue;
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
        if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        proc_event event;
        std::memcpy(&event, message->data, sizeof event);
        switch (event.what) {
        case proc_event::PROC_EVENT_EXEC:
            if (handlers_.programStarted)
                handlers_.programStarted(static_cast<uint32_t>(event.event_data.exec.process_tgid));
            break;
        case proc_event::PROC_EVENT_EXIT:
            // Every thread reports its exit; the leader's is the process's.
            if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid && handlers_.processExited)
                handlers_.processExited(static_cast<uint32_t>(event.event_data.exit.process_tgid));
            break;
        default:
            break;
        }
    }
}

}  // namespace vel::kservices
