#pragma once
// Where the portal is and how patiently the client talks to it.
//
// One scheme per port: the built-in portal host is reached with plain HTTP on
// port 80 (the activity reports) and with HTTPS on port 443 (the
// acknowledgement and the poll). $VEL_PORTAL_URL (platform/Configuration.h)
// replaces all three with one address, scheme and port included.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/HttpTransport.h"

namespace vel {

inline constexpr char kPortalPath[] = "/system/client.aspx";
inline constexpr char kUserAgent[] = "velClientStack";

struct portalConfig {
    // Addresses without a trailing "/": scheme, host and port.
    std::string reportAddress;       // reportApplication, reportSite
    std::string acknowledgeAddress;  // acknowledgeItems
    std::string pollAddress;         // readNextItem's GET

    std::chrono::milliseconds connectTimeout{4000};
    // A transfer that moves no byte for this long is given up, so a portal
    // that stops answering cannot hold a portal thread for ever.
    std::chrono::seconds stallTimeout{60};
    // Only "cannot connect" is retried, this far apart and this often in all.
    std::chrono::milliseconds retryPause{500};
    int maxAttempts = 99;
    // Raised by the owner to end every exchange under way (shutdown): retries
    // stop and a running transfer is aborted within a fraction of a second.
    // Null: never cancelled.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    bool isCancelled() const { return cancelled && cancelled->load(); }

    // The transport's settings for these timings and this cancel flag.
    platform::HttpOptions httpOptions() const;

    // The built-in host, or $VEL_PORTAL_URL when it is set.
    static portalConfig fromEnvironment();
    // Every exchange to one address (a local portal).
    static portalConfig forAddress(const std::string& address);
};

}  // namespace vel
