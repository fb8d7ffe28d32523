#include "foundation/slPipeServer.h"

#include <chrono>
#include <system_error>

#include "platform/ServiceAccount.h"

namespace vel {
namespace {

constexpr auto kInstanceRetryPause = std::chrono::milliseconds(500);
// After a failed accept (no descriptor or memory left for the moment).
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr char16_t kTooManyConnections[] = u"a connection beyond the caller's limit";

std::chrono::steady_clock::time_point deadlineAfter(int milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

slPipeServer::~slPipeServer() { slPipeServer::stop(); }

bool slPipeServer::start(const pipeSecurity* security, const wstr& pipeName, const wstr& eventSuffix) {
    stop();
    onStarting();
    std::lock_guard lock(mutex_);
    security_ = security;
    pipeName_ = pipeName.substr(0, lengthWithin(pipeName, 259));
    eventName_ = u"pipeServerEvent_" + eventSuffix;
    stopping_ = false;
    busy_ = false;
    acceptingTaken_ = false;
    spareThreads_ = 0;
    listener_ = std::thread(&slPipeServer::listen, this);
    return true;
}

wstr slPipeServer::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

bool slPipeServer::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void slPipeServer::listen() {
    for (;;) {
        pipeConnection instance;
        const int failed = instance.createServerInstance(pipeName_, security_);
        {
            std::unique_lock lock(mutex_);
            if (failed) {
                // Another live server or no socket: try again later, not in a busy loop.
                lastError_ = instance.lastError();
                if (changed_.wait_for(lock, kInstanceRetryPause, [this] { return stopping_; })) return;
                continue;
            }
            if (stopping_) return;
            instance_ = std::move(instance);
        }
        break;
    }
    onInstanceCreated(pipeName_);
    acceptAndServe();
}

void slPipeServer::acceptAndServe() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (acceptingTaken_) {
            if (spareThreads_ >= kSpareThreads) break;  // enough wait already
            ++spareThreads_;
            accepting_.wait(lock, [this] { return stopping_ || !acceptingTaken_; });
            --spareThreads_;
            continue;
        }
        acceptingTaken_ = true;
        lock.unlock();
        std::optional<pipeConnection> conn = instance_.acceptClient();
        Arrival arrival;
        if (conn) {
            arrival.connection = std::move(*conn);
            auto peer = platform::peerCredentialsOf(arrival.connection.file().handle());
            // A peer the kernel cannot name is nobody's part of the system.
            arrival.caller =
                peer ? peer.value() : platform::PeerCredentials{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        }
        lock.lock();
        if (stopping_) break;
        if (!conn) {
            // Only stop interrupts for good; anything else (callers holding every
            // descriptor) passes, and the pipe must still serve afterwards.
            acceptingTaken_ = false;
            changed_.wait_for(lock, kAcceptRetryPause, [this] { return stopping_; });
            continue;
        }
        reapFinishedWorkers();
        if (!admit(arrival.caller)) {
            acceptingTaken_ = false;
            lock.unlock();
            arrival.connection.close();  // turned away: the caller reads the end at once
            lock.lock();
            continue;
        }
        ++held_;
        ++heldByAccount_[arrival.caller.uid];
        reading_.insert(arrival.connection.file().handle());
        // This thread keeps the accepting while the request runs without
        // waiting; the first wait hands it on.
        bool leading = true;
        arrival.connection.file().setStallHook([this, &leading] { handOver(leading); }, kAcceptingGrace);
        lock.unlock();
        if (servesConcurrently()) {
            arrival.connection.file().setReadDeadline(deadlineAfter(readTimeoutMs_));
            serveConnection(arrival.connection, arrival.caller);
            lock.lock();
            finish(arrival.connection, arrival.caller, lock);
        } else {
            serveInTurn(arrival, leading);
            lock.lock();
        }
        if (leading) acceptingTaken_ = false;  // taken again at once, by this thread
    }
}

void slPipeServer::handOver(bool& leading) {
    std::lock_guard lock(mutex_);
    if (!leading) return;
    leading = false;
    acceptingTaken_ = false;
    if (stopping_) return;
    // With no thread to spare, accepting resumes when a request ends.
    if (spareThreads_ > 0) {
        accepting_.notify_one();
    } else {
        reapFinishedWorkers();
        startWorker();
    }
}

bool slPipeServer::admit(const platform::PeerCredentials& caller) {
    if (held_ >= kMaxWaitingConnections) return false;
    if (!platform::isSystemPart(caller.uid) && heldByAccount_[caller.uid] >= kMaxConnectionsPerAccount) {
        refusals_.refused(caller, pipeName_, kTooManyConnections);
        return false;
    }
    return true;
}

bool slPipeServer::startWorker() {
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread = std::thread([this, &worker] {
            acceptAndServe();
            std::lock_guard lock(mutex_);
            worker.done = true;
        });
    } catch (const std::system_error&) {
        workers_.pop_back();
        return false;
    }
    return true;
}

void slPipeServer::reapFinishedWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void slPipeServer::finish(pipeConnection& connection, const platform::PeerCredentials& caller,
                          std::unique_lock<std::mutex>& /*held*/) {
    reading_.erase(connection.file().handle());
    connection.close();
    --held_;
    if (auto it = heldByAccount_.find(caller.uid); it != heldByAccount_.end() && --it->second == 0)
        heldByAccount_.erase(it);
}

void slPipeServer::serveInTurn(Arrival& arrival, bool& leading) {
    // A caller takes a turn only once it has spoken: an idle connection waits
    // here, after handing the accepting on, and holds nobody behind it.
    const int fd = arrival.connection.file().handle();
    bool spoke = platform::waitForMessage(fd, std::chrono::steady_clock::now() + kAcceptingGrace);
    if (!spoke) {
        arrival.connection.file().stalling();
        spoke = platform::waitForMessage(fd, deadlineAfter(readTimeoutMs_));
    }
    std::unique_lock lock(mutex_);
    if (!spoke || stopping_) {
        finish(arrival.connection, arrival.caller, lock);
        return;
    }
    const uint64_t ticket = nextTicket_++;
    if (nowServing_ != ticket && leading) {
        lock.unlock();
        arrival.connection.file().stalling();  // a turn behind others is a wait
        lock.lock();
    }
    changed_.wait(lock, [&] { return stopping_ || nowServing_ == ticket; });
    if (stopping_) {
        finish(arrival.connection, arrival.caller, lock);
        return;
    }
    stream_ = std::move(arrival.connection);
    caller_ = arrival.caller;
    // The request's one deadline starts with its turn: waiting for the turn is
    // not the caller's doing.
    stream_.file().setReadDeadline(deadlineAfter(readTimeoutMs_));
    busy_ = true;
    lock.unlock();
    handleRequest();
    lock.lock();
    if (busy_ && leading) {
        // Parked: the answer may take long.
        lock.unlock();
        handOver(leading);
        lock.lock();
    }
    stream_.file().setStallHook(nullptr, kAcceptingGrace);  // the hook's thread is done with it
    endRequest(lock);
}

void slPipeServer::endRequest(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return stopping_ || !busy_; });
    busy_ = false;
    finish(stream_, caller_, lock);
    ++nowServing_;
    changed_.notify_all();
}

void slPipeServer::requestDone() {
    std::lock_guard lock(mutex_);
    if (busy_) {
        busy_ = false;
        changed_.notify_all();
    }
}

bool slPipeServer::stop() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        if (!listener_.joinable()) return true;
        stopping_ = true;
        instance_.interruptAccept();
        for (int fd : reading_) platform::shutdownSocket(fd);
        changed_.notify_all();
        accepting_.notify_all();
    }
    listener_.join();
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
    std::lock_guard lock(mutex_);
    instance_.close();
    stream_.close();
    reading_.clear();
    held_ = 0;
    heldByAccount_.clear();
    acceptingTaken_ = false;
    spareThreads_ = 0;
    nextTicket_ = nowServing_ = 0;
    return true;
}

}  // namespace vel
