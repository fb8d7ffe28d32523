#pragma once
// A named auto-reset event that other processes can signal: a datagram socket
// at $VEL_RUNTIME_DIR/event/NAME. Each signal is one datagram; a wait consumes
// it, so a signal given before the wait is not lost; signals that pile up
// before a wait wake it once. Signalling an event that nobody created fails (ENOENT/ECONNREFUSED),
// as opening a missing event does.
#include <chrono>
#include <optional>
#include <string>

#include "platform/ErrorOr.h"
#include "platform/FileDescriptor.h"

namespace platform {

class NamedEvent {
public:
    NamedEvent() = default;
    NamedEvent(NamedEvent&&) noexcept = default;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    ~NamedEvent();

    // Creates the event, not signalled. A socket file left by a holder that
    // died is replaced. The event's folder and file are private to the
    // creator's account, so only that account and root can signal it; a
    // signal from anyone else that still arrives is not counted.
    static ErrorOr<NamedEvent> create(const std::string& name);
    // Signals the event `name` from any process.
    static Status signal(const std::string& name);
    static std::string path(const std::string& name);

    // Signals this event (for threads of the owning process).
    Status set();
    // Waits for a signal and consumes it. Without a timeout waits for good.
    // True when signalled, false on timeout or error.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    bool valid() const { return fd_.valid(); }
    const std::string& name() const { return name_; }

private:
    void removeFile();

    std::string name_;
    std::string path_;
    FileDescriptor fd_;
    unsigned long inode_ = 0;  // ours to unlink only while the file is still this socket
};

}  // namespace platform
