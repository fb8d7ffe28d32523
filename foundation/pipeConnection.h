#pragma once
// One end of a pipe connection: a server instance (the listening socket and
// the connections it accepts) or a client end.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/WideString.h"
#include "foundation/pipeSecurity.h"
#include "foundation/slFileObject.h"
#include "platform/SeqPacketSocket.h"

namespace vel {

inline constexpr char16_t kStreamAlreadyOpen[] = u"Stream Already Open - %s";
inline constexpr char16_t kCreateFailedBusy[] = u"Create Server Pipe failed - Pipe Busy Error - %s";
inline constexpr char16_t kCreateFailed[] = u"Create Server Pipe failed";
inline constexpr size_t kLastErrorCapacity = 260;
inline constexpr int kConnectAttempts = 10;

class pipeConnection {
public:
    enum Role { none = 0, serverEnd = 1, clientEnd = 2 };

    pipeConnection() = default;

    // Opens the listening end of `pipeName`. 0 on success, 1 on failure with
    // the reason in lastError (another live server, or the socket could not be made).
    int createServerInstance(const wstr& pipeName, const pipeSecurity* security);
    // Waits for the next caller on a server instance; nullopt once interrupted.
    std::optional<pipeConnection> acceptClient();
    // Wakes an acceptClient blocked on another thread.
    void interruptAccept();

    // Connects as a client: up to 10 attempts, the pause after each failed one.
    // 0 when connected, 1 on failure. A server that is not run by root or the
    // service account is a squatter: 1 at once, and lastError says whose it is.
    int connect(const wstr& pipeName);
    // The same, giving up between attempts once `cancelled` returns true
    // (an owner that is shutting down).
    int connect(const wstr& pipeName, const std::function<bool()>& cancelled);
    void close();
    // Ends both directions without closing: a read blocked on another thread returns.
    void shutdown();

    // Writes a string field whose N the caller computed (the text's length plus one).
    bool writeField(wstr_view text, size_t n);
    bool writeRaw(const void* bytes, size_t count);

    slFileObject& file() { return file_; }
    Role role() const { return role_; }
    const wstr& lastError() const { return lastError_; }

    // Pause between connect attempts (500 ms); tests shorten it.
    static void setConnectRetryPauseForTest(std::chrono::milliseconds pause);
    static std::string fullPath(const wstr& pipeName);

private:
    void setLastError(const char16_t* format, const std::string& path);

    slFileObject file_;
    Role role_ = none;
    wstr lastError_;
    platform::SeqPacketSocket listener_;
};

}  // namespace vel
