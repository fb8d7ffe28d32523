#pragma once
// The client program without its window: single instance, service start,
// kernel-services calls, the context with its scheduler and pipes, the exit
// thread, and a command loop on the main thread that stands where the
// window's message loop will stand. Worker threads reach the main thread only
// by posting commands (the window's WM_COMMANDs); the loop ends on close.
//
// Shutdown order: the pipes close, the portal, uploader, monitor and
// temporary-access threads are stopped and joined, the exit thread is joined,
// the uninstaller starts when a confirmed uninstall asked for it, and the
// mutex goes last.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/enforcement/clientScheduler.h"
#include "client/rules/clientContext.h"
#include "client/rules/clientEventSink.h"

namespace vel {

struct clientAppOptions {
    std::chrono::milliseconds firstPollDelay = kFirstPollDelay;
    bool sweep = true;
    // Where log lines and event notes go (the window's activity log later).
    std::function<void(const std::string& line)> print;
};

class clientApp : public clientEventSink {
public:
    explicit clientApp(clientAppOptions options);
    // The program entry; its result is the exit code.
    int run();

    // clientEventSink: runs on the thread that raised the event.
    void onClientEvent(uint32_t eventCode, uint32_t requestFlags) override;

private:
    enum class command { close, statusChanged, challenge, blocked };
    void post(command c, uint32_t flags = 0);
    void messageLoop(clientScheduler& scheduler);
    void print(const std::string& line) const;
    // Writes the portal's PC id to "pcID" when it differs from the last one
    // written; main thread only (start and the message loop).
    void publishPcId();

    clientAppOptions options_;
    clientContext context_;
    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::pair<command, uint32_t>> commands_;
    bool uninstallOnExit_ = false;  // copied from the context when a stop is decided
    std::optional<std::string> publishedPcId_;
};

}  // namespace vel
