#pragma once
// Telling the service manager how the service is doing (sd_notify): start
// pending (STATUS=...), running (READY=1), stopping (STOPPING=1). Without a
// service manager ($NOTIFY_SOCKET unset) every call is a no-op.
#include <string>

namespace platform {

// Sends one state text such as "READY=1". True when it was delivered.
bool notifyServiceManager(const std::string& state);

}  // namespace platform
