#pragma once
// The interpreter a script's "#!" line names, read the way the kernel reads
// it: the first line of at most 255 bytes after "#!", blanks skipped, the
// interpreter up to the next blank. The file is anyone's, so it is opened
// without blocking and read only when it is a regular file.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The interpreter as written in `head` (a file's first bytes); nothing when
// they are no "#!" line or name no interpreter.
std::optional<std::string> parseInterpreterLine(std::string_view head);

// The interpreter of the script at `path`, with symbolic links resolved and a
// relative name taken from `baseDir` (the starting process's working folder);
// nothing when the file is no script or cannot be read.
std::optional<std::string> scriptInterpreterOf(const std::string& path, const std::string& baseDir);

}  // namespace platform
