#pragma once
// The service manager as the client sees it: systemd, driven through
// systemctl. Where systemd does not run (containers, a plain chroot) there is
// no service manager to ask; starting is then an explicit no-op and the
// service counts as not running.
//
// $VEL_SYSTEMCTL names the systemctl program to run (default "systemctl");
// "none" turns service control off, so tests never touch a real unit.
#include <chrono>
#include <functional>
#include <string>

#include "platform/ErrorOr.h"

namespace platform {

// True when systemd is the running service manager and control is not off.
bool serviceManagerAvailable();

// Starts the unit `name` and waits until systemd reports it started
// (`systemctl start` waits for a notify service's readiness). Gives up after
// `limit`, or as soon as `cancelled` returns true, ending the systemctl run.
// Ok without doing anything when no service manager is available.
Status startService(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::function<bool()>& cancelled = {});

// True when the unit `name` is active.
bool serviceRunning(const std::string& name);

}  // namespace platform
