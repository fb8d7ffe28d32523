#pragma once
// The exit thread: waits for "velEvent", then tells the service that the
// client stops (the registry marker and the stop message on
// "velServicePipe") and asks the program to close. Only the client's account
// and root can signal the event: the service, the uninstaller, the client's own sink.
#include <atomic>
#include <functional>
#include <thread>

#include "platform/NamedEvent.h"

namespace vel {

class exitThread {
public:
    // `event` must be created already, so that no signal given before the
    // thread runs is lost. `close` runs on the thread once the service was told.
    exitThread(platform::NamedEvent& event, std::function<void()> close);
    ~exitThread();
    exitThread(const exitThread&) = delete;
    exitThread& operator=(const exitThread&) = delete;

    void start();
    // Wakes the thread if the event has not come, and joins it.
    void stop();

    // Connects to "velServicePipe"; when that works writes the "shutdown"
    // marker and sends the stop message. False when the service was not reached.
    static bool tellServiceClientStops();

private:
    void run();

    platform::NamedEvent& event_;
    std::function<void()> close_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vel
