#pragma once
// The protocol pipe to the browser: NUL-separated JSON messages each way.
// Commands are sent from any thread; a call waits for its reply with a
// time limit, so a browser or page that does not answer never holds the
// caller for ever.
//
// Threads and ownership: the connection owns its reader thread, which reads
// the pipe, hands replies to their waiting callers and events to the
// handler. The handler runs on the reader thread and must not wait for a
// reply (the reader would be the one to deliver it): it only queues work.
// The destructor (or close) ends the reader and wakes every waiting caller.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "browserhelper/devToolsMessage.h"
#include "platform/FileDescriptor.h"

namespace vel::bho {

class devToolsConnection {
public:
    using eventHandler = std::function<void(devToolsMessage&)>;

    devToolsConnection(platform::FileDescriptor toBrowser, platform::FileDescriptor fromBrowser, eventHandler onEvent);
    ~devToolsConnection();
    devToolsConnection(const devToolsConnection&) = delete;
    devToolsConnection& operator=(const devToolsConnection&) = delete;

    // Sends a command without waiting for its reply.
    void send(const std::string& method, const json& params, const std::string& sessionId = {});
    // Sends a command and waits for its reply: the result, or nullopt on an
    // error reply, a closed pipe or when `limit` passes.
    std::optional<json> call(const std::string& method, const json& params, const std::string& sessionId = {},
                             std::chrono::milliseconds limit = std::chrono::seconds(5),
                             const std::function<bool()>& giveUp = {});

    bool closed() const { return closed_; }
    // Waits until the browser closed its end.
    void waitClosed();

private:
    void readLoop();
    void deliver(std::string_view text);

    platform::FileDescriptor toBrowser_;
    platform::FileDescriptor fromBrowser_;
    eventHandler onEvent_;
    std::mutex writeLock_;
    std::mutex lock_;
    std::condition_variable changed_;
    int64_t nextId_ = 1;
    struct waiter {
        bool done = false;
        std::optional<json> result;
    };
    std::map<int64_t, waiter*> waiting_;
    std::atomic<bool> closed_{false};
    std::thread reader_;
};

}  // namespace vel::bho
