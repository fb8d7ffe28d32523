#pragma once
// Starting a program with arguments, shown normally, without waiting for it
// (the "open" verb with parameters).
#include <string>
#include <vector>

#include "platform/ErrorOr.h"

namespace platform {

// Runs `path` (a bare name is looked up on PATH) with `arguments` in
// `workingDir` (empty: the current folder). The child is detached through a
// short-lived intermediate process, so no zombie is left. Fails when `path`
// names no executable file.
Status startProgram(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& workingDir = {});

}  // namespace platform
