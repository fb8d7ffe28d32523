/*
 * Test double for the host end of the client's interface pipe. The constructor connects and then
 * starts a reader thread; that thread appends each message sent toward the host to received_ under
 * lock_ and wakes waiters through changed_. When a read fails the thread sets closed_, so pending
 * waits end at once instead of running to their limit. Tests write through send(), which lets only
 * one writer at a time use the pipe. They check replies with waitFor(), starting from a remembered
 * index, so each check sees only newer messages. The destructor shuts the pipe down before it
 * joins the reader.
 */
#pragma once
// Stands in for the interface host on "velClientUI": says hello, keeps every
// message the client sends, and sends page and window events of its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/pipeConnection.h"
#include "foundation/uiMessage.h"

namespace vel::test {

class fakeHost {
public:
    explicit fakeHost(const wstr& pipe = ui::kPipeClientUI, bool greet = true) {
        // On a failed connect there is no greeting and no reader thread, so connected() stays
        // false and the destructor has no thread to join.
        if (pipe_.connect(pipe) != 0) return;
        connected_ = true;
        if (greet) send({ui::kind::hello, ui::kProtocolVersion, 0, {}, {}});
        reader_ = std::thread([this] {
            for (;;) {
                ui::uiMessage m;
                if (ui::readUiMessage(pipe_.file(), ui::direction::toHost, m) != ui::readResult::ok) break;
                std::lock_guard<std::mutex> guard(lock_);
                received_.push_back(m);
                // Waiters are woken after every message, because any of them may be matching
                // against the newly appended entry.
                changed_.notify_all();
            }
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
            changed_.notify_all();
        });
    }
    ~fakeHost() {
        pipe_.shutdown();
        if (reader_.joinable()) reader_.join();
    }

    bool connected() const { return connected_; }
    bool send(const ui::uiMessage& m) {
        // Writes have their own lock, so a sender never waits on lock_, which the reader and the
        // waiters hold.
        std::lock_guard<std::mutex> guard(writeLock_);
        return ui::writeUiMessage(pipe_.file(), m);
    }
    pipeConnection& pipe() { return pipe_; }

    // Waits for a message after the `from`th that matches; returns its index or -1.
    int waitFor(const std::function<bool(const ui::uiMessage&)>& match, size_t from = 0,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> guard(lock_);
        int found = -1;
        // The predicate rescans from `from` on each wakeup and stops at the first match or once
        // the reader has ended. A closed pipe with no match therefore returns -1 at once. For
        // example, from = 3 with five messages received checks only indices 3 and 4.
        changed_.wait_for(guard, limit, [&] {
            for (size_t i = from; i < received_.size(); ++i)
                if (match(received_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            return closed_;
        });
        return found;
    }
    int waitFor(ui::kind k, size_t from = 0) {
        return waitFor([k](const ui::uiMessage& m) { return m.what == k; }, from);
    }
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return closed_; });
    }
    std::vector<ui::uiMessage> received() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_.size();
    }

    // Page events as the host forwards them.
    void loaded(const wstr& page) { send({ui::kind::pageLoaded, 0, 0, page, {}}); }
    void click(const wstr& id, uint32_t slot = ui::kSlotClick) { send({ui::kind::pageEvent, slot, 0, id, u"BUTTON"}); }
    void key(uint32_t code) { send({ui::kind::pageEvent, ui::kSlotKeyDown, code, u"password", u"INPUT"}); }
    void window(uint32_t what) { send({ui::kind::windowEvent, what, 0, {}, {}}); }
    // Answers the client's next read of "password" with `typed`.
    bool answerRead(const wstr& typed, size_t from) {
        int at = waitFor(ui::kind::readValue, from);
        if (at < 0) return false;
        // received() returns a copy, so indexing into it does not race the reader thread
        // appending.
        const auto m = received()[static_cast<size_t>(at)];
        // One past the answered request, ready to serve as `from` for the next answerRead call.
        lastRead_ = static_cast<size_t>(at) + 1;
        // The reply carries the request's number back unchanged, with the typed text as its
        // string.
        return send({ui::kind::value, m.number, 0, typed, {}});
    }
    size_t lastRead_ = 0;

private:
    pipeConnection pipe_;
    bool connected_ = false;
    std::mutex writeLock_;
    // Mutable so the const accessors count() and received() can lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ui::uiMessage> received_;
    bool closed_ = false;
    std::thread reader_;
};

}  // namespace vel::test
