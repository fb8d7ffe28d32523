/*
 * Finds the active x11 or wayland session of a seat through sd-login and waits for session changes
 * with an sd-login monitor. Both check loginManagerAvailable first, so without systemd the lookup
 * gives nullopt and a SessionMonitor stays invalid.
 */
#include "platform/GraphicalSession.h"

#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <cstdlib>

namespace platform {
namespace {

// sd-login hands back malloc'd strings; each is copied and freed here, and null becomes empty.
std::string takeString(char* text) {
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

}  // namespace

std::vector<std::string> GraphicalSession::environment() const {
    // E.g. uid 1000 gives XDG_RUNTIME_DIR=/run/user/1000 and
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus.
    const std::string runtime = "/run/user/" + std::to_string(uid);
    std::vector<std::string> out;
    if (type == "wayland") out.push_back("WAYLAND_DISPLAY=wayland-0");
    if (!display.empty()) out.push_back("DISPLAY=" + display);
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
    out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    out.push_back("XDG_SESSION_TYPE=" + type);
    return out;
}

bool loginManagerAvailable() {
    struct stat info {};
    return sd_booted() > 0 && ::stat("/run/systemd/seats", &info) == 0;
}

std::optional<GraphicalSession> activeGraphicalSession(const std::string& seat) {
    if (!loginManagerAvailable()) return std::nullopt;
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active(seat.c_str(), &session, &uid) < 0 || !session) return std::nullopt;
    GraphicalSession out;
    out.id = takeString(session);
    // The uid from the seat query is replaced by the session's own.
    if (sd_session_get_uid(out.id.c_str(), &out.uid) < 0) return std::nullopt;
    char* type = nullptr;
    if (sd_session_get_type(out.id.c_str(), &type) < 0) return std::nullopt;
    out.type = takeString(type);
    // Other session types, such as tty, give nullopt.
    if (out.type != "x11" && out.type != "wayland") return std::nullopt;
    char* display = nullptr;
    // A session without a display keeps display empty rather than failing.
    if (sd_session_get_display(out.id.c_str(), &display) >= 0) out.display = takeString(display);
    return out;
}

SessionMonitor::SessionMonitor() {
    if (!loginManagerAvailable()) return;
    sd_login_monitor* monitor = nullptr;
    if (sd_login_monitor_new(nullptr, &monitor) >= 0) monitor_ = monitor;
}

SessionMonitor::~SessionMonitor() {
    if (monitor_) sd_login_monitor_unref(static_cast<sd_login_monitor*>(monitor_));
}

bool SessionMonitor::waitForChange(std::chrono::milliseconds limit) {
    // Without a monitor it returns false at once and never waits.
    if (!monitor_) return false;
    auto* monitor = static_cast<sd_login_monitor*>(monitor_);
    pollfd p{sd_login_monitor_get_fd(monitor), static_cast<short>(sd_login_monitor_get_events(monitor)), 0};
    const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    // Flushing marks the change as seen, so the next wait blocks again; a timeout (0) and an error
    // (-1) both give false.
    if (rc > 0) sd_login_monitor_flush(monitor);
    return rc > 0;
}

}  // namespace platform
