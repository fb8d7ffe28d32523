#pragma once
// A pipe server: threads take turns at accepting callers. The one that
// accepts a caller serves it itself, which costs no hand-off for a caller
// that sends its request at once; the moment the request makes it wait (no
// message within a short grace, a turn behind others, a parked answer) it
// hands the accepting on to a spare thread (or a new one) first. So no
// connection can hold the accepting of others. Spare threads beyond a few end.
//
// Two ways to serve. By default (handleRequest) at most one request is
// served at a time, in the order the callers began to speak: a caller takes
// its turn only once its first message has arrived, so an idle connection
// never holds the callers behind it. A server whose requests may run side by
// side says so (servesConcurrently) and gets serveConnection on each
// connection's own worker.
//
// Ownership of a connection: the thread that accepts it reads its peer's
// credentials and alone owns it from then on. Being served in turn, it sits in `stream` (guarded by the server mutex);
// the handler reads and writes it, possibly from another thread after
// parking the request, and whoever calls requestDone gives it back; the
// worker waits for that, then closes the connection. Served concurrently, it
// is the worker's until serveConnection returns, then the worker closes it.
// `stop` may shut a connection down (to wake a blocked read) but never closes
// one; every thread the server starts is joined by `stop`. A derived server
// calls `stop` in its own destructor, before its members go.
//
// Limits: a whole request (all its reads) has one deadline; the server holds
// at most kMaxWaitingConnections callers, and at most
// kMaxConnectionsPerAccount of one account that is no part of the system.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/WideString.h"
#include "foundation/pipeAccess.h"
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
    // Ends the listener and every worker, and joins them. A derived server
    // that parks requests wakes them first (see `stopping`).
    virtual bool stop();
    // Ends the current request; every handleRequest path calls it once.
    void requestDone();

    const wstr& pipeName() const { return pipeName_; }
    const wstr& eventName() const { return eventName_; }
    // The last failure to open the listening end, for diagnostics.
    wstr lastError() const;

    // Time limit of a whole request, from its turn (or its arrival, when
    // served concurrently) to its last read.
    static constexpr int kRequestReadTimeoutMs = 5000;
    // Callers held at once (waiting or served); more are turned away at once.
    static constexpr size_t kMaxWaitingConnections = 256;
    // Callers of one ordinary account held at once; one account can only slow
    // itself, never fill the server for the others.
    static constexpr size_t kMaxConnectionsPerAccount = 16;

protected:
    virtual void handleRequest() {}
    // True for a server whose requests are served side by side.
    virtual bool servesConcurrently() const { return false; }
    // Serves one connection on its own worker; it closes when this returns.
    virtual void serveConnection(pipeConnection& /*connection*/, const platform::PeerCredentials& /*caller*/) {}
    virtual void onInstanceCreated(const wstr& /*pipeName*/) {}
    // Called by start after the stop of an earlier run and before the listener
    // exists, so a derived server can undo what its stop marked.
    virtual void onStarting() {}

    // The connection being served; valid inside handleRequest until requestDone.
    pipeConnection& stream() { return stream_; }
    // Who sent the request being served through stream().
    const platform::PeerCredentials& caller() const { return caller_; }
    bool stopping() const;
    void setRequestReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
    // Where refused messages are logged, once per sender.
    refusalLog& refusals() { return refusals_; }

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // guarded by mutex_
    };
    struct Arrival {
        pipeConnection connection;
        platform::PeerCredentials caller;
    };

    // Opens the listening end, then accepts and serves like every worker.
    void listen();
    void acceptAndServe();
    // Gives the accepting to another thread, once; `leading` is the caller's.
    void handOver(bool& leading);
    // Whether one more connection of `caller` may be held; run with mutex_ held.
    bool admit(const platform::PeerCredentials& caller);
    void serveInTurn(Arrival& arrival, bool& leading);
    // Closes a connection a worker owned and gives back its place.
    void finish(pipeConnection& connection, const platform::PeerCredentials& caller,
                std::unique_lock<std::mutex>& lock);
    // The next three run with mutex_ held.
    // False when the system has no thread to give.
    bool startWorker();
    // Spare threads kept waiting for the accepting; one more ends instead.
    static constexpr size_t kSpareThreads = 4;
    // How long a request may keep the accepting before it is handed on.
    static constexpr std::chrono::milliseconds kAcceptingGrace{1};
    void reapFinishedWorkers();
    void endRequest(std::unique_lock<std::mutex>& lock);

    wstr pipeName_;
    wstr eventName_;
    const pipeSecurity* security_ = nullptr;
    int readTimeoutMs_ = kRequestReadTimeoutMs;
    refusalLog refusals_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;    // turns and requestDone
    std::condition_variable accepting_;  // the accepting is free for a spare thread
    bool stopping_ = false;
    bool busy_ = false;
    uint64_t nextTicket_ = 0;
    uint64_t nowServing_ = 0;
    pipeConnection stream_;
    platform::PeerCredentials caller_;
    pipeConnection instance_;  // the listening end
    wstr lastError_;
    std::thread listener_;
    std::list<Worker> workers_;
    bool acceptingTaken_ = false;  // a thread accepts, or serves before handing over
    size_t spareThreads_ = 0;      // threads waiting to take the accepting
    size_t held_ = 0;              // callers owned by a thread
    std::map<uid_t, size_t> heldByAccount_;
    std::set<int> reading_;  // descriptors a worker may be blocked on
};

}  // namespace vel
