#pragma once
// The client's side of the pages: what a page event does, the password
// check, the activity log's place on the status page, the countdown label and
// the notification text. It runs on the window thread only; it reaches the
// interface host by sending "velClientUI" messages and the window by posting
// window commands. It never hands the parent's password to the interface
// host: the host is asked for what was typed, and the comparison is made here.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "client/rules/clientContext.h"
#include "client/ui/activityLog.h"
#include "client/ui/windowServices.h"
#include "foundation/uiMessage.h"

namespace vel {

// Pages and their elements.
inline constexpr char16_t kSplashPage[] = u"splash.htm";
inline constexpr char16_t kChallengePage[] = u"challenge.htm";
inline constexpr char16_t kLogElement[] = u"logTextContainer";
inline constexpr char16_t kTimerLabelElement[] = u"graceTimerLabel";
inline constexpr char16_t kChallengeTitleElement[] = u"challengeTitle";
inline constexpr char16_t kChallengeBodyElement[] = u"challengeBody";
inline constexpr char16_t kPasswordElement[] = u"password";
inline constexpr char16_t kOkButtonElement[] = u"okButton";
inline constexpr char16_t kCloseButtonElement[] = u"closeButton";
inline constexpr char16_t kInputTag[] = u"INPUT";

// Challenge page bodies.
inline constexpr char16_t kUpdateBody[] = u"A new version of Tamberly is available";
inline constexpr char16_t kUninstallBody[] = u"Tamberly has been asked to Uninstall";
inline constexpr char16_t kApplicationBody[] = u"This application has been blocked by Tamberly";

// The temporary access time's question.
inline constexpr char16_t kCancelAccessQuestion[] = u"Cancel Temporary Access Time?";
inline constexpr char16_t kCancelAccessCaption[] = u"Grace Period Warning.";

// Window commands.
inline constexpr uint32_t kCommandStatusChanged = 1000;
inline constexpr uint32_t kCommandBlocked = 1924;
inline constexpr uint32_t kCommandChallengeFailed = 1925;
inline constexpr uint32_t kCommandShowChallenge = 1926;
inline constexpr uint32_t kCommandChallengePassed = 1927;
inline constexpr uint32_t kCommandAccessTick = 1931;
inline constexpr uint32_t kCommandRefreshTip = 1932;

// Tries a parent has before the challenge is refused.
inline constexpr int kPasswordTries = 3;
// Failed navigations retried before the current page is shown instead.
inline constexpr int kNavigationRetries = 4;

class pageHandler {
public:
    struct host {
        std::function<bool(const ui::uiMessage&)> send;
        std::function<void(uint32_t command)> post;
    };

    pageHandler(clientContext& context, activityLog& log, const windowServices& services, host to);

    // Makes `page` the current page and asks the interface host to show it.
    void ShowPage(wstr_view page);
    const wstr& currentPage() const { return currentPage_; }
    const wstr& lastLoadedPage() const { return loadedPage_; }

    // Set by the event sink on any thread.
    void setChallengeTitle(wstr title);
    wstr challengeTitle() const;

    // Page events from the interface host.
    void onPageLoaded(wstr_view page);
    void onPageEvent(uint32_t slot, wstr_view elementId, wstr_view tagName, uint32_t keyCode);
    void onNavigationFailed(wstr_view address);
    void onValue(uint32_t serial, wstr_view value);
    void onAnswer(uint32_t serial, bool yes);

    // The label and the notification text from the temporary access time or
    // the current access-time window; true when the notification text changed.
    bool refreshCountdown();
    wstr notificationText() const { return notificationText_; }
    // Whether a temporary access time or an access-time window runs now.
    bool countdownRuns() const;

    // The host went away: what was asked of it will not be answered.
    void forgetHost();

private:
    void passwordCheck();
    void setElement(wstr_view id, wstr_view html);
    void setFocus(wstr_view id);

    clientContext& context_;
    activityLog& log_;
    const windowServices& services_;
    host host_;

    wstr currentPage_ = kSplashPage;
    wstr loadedPage_;
    mutable std::mutex titleLock_;
    wstr challengeTitle_;
    int wrongPasswords_ = 0;
    int navigationRetries_ = 0;
    uint32_t nextSerial_ = 1;
    std::set<uint32_t> passwordReads_;
    uint32_t cancelQuestion_ = 0;
    wstr label_;
    wstr notificationText_;
};

}  // namespace vel
