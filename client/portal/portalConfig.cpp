#include "client/portal/portalConfig.h"

#include "platform/Environment.h"

namespace vel {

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
    std::string url = platform::environmentValue(kPortalUrlVariable);
    if (!url.empty()) return forAddress(url);
    portalConfig config;
    const std::string host = kDefaultPortalHost;
    config.reportAddress = "http://" + host + ":80";
    config.acknowledgeAddress = "https://" + host + ":443";
    config.pollAddress = "https://" + host;
    return config;
}

}  // namespace vel
