#pragma once
// The registry values the stack keeps, as small text stores: the machine's
// keys (HKEY_LOCAL_MACHINE) in "$VEL_ETC_DIR/registry", the user's keys
// (HKEY_CURRENT_USER) in "$XDG_CONFIG_HOME/velmora/registry", and the
// HKEY_CURRENT_USER values the client writes for the other parts ("pcID",
// "shutdown") in "$VEL_COMMON_APPDATA/velmora/registry": the client runs
// under an account of its own, so its own user store is nobody else's to
// read, while this one every user reads and only the client's account
// (which owns the folder) writes. Key paths are
// written as the other system writes them ("Software\Velmora\Tamberly") and,
// like value names, compare without regard to ASCII case.
//
// File form, one item a line:
//   [Software\Velmora\Tamberly]
//   pcID=1234
// A key may stand without values. Lines that fit neither form are ignored
// and dropped by the next write. A change rewrites the file beside itself and
// renames it over the old one, under an flock on "registry.lock", so readers
// never see half a file and writers in several processes do not lose each
// other's changes. Only the store's owner can open the lock file, and a
// writer gives up (EWOULDBLOCK) when the lock stays taken for 2 s.
#include <optional>
#include <string>

#include "platform/ErrorOr.h"

namespace platform {

enum class RegistryRoot { localMachine, currentUser, clientShared };

// The folder that holds the root's store.
std::string registryDir(RegistryRoot root);

// True when the key exists (it was created or holds a value).
bool registryKeyExists(RegistryRoot root, const std::string& keyPath);
// The value's text; nullopt when the key or the value is missing.
std::optional<std::string> registryGetValue(RegistryRoot root, const std::string& keyPath,
                                            const std::string& valueName);
// Creates the key when needed and sets the value. Texts with a line break,
// a key path with "]" and a value name with "=" are refused (EINVAL).
Status registrySetValue(RegistryRoot root, const std::string& keyPath, const std::string& valueName,
                        const std::string& value);
Status registryCreateKey(RegistryRoot root, const std::string& keyPath);
// Removes the key, its values and every key below it. Removing a missing key is no failure.
Status registryDeleteKey(RegistryRoot root, const std::string& keyPath);

}  // namespace platform
