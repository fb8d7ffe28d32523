#pragma once
// Who may say what on a pipe, judged by the peer's credentials (SO_PEERCRED),
// and the one log line a refusal gets.
//
// A server checks the sender of each message that only a part of the system
// may send; a caller checks that the server it reached is run by a part of
// the system before it believes any answer (a squatter could say "allowed").
// Parts of the system are root and the service account (platform::isSystemPart).
//
// In a server derived from slPipeServer, for a message only the client may send:
//     if (!senderAllowed(allowedSenders::systemParts, caller())) {
//         refusals().refused(caller(), pipeName(), id);
//         ... answer as an unknown request is answered ...
//     }
// (caller() inside handleRequest; serveConnection gets the caller as an argument.)
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "foundation/WideString.h"
#include "platform/ErrorOr.h"
#include "platform/SeqPacketSocket.h"

namespace vel {

enum class allowedSenders {
    anyone,
    root,         // only the service sends it
    systemParts,  // the client's account or root
};

bool senderAllowed(allowedSenders who, const platform::PeerCredentials& peer);

// Fails with EPERM (and says whose it is) when the server at the other end of
// the connected socket `fd` is not run by root or the service account.
platform::Status checkServerIsSystemPart(int fd, const std::string& path);

// Logs each refused (sender uid, pid, pipe, message) once: a caller that
// repeats itself must not fill the log. Default sink: standard error.
class refusalLog {
public:
    using sink = std::function<void(const std::string& line)>;
    explicit refusalLog(sink out = {});

    void refused(const platform::PeerCredentials& peer, wstr_view pipeName, wstr_view what);
    // Changes where lines go; for owners that keep a log of their own.
    void setSink(sink out);

    // Distinct refusals remembered; beyond it new ones are no longer logged.
    static constexpr size_t kRemembered = 1024;

private:
    std::mutex lock_;
    sink out_;
    std::set<std::tuple<uid_t, pid_t, std::string>> seen_;
    bool full_ = false;
};

}  // namespace vel
