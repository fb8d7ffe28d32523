#include "foundation/slPipeServer.h"

#include <chrono>
#include <system_error>

namespace vel {
namespace {

constexpr auto kInstanceRetryPause = std::chrono::milliseconds(500);
// After a failed accept (no descriptor or memory left for the moment).
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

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
    for (;;) {
        std::optional<pipeConnection> conn = instance_.acceptClient();
        std::unique_lock lock(mutex_);
        if (stopping_) break;
        if (!conn) {
            // Only stop interrupts for good; anything else (callers holding every
            // descriptor) passes, and the pipe must still serve afterwards.
            changed_.wait_for(lock, kAcceptRetryPause, [this] { return stopping_; });
            continue;
        }
        reapFinishedWorkers();
        if (workers_.size() >= kMaxWaitingConnections) continue;  // dropping conn closes it
        const uint64_t ticket = nextTicket_++;
        if (ticket != nowServing_) {
            const bool started = startWorker([this, c = std::make_shared<pipeConnection>(std::move(*conn)), ticket] {
                waitTurnAndServe(std::move(*c), ticket);
            });
            // No thread to spare: this caller is turned away (its connection
            // closes with the dropped work) and gives its place back.
            if (!started) --nextTicket_;
            continue;
        }
        // Nobody is served or waiting: serve on this thread and spare a thread
        // start. Only a request that stays parked gets a thread to wait for its answer.
        beginRequest(std::move(*conn));
        lock.unlock();
        handleRequest();
        lock.lock();
        const bool parked = busy_ && !stopping_;
        if (!parked || !startWorker([this] {
                std::unique_lock inner(mutex_);
                endRequest(inner);
            })) {
            endRequest(lock);  // with no thread to spare the listener waits for the answer itself
        }
    }
}

bool slPipeServer::startWorker(std::function<void()> work) {
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread = std::thread([this, &worker, work = std::move(work)] {
            work();
            std::lock_guard lock(mutex_);
            worker.done = true;
        });
    } catch (const std::system_error&) {
        workers_.pop_back();  // the system refused a thread: a defined refusal, not the end of the process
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

void slPipeServer::beginRequest(pipeConnection connection) {
    stream_ = std::move(connection);
    stream_.file().setReadTimeout(readTimeoutMs_);
    busy_ = true;
}

void slPipeServer::endRequest(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return stopping_ || !busy_; });
    busy_ = false;
    stream_.close();
    ++nowServing_;
    changed_.notify_all();
}

void slPipeServer::waitTurnAndServe(pipeConnection connection, uint64_t ticket) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || nowServing_ == ticket; });
    if (stopping_) {
        connection.close();
        return;
    }
    beginRequest(std::move(connection));
    lock.unlock();
    handleRequest();
    lock.lock();
    endRequest(lock);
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
        stream_.shutdown();
        changed_.notify_all();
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
    nextTicket_ = nowServing_ = 0;
    return true;
}

}  // namespace vel
