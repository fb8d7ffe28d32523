#pragma once
// Whether the browser helper is installed for the browser: its registration
// key exists in the machine's registry store and its program (what the
// library name "velBHO.dll" stands for here) lies in the given folder (the
// client's own). When it is, the user's switch that turns
// the add-on off is removed, so the helper runs in the next browser window.
#include <string>

namespace vel {

inline constexpr char kBrowserHelperKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\"
    "{615588EC-3F30-4A06-B3BC-97CCADB6D126}";
inline constexpr char kBrowserHelperSwitchKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Settings\\{615588EC-3F30-4A06-B3BC-97CCADB6D126}";
inline constexpr char kBrowserHelperLibrary[] = "velBHO.dll";

bool browserHelperRegistered(const std::string& folder);

}  // namespace vel
