#pragma once
// Names and texts of the service program.
namespace vel {

inline constexpr char kServiceUnitName[] = "velService";
inline constexpr char kServiceDescription[] = "Velmora Blocker Service Manager";
inline constexpr char kInstallArgument[] = "install";

// Printed by "install".
inline constexpr char kCannotInstallMessage[] = "Cannot install service (%d)\n";
inline constexpr char kOpenManagerFailedMessage[] = "OpenSCManager failed (%d)\n";
inline constexpr char kCreateFailedMessage[] = "CreateService failed (%d)\n";
inline constexpr char kInstalledMessage[] = "Service installed successfully\n";

// Programs the service starts from its own folder.
inline constexpr char kClientProgram[] = "velClient";
inline constexpr char kInterfaceHostProgram[] = "velci";

// The browser the browser helper protects, and the name its start is asked
// about under (the client's browser-start check expects it).
inline constexpr char16_t kProtectedBrowserName[] = u"chromium";
inline constexpr char16_t kBrowserCheckName[] = u"iexplore.exe";
// A name the client asks the parent about before the protection unloads.
inline constexpr char16_t kUnloadRequestName[] = u"unloadrequest";

}  // namespace vel
