/*
 * Downloads the installer at the settings' installer address into the temporary folder through a
 * webConnection, and starts it with the given launcher, or with the platform shell when none is
 * given.
 */
#include "client/portal/softwareUpdate.h"

#include <iostream>

#include "client/portal/portalBatch.h"
#include "client/portal/webConnection.h"
#include "client/rules/settingBucket.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/Shell.h"

namespace vel {

bool downloadSoftwareUpdate(const settingBucket& settings, const portalConfig& config, installerLauncher launch) {
    const std::string folder = platform::temporaryDir();
    const std::string destination = folder + toUtf8(kInstallerFileName);
    // An earlier installer is deleted first, so a failed download leaves none at that path.
    platform::removeFile(destination);

    webConnection connection(config);
    // The installer is a program to be started, so it is stored executable.
    if (connection.download(toUtf8(settings.installerAddress()), destination, 0755) != kDownloadOk) return false;
    std::cout << kFileDownloadedTrace << destination << std::endl;

    if (launch) return launch(destination, folder);
    return platform::openWithShell(destination, folder).ok();
}

}  // namespace vel
