#include "platform/Shell.h"

#include <unistd.h>

#include "platform/ProgramStart.h"

namespace platform {

Status openWithShell(const std::string& path, const std::string& workingDir) {
    if (::access(path.c_str(), X_OK) == 0) return startProgram(path, {}, workingDir);
    if (::access(path.c_str(), R_OK) != 0) return Error::fromErrno("open " + path);
    return startProgram("xdg-open", {path}, workingDir);
}

}  // namespace platform
