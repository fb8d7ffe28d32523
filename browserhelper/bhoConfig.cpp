/*
 * Supplies the helper's portal host, its other form and its two home pages, reading overrides from
 * the machine registry store.
 */
#include "browserhelper/bhoConfig.h"

#include "platform/Registry.h"

namespace vel::bho {

wstr bhoConfig::portalHostOtherForm() const {
    if (portalHost.size() > 4 && equalsIgnoreCase(wstr_view(portalHost).substr(0, 4), u"www."))
        return portalHost.substr(4);
    return u"www." + portalHost;
}

bhoConfig bhoConfig::load() {
    bhoConfig config;
    auto read = [](const char* name, wstr& into) {
        auto value = platform::registryGetValue(platform::RegistryRoot::localMachine, kConfigKey, name);
        // A value replaces its default only when present, non-empty and under 260 bytes; otherwise
        // the default stays.
        if (value && !value->empty() && value->size() < 260) into = fromUtf8(*value);
    };
    read("PortalHost", config.portalHost);
    read("HomePage1", config.childFriendlyHomePages[0]);
    read("HomePage2", config.childFriendlyHomePages[1]);
    return config;
}

}  // namespace vel::bho
