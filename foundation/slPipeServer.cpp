#include "foundation/slPipeServer.h"

#include <chrono>

namespace vel {
namespace {

constexpr auto kInstanceRetryPause = std::chrono::milliseconds(500);

}  // namespace

slPipeServer::~slPipeServer() { slPipeServer::stop(); }

bool slPipeServer::start(const pipeSecurity* security, const wstr& pipeName, const wstr& eventSuffix) {
    stop();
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
        std::lock_guard lock(mutex_);
        if (stopping_ || !conn) break;
        reapFinishedWorkers();
        if (workers_.size() >= kMaxWaitingConnections) continue;  // dropping conn closes it
        Worker& worker = workers_.emplace_back();
        worker.thread = std::thread(&slPipeServer::serve, this, std::move(*conn), nextTicket_++, &worker);
    }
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

void slPipeServer::serve(pipeConnection connection, uint64_t ticket, Worker* self) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || nowServing_ == ticket; });
    if (!stopping_) {
        stream_ = std::move(connection);
        stream_.file().setReadTimeout(readTimeoutMs_);
        busy_ = true;
        lock.unlock();
        handleRequest();
        lock.lock();
        changed_.wait(lock, [&] { return stopping_ || !busy_; });
        busy_ = false;
        stream_.close();
    } else {
        connection.close();
    }
    ++nowServing_;
    self->done = true;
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
