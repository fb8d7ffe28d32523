/*
 * Carries NUL-terminated JSON commands to the browser and reads its replies and events on a reader
 * thread of its own. Each command gets the next id; call() registers a stack waiter under that id,
 * writes the command and sleeps on changed_ until deliver() marks the waiter done, the pipe closes
 * or the limit passes. lock_ guards ids, waiters and closed_, while writeLock_ keeps whole
 * messages from interleaving on the pipe. readLoop() ends by setting closed_, which wakes every
 * waiting call and waitClosed().
 */
#include "browserhelper/devToolsConnection.h"

#include <vector>

#include "platform/DevToolsPipe.h"

namespace vel::bho {

devToolsConnection::devToolsConnection(platform::FileDescriptor toBrowser, platform::FileDescriptor fromBrowser,
                                       eventHandler onEvent)
    : toBrowser_(std::move(toBrowser)), fromBrowser_(std::move(fromBrowser)), onEvent_(std::move(onEvent)) {
    reader_ = std::thread([this] { readLoop(); });
}

devToolsConnection::~devToolsConnection() {
    // Closing our command end makes the browser close its side; the reader
    // then sees the end of the pipe. A browser that keeps it open is ended
    // by its owner before this runs.
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        // Closing under writeLock_ means no write is half done when the descriptor goes.
        toBrowser_.reset();
    }
    if (reader_.joinable()) reader_.join();
}

void devToolsConnection::send(const std::string& method, const json& params, const std::string& sessionId) {
    int64_t id;
    {
        std::lock_guard<std::mutex> guard(lock_);
        id = nextId_++;
    }
    json message{{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    // Invalid UTF-8 in a string is replaced rather than throwing.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // The NUL ends the message on the pipe.
    text.push_back('\0');
    std::lock_guard<std::mutex> guard(writeLock_);
    if (toBrowser_.valid()) (void)platform::writePipe(toBrowser_.get(), text);
}

std::optional<json> devToolsConnection::call(const std::string& method, const json& params,
                                             const std::string& sessionId, std::chrono::milliseconds limit,
                                             const std::function<bool()>& giveUp) {
    waiter w;
    int64_t id;
    {
        // The waiter is registered before the command leaves, so a quick
        // reply always finds it.
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return std::nullopt;
        id = nextId_++;
        waiting_[id] = &w;
    }
    json message{{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    bool sent;
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        // A failed write skips the wait, and the call returns nullopt.
        sent = toBrowser_.valid() && platform::writePipe(toBrowser_.get(), text).ok();
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (sent) {
        // `giveUp` is asked between slices of the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!w.done && !closed_ && std::chrono::steady_clock::now() < deadline) {
            // Without giveUp the whole limit is one wait; with it, waits are 20 ms slices, for
            // example 5 s becomes up to 250 checks.
            changed_.wait_for(guard, std::chrono::milliseconds(giveUp ? 20 : limit.count()),
                              [&] { return w.done || closed_; });
            if (!w.done && giveUp) {
                guard.unlock();
                const bool stop = giveUp();
                guard.lock();
                if (stop) break;
            }
        }
    }
    // The waiter lives on this stack frame, so it is removed before returning; deliver, holding
    // the same lock, can no longer touch it.
    waiting_.erase(id);
    return w.done ? std::move(w.result) : std::nullopt;
}

void devToolsConnection::waitClosed() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return closed_.load(); });
}

void devToolsConnection::deliver(std::string_view text) {
    auto message = parseDevToolsMessage(text);
    if (!message) return;
    if (message->isReply()) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = waiting_.find(message->id);
        // Replies to send() or to calls that already gave up have no waiter and are dropped.
        if (it == waiting_.end()) return;
        it->second->done = true;
        // An error reply still ends the wait, but with no result, so call returns nullopt.
        if (!message->failed) it->second->result = std::move(message->result);
        changed_.notify_all();
        return;
    }
    if (onEvent_) onEvent_(*message);
}

void devToolsConnection::readLoop() {
    std::string pending;
    bool skipping = false;  // inside a message longer than kMaxMessageBytes
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto n = platform::readPipe(fromBrowser_.get(), buffer.data(), buffer.size());
        if (!n || n.value() == 0) break;
        std::string_view chunk(buffer.data(), n.value());
        // Example: the chunk "a\0b" delivers "a" and leaves "b" pending for the next read.
        while (!chunk.empty()) {
            const size_t end = chunk.find('\0');
            if (end == std::string_view::npos) {
                if (!skipping) pending.append(chunk);
                // Once pending passes kMaxMessageBytes, the rest of that message is skipped up to
                // its NUL.
                if (pending.size() > kMaxMessageBytes) {
                    pending.clear();
                    skipping = true;
                }
                break;
            }
            if (!skipping) {
                pending.append(chunk.substr(0, end));
                deliver(pending);
            }
            pending.clear();
            skipping = false;
            chunk.remove_prefix(end + 1);
        }
    }
    // Reached on end of pipe or a read error; every waiting call and waitClosed wake up.
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace vel::bho
