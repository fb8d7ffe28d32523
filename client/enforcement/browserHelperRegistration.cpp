#include "client/enforcement/browserHelperRegistration.h"

#include "client/enforcement/browserProcess.h"

#include "platform/File.h"
#include "platform/Registry.h"

namespace vel {

bool browserHelperRegistered(const std::string& folder) {
    using platform::RegistryRoot;
    if (!platform::registryKeyExists(RegistryRoot::localMachine, kBrowserHelperKey)) return false;
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    // The helper is a program here, not a library the browser loads: the one
    // that starts the browser. Its library name stands for that program.
    const auto mode = platform::fileMode(path + kBrowserHelperProgram);
    if (!mode || !(mode.value() & 0111)) return false;
    if (platform::registryKeyExists(RegistryRoot::currentUser, kBrowserHelperSwitchKey))
        platform::registryDeleteKey(RegistryRoot::currentUser, kBrowserHelperSwitchKey);
    return true;
}

}  // namespace vel
