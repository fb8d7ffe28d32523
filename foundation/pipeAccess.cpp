/*
 * Decides from a socket peer's uid and pid whether a sender may send a message and whether a
 * reached server belongs to the system. refusalLog keeps a log of refusals with repeats removed,
 * and its mutex guards the sink, the seen set and the full flag. Each line is written after that
 * mutex is released.
 */
#include "foundation/pipeAccess.h"

#include <cstdio>

#include "platform/ServiceAccount.h"

namespace vel {

bool senderAllowed(allowedSenders who, const platform::PeerCredentials& peer) {
    switch (who) {
    case allowedSenders::anyone:
        return true;
    case allowedSenders::root:
        return peer.uid == 0;
    case allowedSenders::systemParts:
        return platform::isSystemPart(peer.uid);
    }
    // Reached only for a value outside the three enumerators, which is refused.
    return false;
}

platform::Status checkServerIsSystemPart(int fd, const std::string& path) {
    auto peer = platform::peerCredentialsOf(fd);
    if (!peer) return peer.error();
    if (platform::isSystemPart(peer.value().uid)) return platform::Ok{};
    return platform::Error{EPERM, "pipe " + path + " is taken by another account (uid " +
                                      std::to_string(peer.value().uid) + ", pid " + std::to_string(peer.value().pid) +
                                      ")"};
}

refusalLog::refusalLog(sink out) : out_(std::move(out)) {}

void refusalLog::setSink(sink out) {
    std::lock_guard guard(lock_);
    out_ = std::move(out);
}

void refusalLog::refused(const platform::PeerCredentials& peer, wstr_view pipeName, wstr_view what) {
    std::string line;
    sink out;
    {
        std::lock_guard guard(lock_);
        if (full_) return;
        const std::string key = toUtf8(pipeName) + " " + toUtf8(what);
        // A repeated (uid, pid, "pipe message") triple stops here, before any line text is built.
        if (!seen_.emplace(peer.uid, peer.pid, key).second) return;
        line = "refused " + toUtf8(what) + " on " + toUtf8(pipeName) + " from uid " + std::to_string(peer.uid) +
               ", pid " + std::to_string(peer.pid);
        // The refusal that brings the set to 1024 entries is still logged, with the note appended.
        // Every later call returns at full_.
        if (seen_.size() >= kRemembered) {
            full_ = true;
            line += " (further refusals are not logged)";
        }
        // The sink is copied under the lock and called after it is released, so a slow sink does
        // not hold up other threads or setSink.
        out = out_;
    }
    if (out) {
        out(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace vel
