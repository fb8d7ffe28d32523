#pragma once
// Every path the stack uses can be moved by an environment variable, so that
// tests run side by side in temporary folders without root.
#include <string>

namespace platform {

// $VEL_RUNTIME_DIR, default "/run/velmora".
std::string runtimeDir();
// "<runtime dir>/pipe/<name>": where the socket standing in for a named pipe lives.
std::string pipePath(const std::string& name);
// "<runtime dir>/mutex": lock files of named mutexes.
std::string mutexDir();
// $VEL_COMMON_APPDATA, default "/var/lib": the all-users application data folder.
std::string commonAppDataDir();
// $VEL_ETC_DIR, default "/etc/velmora": machine-wide registry store.
std::string machineConfigDir();
// $XDG_CONFIG_HOME/velmora (or ~/.config/velmora): the user's registry store.
std::string userConfigDir();

// Takes the collation order (LC_COLLATE) from the environment, as the user's
// locale says (LC_ALL, LC_COLLATE, LANG); an unknown locale leaves the C
// order. Call at the start of main, before any thread runs.
void useEnvironmentCollation();

// The value of an environment variable; empty when it is unset.
std::string environmentValue(const char* name);
// $TMPDIR, default "/tmp", always ending with "/": the system's temporary folder.
std::string temporaryDir();
// Creates a folder and its missing parents with the given mode; true when it exists afterwards.
bool makeDirectories(const std::string& path, unsigned mode);

}  // namespace platform
