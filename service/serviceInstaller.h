#pragma once
// "velService install": the service account, the folders with their owners
// and modes, the systemd unit, and (where systemd runs) its enabling and
// start. An installed unit is left as it is: a second install changes and
// prints nothing.
//
// $VEL_SYSTEMD_UNIT_DIR moves the unit folder (default /etc/systemd/system),
// $VEL_SYSTEMCTL the systemctl program ("none": no service manager).
#include <cstdio>
#include <string>

#include "platform/ErrorOr.h"
#include "platform/ServiceAccount.h"

namespace vel {

std::string unitFolder();
// The unit's text for the program at `programPath`.
std::string unitText(const std::string& programPath);
// The runtime, data and configuration folders, owned as the stack needs them.
platform::Status prepareFolders(const platform::Account& account);
// Installs; the exit code of the program. Messages go to `out`.
int installService(std::FILE* out);

}  // namespace vel
