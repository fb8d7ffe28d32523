#pragma once
// A pipe server: one listener thread accepts callers, a thread for each
// connection that must wait, and at most one handleRequest at a time, in
// arrival order.
//
// Ownership of a connection: the listener accepts it. When the server is idle
// the listener serves it itself; otherwise it hands it to a new connection
// thread, which alone owns it until its turn comes. Being served, it sits in
// `stream` (guarded by the server mutex); the handler reads and writes it,
// possibly from another thread after parking the request, and whoever calls
// requestDone gives it back. A parked request gets a thread of its own that
// waits for requestDone, so the listener goes on accepting. The thread that
// ends the request closes the connection.
// `stop` may shut a connection down (to wake a blocked read) but never
// closes one; every thread the server starts is joined by `stop`. A derived
// server calls `stop` in its own destructor, before its members go.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/WideString.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeSecurity.h"

namespace vel {

class slPipeServer {
public:
    slPipeServer() = default;
    virtual ~slPipeServer();
    slPipeServer(const slPipeServer&) = delete;
    slPipeServer& operator=(const slPipeServer&) = delete;

    bool start(const pipeSecurity* security, const wstr& pipeName, const wstr& eventSuffix);
    // Ends the listener and every connection thread, and joins them. A derived
    // server that parks requests wakes them first (see `stopping`).
    virtual bool stop();
    // Ends the current request; every handleRequest path calls it once.
    void requestDone();

    const wstr& pipeName() const { return pipeName_; }
    const wstr& eventName() const { return eventName_; }
    // The last failure to open the listening end, for diagnostics.
    wstr lastError() const;

    // Time limit of each request read, so a silent or slow caller cannot hold the pipe.
    static constexpr int kRequestReadTimeoutMs = 5000;
    // Callers waiting for their turn beyond this are turned away at once.
    static constexpr size_t kMaxWaitingConnections = 256;

protected:
    virtual void handleRequest() {}
    virtual void onInstanceCreated(const wstr& /*pipeName*/) {}
    // Called by start after the stop of an earlier run and before the listener
    // exists, so a derived server can undo what its stop marked.
    virtual void onStarting() {}

    // The connection being served; valid inside handleRequest until requestDone.
    pipeConnection& stream() { return stream_; }
    bool stopping() const;
    void setRequestReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // guarded by mutex_
    };

    void listen();
    // The next three run with mutex_ held (endRequest waits on it).
    // False when the system has no thread to give; the work is dropped.
    bool startWorker(std::function<void()> work);
    void beginRequest(pipeConnection connection);
    void endRequest(std::unique_lock<std::mutex>& lock);
    void waitTurnAndServe(pipeConnection connection, uint64_t ticket);
    void reapFinishedWorkers();

    wstr pipeName_;
    wstr eventName_;
    const pipeSecurity* security_ = nullptr;
    int readTimeoutMs_ = kRequestReadTimeoutMs;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool busy_ = false;
    uint64_t nextTicket_ = 0;
    uint64_t nowServing_ = 0;
    pipeConnection stream_;
    pipeConnection instance_;  // the listening end
    wstr lastError_;
    std::thread listener_;
    std::list<Worker> workers_;
};

}  // namespace vel
