#pragma once
// Process starts and exits from the netlink process connector. One thread
// reads the connector and calls the handlers; handlers run on that thread.
// A report after a quiet spell is delivered at once; reports that follow it
// closely come in batches up to 5 ms late, in the kernel's order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/FileDescriptor.h"

namespace vel::kservices {

class processConnector {
public:
    struct handlers {
        std::function<void(uint32_t pid)> programStarted;  // exec completed
        std::function<void(uint32_t pid)> processExited;   // whole process ended
    };

    processConnector() = default;
    processConnector(const processConnector&) = delete;
    processConnector& operator=(const processConnector&) = delete;
    ~processConnector() { stop(); }

    // False with `why` set when the connector cannot be joined (needs CAP_NET_ADMIN).
    bool start(handlers h, std::string& why);
    // Stops listening and joins the thread; handlers are not called afterwards.
    void stop();

    // Messages the kernel dropped because this socket's buffer was full.
    uint64_t lostBatches() const { return lost_.load(); }

private:
    void run();
    void dispatch(const char* data, size_t size);
    bool sendListen(bool listen);

    handlers handlers_;
    platform::FileDescriptor socket_;
    platform::FileDescriptor wake_;
    std::thread thread_;
    std::atomic<uint64_t> lost_{0};
};

}  // namespace vel::kservices
