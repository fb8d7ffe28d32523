#pragma once
// A named single-instance mutex: a lock file under $VEL_RUNTIME_DIR/mutex held
// with flock. The lock dies with its holder, so a crashed owner never leaves
// a stale "exists".
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

class NamedMutex {
public:
    // Takes the mutex named `name` (any characters; unsafe ones are mapped).
    // Fails with EEXIST when another holder has it.
    static ErrorOr<NamedMutex> create(const std::string& name);
    // True when some process holds the mutex now.
    static bool exists(const std::string& name);

    static std::string lockFilePath(const std::string& name);

private:
    explicit NamedMutex(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace platform
