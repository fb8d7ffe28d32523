#pragma once
// Names the client program is known by to the rest of the stack.
namespace vel {

// Signalled to make the client exit.
inline constexpr char kExitEventName[] = "velEvent";

// The client's registry key (HKEY_CURRENT_USER) and its values.
inline constexpr char kClientRegistryKey[] = "Software\\Velmora\\Tamberly";
inline constexpr char kPcIdValue[] = "pcID";
inline constexpr char kShutdownValue[] = "shutdown";
// What "shutdown" holds after the client told the service that it stops.
inline constexpr char kShutdownMarker[] = "{935E1232-BA81-4a08-BC07-FFE60F55AEB9}";

// Started from the client's own folder after a confirmed uninstall.
inline constexpr char kUninstallerFileName[] = "unins000.exe";

}  // namespace vel
