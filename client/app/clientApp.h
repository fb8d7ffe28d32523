#pragma once
// The client program: single instance, service start, kernel-services calls,
// the context with its scheduler and pipes, the exit thread, and the window
// (clientWindow, shown by the interface host) whose thread is the main
// thread. Worker threads reach it only through its event sink; its loop ends
// on close.
//
// Shutdown order: the pipes close, the portal, uploader, monitor and
// temporary-access threads are stopped and joined, the exit thread is joined,
// the uninstaller starts when a confirmed uninstall asked for it, and the
// mutex goes last.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/enforcement/clientScheduler.h"
#include "client/rules/clientContext.h"

namespace vel {

struct clientAppOptions {
    std::chrono::milliseconds firstPollDelay = kFirstPollDelay;
    bool sweep = true;
    // Where log lines and event notes go (the window's activity log later).
    std::function<void(const std::string& line)> print;
};

class clientApp {
public:
    explicit clientApp(clientAppOptions options);
    // The program entry; its result is the exit code.
    int run();

private:
    void print(const std::string& line) const;
    // Writes the portal's PC id to "pcID" when it differs from the last one
    // written; main thread only (start and the message loop).
    void publishPcId();

    clientAppOptions options_;
    clientContext context_;
    std::mutex lock_;
    bool uninstallOnExit_ = false;  // copied from the context when a stop is decided
    std::optional<std::string> publishedPcId_;
};

}  // namespace vel
