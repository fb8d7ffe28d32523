/*
 * Builds the portal's three addresses, either from one override address or from the built-in host,
 * and turns the timings into the HTTP transport's options.
 */
#include "client/portal/portalConfig.h"

#include "platform/Configuration.h"

namespace vel {

platform::HttpOptions portalConfig::httpOptions() const {
    platform::HttpOptions options;
    options.userAgent = kUserAgent;
    options.connectTimeout = connectTimeout;
    options.stallTimeout = stallTimeout;
    options.retryPause = retryPause;
    options.maxAttempts = maxAttempts;
    // The shared pointer is copied, not the flag's value, so raising it later still reaches
    // options made earlier.
    options.cancelled = cancelled;
    return options;
}

portalConfig portalConfig::forAddress(const std::string& address) {
    std::string base = address;
    while (!base.empty() && base.back() == '/') base.pop_back();
    portalConfig config;
    config.reportAddress = base;
    config.acknowledgeAddress = base;
    config.pollAddress = base;
    return config;
}

portalConfig portalConfig::fromEnvironment() {
    const std::string url = platform::portalUrlOverride();
    // An empty override counts as unset and the built-in host is used.
    if (!url.empty()) return forAddress(url);
    portalConfig config;
    const std::string host = platform::kDefaultPortalHost;
    config.reportAddress = "http://" + host + ":80";
    config.acknowledgeAddress = "https://" + host + ":443";
    config.pollAddress = "https://" + host;
    return config;
}

}  // namespace vel
