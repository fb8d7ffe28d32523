#pragma once
// A named single-instance mutex: a lock file under $VEL_RUNTIME_DIR/mutex held
// with an open file description lock. The lock dies with its holder, so a
// crashed owner never leaves a stale "exists". The folder and the file are
// private to the holder's account: a lock file anyone can open can be locked
// by anyone, which would turn the real holder away.
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

class NamedMutex {
public:
    // Takes the mutex named `name` (any characters; unsafe ones are mapped).
    // Fails with EEXIST when another holder has it.
    static ErrorOr<NamedMutex> create(const std::string& name);
    // Whether some process holds the mutex now, asked without ever taking the
    // lock (a test that takes it, even for a moment, can turn a starting holder
    // away). An account that may not read the lock file gets EACCES: it asks
    // the service instead.
    static ErrorOr<bool> query(const std::string& name);
    // True when the mutex is known to be held now.
    static bool exists(const std::string& name);

    static std::string lockFilePath(const std::string& name);

private:
    explicit NamedMutex(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace platform
