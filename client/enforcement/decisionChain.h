#pragma once
// The decision chain: one answer for every question that reaches the client.
// A name is looked up in the user database, then in the portal database, and
// the result passes four gates: access times, protection mode, the entry's own
// protection, and the age rating. It works only on the context's rule stores;
// it sends nothing and shows nothing.
#include <cstdint>

#include "client/rules/clientContext.h"
#include "foundation/WideString.h"

namespace vel {

// requestFlags: what a question is about.
inline constexpr uint32_t kRequestWebsite = 0x40;
inline constexpr uint32_t kRequestApplication = 0x80;
inline constexpr uint32_t kRequestCardEntry = 0x100;
inline constexpr uint32_t kRequestUnload = 0x200;
inline constexpr uint32_t kRequestBrowserStart = 0x400000;
inline constexpr uint32_t kRequestTemporaryAccess = 0x2000000;

// decisionCode values. Any other value comes from an access-time token and is
// answered like an allow.
using decisionCode = int32_t;
inline constexpr decisionCode kDecisionAllow = 1;
inline constexpr decisionCode kDecisionBlock = 2;
inline constexpr decisionCode kDecisionChallenge = 4;
inline constexpr decisionCode kDecisionRedirect = 16;
inline constexpr decisionCode kDecisionUnload = 512;
inline constexpr decisionCode kDecisionBrowserStart = 0x400000;
inline constexpr decisionCode kDecisionAllowCheckLanguage = 0x200001;

// Decides `name` (lower-case: a host without its "www" label, an executable
// name, card digits, or empty) for a request of kind `requestFlags`. A
// redirect decision hands its target to *redirectTarget, which belongs to the
// one request: pipes deciding at once must not share it. Takes the client
// lock only for the lookups.
decisionCode Decide(clientContext& context, wstr_view name, uint32_t requestFlags, wstr* redirectTarget = nullptr);

}  // namespace vel
