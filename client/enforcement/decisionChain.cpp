#include "client/enforcement/decisionChain.h"

#include <optional>

namespace vel {

namespace {

// What the lookups found, copied while the client lock was held.
struct lookup {
    bool key = false;
    std::optional<protectedEntry> entry;
    bool known() const { return key || entry.has_value(); }
};

// What the access times said at the moment of the lookups.
struct accessState {
    bool any = false;   // the store has at least one window
    int32_t token = 0;  // token of the open window, 0 when none is open
};

struct gateResult {
    decisionCode result = kDecisionAllow;
    bool carryOn = true;
};

bool findIn(const protectionDB& db, wstr_view name, lookup& found) {
    protectedEntry* const* value = db.lookup(name);
    if (!value) return false;
    found.key = true;
    if (*value) found.entry = **value;
    return true;
}

// The access times take the place of the protection mode while any exist.
void accessGate(int32_t currentMode, const accessState& times, uint32_t flags, const lookup& found, gateResult& gate) {
    const int32_t mode = times.any ? 0x20 : currentMode;
    const bool application = flags & kRequestApplication;
    const bool website = flags & kRequestWebsite;
    const int32_t t = times.token;
    if (mode & kModeProtectionOn) {
        gate.result = kDecisionAllow;
    } else if (mode & kModeEverythingAllowed) {
        gate = {kDecisionAllow, false};
    } else if (mode & kModeAllWebsitesBlocked) {
        gate = {kDecisionBlock, false};
    } else if (mode & 0x20) {
        if (t == 0) {
            // An application that no rule names is left to the later gates
            // outside a window as inside one: the rest of the system leaves
            // unlisted programs alone, and white-list mode still refuses it.
            if (application && !found.known())
                gate = {kDecisionAllow, true};
            else
                gate = {kDecisionBlock, false};
        } else if ((application && (t & kTokenAllApplications)) || (website && (t & kTokenAllWebsites))) {
            gate = {kDecisionAllow, false};
        } else if (!application || found.known()) {
            gate = {kDecisionBlock, false};
        } else {
            gate = {kDecisionAllow, true};
        }
    } else {
        gate.result = kDecisionAllow;
    }
}

void modeGate(clientContext& context, const lookup& found, gateResult& gate) {
    int32_t mode = context.settings().currentMode();
    if (found.entry && (found.entry->protectionType & applicationEntry)) mode = kModeUnlistedAllowed;
    if (mode & kModeUnlistedAllowed) {
        gate = {kDecisionAllow, found.known()};
    } else if (mode & kModeWhiteList) {
        if (!found.known()) {
            gate = {kDecisionBlock, false};
            return;
        }
        if (found.entry) {
            const wstr category = found.entry->category();
            if (!category.empty()) {
                const wstr allowed = context.settings().get(category);
                if (!allowed.empty() && allowed != u"1") {
                    gate = {kDecisionBlock, false};
                    return;
                }
            }
        }
        gate.result = kDecisionAllow;
    } else {
        gate.result = kDecisionAllow;
    }
}

// A token that equals a decision the window cannot carry out (a redirect has
// no target, unload and browser start belong to other requests) would be
// acted on as that decision; the window granted neither the site nor the
// application, so it blocks.
decisionCode fromToken(int32_t token) {
    if (token == kDecisionRedirect || token == kDecisionUnload || token == kDecisionBrowserStart) return kDecisionBlock;
    return token;
}

void protectionGate(clientContext& context, const protectedEntry& entry, gateResult& gate, wstr& target) {
    const int32_t type = entry.protectionType;
    const wstr window = entry.accessTime();
    if (!window.empty()) {
        const accessTime record = parseAccessTime(window);
        int32_t token = 0;
        if (!context.accessTimes().isActive(record, token)) {
            gate = {kDecisionBlock, false};
            return;
        }
        if (((type & applicationEntry) && (token & kTokenAllApplications)) ||
            ((type & siteEntry) && (token & kTokenAllWebsites))) {
            gate = {kDecisionAllow, false};
            return;
        }
        gate.result = fromToken(token);
    }
    if (type & kAllow) {
        gate.result = kDecisionAllow;
    } else if (type & kBlock) {
        gate.result = kDecisionBlock;
    } else if (type & kChallenge) {
        gate.result = kDecisionChallenge;
    } else if (type & kRedirect) {
        const wstr category = entry.category();
        std::optional<wstr> destination;
        {
            std::lock_guard<std::mutex> guard(context.lock());
            protectedEntry* const* found = context.protectionDatabase().lookup(category);
            if (found && *found) destination = (*found)->name();
        }
        if (destination) {
            target = std::move(*destination);
            gate.result = kDecisionRedirect;
        } else {
            gate.result = kDecisionBlock;
        }
    }
}

void ageGate(const settingBucket& settings, const protectedEntry& entry, gateResult& gate) {
    gate.result = entry.ageRating > settings.maxAgeRating() ? kDecisionBlock : kDecisionAllow;
    if (gate.result == kDecisionAllow && (entry.protectionType & checkLanguage))
        gate.result = kDecisionAllowCheckLanguage;
}

}  // namespace

decisionCode Decide(clientContext& context, wstr_view name, uint32_t requestFlags, wstr* redirectTarget) {
    if (requestFlags & kRequestUnload) return kDecisionUnload;
    if (requestFlags & kRequestBrowserStart) return kDecisionBrowserStart;

    lookup found;
    accessState times;
    {
        std::lock_guard<std::mutex> guard(context.lock());
        if (!findIn(context.userDatabase(), name, found)) findIn(context.protectionDatabase(), name, found);
        // The access times are read here too: the store is only safe to walk
        // under the client lock, which the portal thread holds to change it.
        accessTimesDB& store = context.accessTimes();
        times.any = !store.empty();
        if (times.any && !store.anyActive(times.token)) times.token = 0;
    }

    gateResult gate;
    accessGate(context.settings().currentMode(), times, requestFlags, found, gate);
    if (gate.carryOn) modeGate(context, found, gate);
    if (found.entry && gate.carryOn) {
        wstr target;
        protectionGate(context, *found.entry, gate, target);
        if (gate.result == kDecisionRedirect && redirectTarget) *redirectTarget = std::move(target);
        if (gate.carryOn && gate.result == kDecisionAllow) ageGate(context.settings(), *found.entry, gate);
    }
    return gate.result;
}

}  // namespace vel
