/*
 * Derives the portal's address and displayed host from the override variable, falling back to the
 * built-in host.
 */
#include "platform/Configuration.h"

#include "platform/Environment.h"

namespace platform {

std::string portalUrlOverride() {
    std::string url = environmentValue(kPortalUrlVariable);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string portalAddress() {
    const std::string url = portalUrlOverride();
    return url.empty() ? std::string("http://") + kDefaultPortalHost : url;
}

std::string portalHostName() {
    std::string url = portalUrlOverride();
    if (url.empty()) return kDefaultPortalHost;
    if (const size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
    if (const size_t path = url.find('/'); path != std::string::npos) url.resize(path);
    return url;
}

}  // namespace platform
