#pragma once
// Turns one question on a client pipe into an answer: the software-update
// challenge, the temporary access request, the lookup name per kind of
// request, the card check through the access times, the decision chain and
// the browser start check. It reads no socket and writes none: the pipe
// carries out the verdict (reply, redirect or park) and what follows it.
//
// Every value of a request (its flags, texts, redirect target) stays in the
// verdict; only a request that is parked has its texts published to the
// context, by the pipe that parks it, so requests served at the same time on
// the three pipes never see each other's values.
#include <cstdint>
#include <optional>
#include <string>

#include "client/enforcement/browserProcess.h"
#include "client/enforcement/decisionChain.h"
#include "client/portal/urlActivity.h"
#include "client/rules/clientContext.h"
#include "foundation/WideString.h"
#include "foundation/standardRequest.h"

namespace vel {

// Texts of the challenge page.
inline constexpr char16_t kUpdateChallengeText[] = u"Tamberly Update";
inline constexpr char16_t kTemporaryAccessText[] = u"Enable 20 Minute Access Time";
inline constexpr char16_t kUninstallRequestText[] = u"Uninstall Request";
inline constexpr char16_t kBrowserStartText[] =
    u"Internet Explorer is trying to start without AddOns or in Private Browsing Mode";
// Activity log lines after the parent answered an older system's browser challenge.
inline constexpr char16_t kBrowserRelaunchAllowedText[] =
    u"In Private or No Addons instance of Internet Explorer allowed";
inline constexpr char16_t kBrowserRelaunchRefusedText[] =
    u"In Private or No Addons instance of Internet Explorer terminated";

// The browser the helper drives: the file name of its program, as the
// service names a browser start, and the switch that starts it privately.
// Its other way around the helper is a start the helper did not make
// (browserProcess.h tells them apart).
inline constexpr char16_t kBrowserExecutable[] = u"chromium";
inline constexpr char16_t kPrivateSwitch[] = u"--incognito";

// Setting that silences the beeps when it is "1".
inline constexpr char16_t kKeyBeepsOff[] = u"beepsOff";

// requestFlags of a message id (compared without regard to case); 0 for any other id.
uint32_t requestFlagsFor(wstr_view messageId);
// The name a website is looked up by: the host without a leading "www." label.
wstr websiteLookupName(wstr_view host);

struct requestVerdict {
    enum class action { reply, redirect, park };
    action what = action::reply;
    const char16_t* reply = nullptr;  // for action::reply
    wstr redirectTarget;              // for action::redirect

    // The sink event: raised after the release, or, for a park, once parked.
    uint32_t eventCode = 0;  // 0: none
    uint32_t eventFlags = 0;

    // For a park: what the challenge page shows, and currentMode bits to add
    // once the request is parked.
    clientContext::challengeText challenge;
    int32_t modeBitsOnPark = 0;

    // After the release.
    bool beep = false;
    std::optional<urlActivity> record;
    wstr reportApplication;  // executable name whose use is posted to the portal; empty for none

    // For a parked browser start: the process the parent lets run without
    // the helper when the answer is "permitted".
    std::optional<clientContext::browserPermit> permitOnAnswer;
};

class requestHandler {
public:
    // `helperFolder`: where the browser helper's library and program must lie.
    requestHandler(clientContext& context, std::string helperFolder);

    requestVerdict handle(const standardRequest& request) const;

private:
    requestVerdict decided(const standardRequest& request, uint32_t flags, decisionCode decision,
                           const wstr& redirectTarget) const;
    requestVerdict browserStart(const standardRequest& request, uint32_t flags) const;
    requestVerdict helperVerdict() const;
    std::optional<urlActivity> recordFor(const standardRequest& request, uint32_t flags) const;

    clientContext& context_;
    std::string helperFolder_;
};

}  // namespace vel
