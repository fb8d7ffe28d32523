#pragma once
// One top-level item of a poll response: what the portal tells the client to
// change. Element names and command ids compare exactly; attribute names
// without regard to case.
#include <cstdint>
#include <string>

#include "client/rules/accessTimesDB.h"
#include "client/rules/protectedEntry.h"
#include "foundation/WideString.h"

namespace vel {

inline constexpr char kUpdateElement[] = "update";
inline constexpr char kUninstallElement[] = "uninstall";
inline constexpr char kSettingElement[] = "setting";
inline constexpr char kCommandElement[] = "command";

inline constexpr char kTypeAttribute[] = "type";
inline constexpr char kFileAttribute[] = "file";
inline constexpr char kAuthorisationAttribute[] = "authorisation";
inline constexpr char kValueAttribute[] = "value";
// "id" of "setting" and "command" is kIdAttribute of the access-time reader.

inline constexpr char kClearAccessTimesCommand[] = "clearAccessTimes";
inline constexpr char kClearCategoriesCommand[] = "clearCategories";
inline constexpr char kClearUserProtectedAppsCommand[] = "clearUserProtectedApps";
inline constexpr char kClearUserProtectedSitesCommand[] = "clearUserProtectedSites";
inline constexpr char kInstallCommand[] = "install";

// Update types and the data-folder files they replace.
inline constexpr char kSettingsUpdate[] = "settings";
inline constexpr char kProtectionUpdate[] = "protection";
inline constexpr char kAccessUpdate[] = "access";
inline constexpr char kPatchUpdate[] = "patch";

// A setting of this type is a number; any other type is a string.
inline constexpr char kIntSettingType[] = "int";

// The code that confirms an uninstall.
inline constexpr char kUninstallCode[] = "418263570914682035571920364818";

enum class itemKind : int {
    none = 0,
    update = 1,
    uninstall = 2,
    accessTime = 3,
    setting = 4,
    site = 5,
    app = 6,
    clearAccessTimes = 7,
    clearCategories = 8,
    clearUserProtectedApps = 9,
    clearUserProtectedSites = 10,
    install = 11,
};

struct portalItem {
    itemKind kind = itemKind::none;
    std::string elementName;
    std::string updateType;
    std::string updateFile;  // the address, as 8-bit text
    std::string uninstallCode;
    wstr settingId;
    wstr settingValue;
    std::string settingType;
    protectedEntry entry;
    accessTime record;
};

}  // namespace vel
