#pragma once
// The active graphical session of a seat, as the login manager (logind)
// knows it: its user and what a program needs to show windows in it.
// Where no login manager runs (containers, CI) there is no session to find.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace platform {

struct GraphicalSession {
    std::string id;
    uid_t uid = 0;
    std::string type;     // "x11" or "wayland"
    std::string display;  // X11 display, empty when there is none
    // DISPLAY or WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS.
    std::vector<std::string> environment() const;
};

// True when the system runs a login manager we can ask.
bool loginManagerAvailable();

// The active session of `seat` when it is a graphical one (x11 or wayland).
std::optional<GraphicalSession> activeGraphicalSession(const std::string& seat = "seat0");

// Wakes when sessions or seats change.
class SessionMonitor {
public:
    SessionMonitor();
    ~SessionMonitor();
    SessionMonitor(const SessionMonitor&) = delete;
    SessionMonitor& operator=(const SessionMonitor&) = delete;

    bool valid() const { return monitor_ != nullptr; }
    // Waits up to `limit` for a change; true when one came.
    bool waitForChange(std::chrono::milliseconds limit);

private:
    void* monitor_ = nullptr;
};

}  // namespace platform
