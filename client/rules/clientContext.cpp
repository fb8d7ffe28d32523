/*
 * Loads the rule stores under the client lock and guards the published challenge text with a
 * separate lock of its own.
 */
#include "client/rules/clientContext.h"

namespace vel {

clientContext::clientContext(const platform::Clock& clock) : clock_(clock), accessTimes_(clock) {}

void clientContext::loadStores(const std::string& dataFolder) {
    std::lock_guard<std::mutex> guard(lock_);
    protection_.load(dataFolder, kPortalProtectionFile);
    user_.load(dataFolder, kUserProtectionFile);
    settings_.load(dataFolder);
    accessTimes_.load(dataFolder);
}

clientContext::challengeText clientContext::challenge() const {
    std::lock_guard<std::mutex> guard(challengeLock_);
    // Returns a copy, so the caller can keep reading it after the lock is released, even while
    // setChallenge() replaces it.
    return challenge_;
}

void clientContext::setChallenge(challengeText text) {
    std::lock_guard<std::mutex> guard(challengeLock_);
    challenge_ = std::move(text);
}

}  // namespace vel
