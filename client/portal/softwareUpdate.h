#pragma once
// The software update: fetch the installer named by the "server" setting into
// the temporary folder and start it. Run by the user interface after the
// parent agreed.
#include <functional>
#include <string>

#include "client/portal/portalConfig.h"

namespace vel {

class settingBucket;

// Starts the downloaded installer (path, working folder); true when started.
using installerLauncher = std::function<bool(const std::string& path, const std::string& workingDir)>;

// Deletes an earlier installer in the temporary folder, downloads
// "server" + "velTMBSetup.exe" there, writes "file downloaded : <path>" to the
// standard output and starts it. True when the installer was started.
bool downloadSoftwareUpdate(const settingBucket& settings, const portalConfig& config = portalConfig::fromEnvironment(),
                            installerLauncher launch = {});

}  // namespace vel
