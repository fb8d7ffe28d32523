#include "client/enforcement/browserHelperRegistration.h"

#include "platform/File.h"
#include "platform/Registry.h"
#include "platform/SharedLibrary.h"

namespace vel {

bool browserHelperRegistered(const std::string& folder) {
    using platform::RegistryRoot;
    if (!platform::registryKeyExists(RegistryRoot::localMachine, kBrowserHelperKey)) return false;
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    if (!platform::fileMode(path + platform::SharedLibrary::fileNameFor(kBrowserHelperLibrary))) return false;
    if (platform::registryKeyExists(RegistryRoot::currentUser, kBrowserHelperSwitchKey))
        platform::registryDeleteKey(RegistryRoot::currentUser, kBrowserHelperSwitchKey);
    return true;
}

}  // namespace vel
