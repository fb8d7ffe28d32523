/*
 * Turns the interface host's page events into window actions on the window thread. It fills the
 * challenge page when it loads, asks the host to read the password field and compares the typed
 * value here, retries failed navigations, and keeps the countdown label and notification text.
 * Messages go out through host_.send and window commands through host_.post. Questions that need
 * an answer carry a serial from nextSerial_, and an answer whose serial is not outstanding is
 * ignored. The activity log writes into the splash page only while that page is loaded.
 */
#include "client/ui/pageHandler.h"

#include <cstdio>

#include "client/enforcement/decisionChain.h"
#include "client/enforcement/requestHandler.h"

namespace vel {
namespace {

// Fills a printf format with two %02d fields into a 64-byte buffer, which snprintf truncates if
// longer. The values are cast to int to match %d. For example, 125 seconds left gives 2 and 5, so
// the label reads "02:05 Remaining...".
wstr twoDigitPair(long first, long second, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, static_cast<int>(first), static_cast<int>(second));
    return widen(buffer);
}

}  // namespace

pageHandler::pageHandler(clientContext& context, activityLog& log, const windowServices& services, host to)
    : context_(context), log_(log), services_(services), host_(std::move(to)) {}

void pageHandler::ShowPage(wstr_view page) {
    currentPage_ = wstr(page);
    host_.send({ui::kind::showPage, 0, 0, currentPage_, {}});
}

void pageHandler::setChallengeTitle(wstr title) {
    std::lock_guard<std::mutex> guard(titleLock_);
    challengeTitle_ = std::move(title);
}

wstr pageHandler::challengeTitle() const {
    std::lock_guard<std::mutex> guard(titleLock_);
    return challengeTitle_;
}

void pageHandler::setElement(wstr_view id, wstr_view html) {
    host_.send({ui::kind::setInnerHtml, 0, 0, wstr(id), wstr(html)});
}

void pageHandler::setFocus(wstr_view id) { host_.send({ui::kind::setFocus, 0, 0, wstr(id), {}}); }

void pageHandler::onPageLoaded(wstr_view page) {
    // Any load first detaches the log, so it is reattached only when the splash page loads. The
    // retry count resets because a load succeeded.
    log_.detach();
    navigationRetries_ = 0;
    loadedPage_ = wstr(page);
    if (services_.print) services_.print("page loaded: " + toUtf8(page));
    if (page == kChallengePage) {
        setFocus(kPasswordElement);
        wrongPasswords_ = 0;
        passwordReads_.clear();
        // The title is a website or program name a peer sent: shown as text.
        setElement(kChallengeTitleElement, escapeHtml(challengeTitle()));
        // The body follows a priority order: a waiting update beats an unload request, which beats
        // an application request. A plain website request keeps the page's own body.
        const uint32_t flags = context_.challenge().requestFlags;
        if (context_.settings().currentMode() & kModeUpdateWaiting)
            setElement(kChallengeBodyElement, kUpdateBody);
        else if (flags & kRequestUnload)
            setElement(kChallengeBodyElement, kUninstallBody);
        else if (flags & kRequestApplication)
            setElement(kChallengeBodyElement, kApplicationBody);
    } else if (page == kSplashPage) {
        // The log's HTML goes straight into the log element until the next page load detaches it.
        log_.attach([this](const wstr& html) { setElement(kLogElement, html); });
        setElement(kTimerLabelElement, label_);
    }
}

void pageHandler::onPageEvent(uint32_t slot, wstr_view elementId, wstr_view /*tagName*/, uint32_t keyCode) {
    // Every event on the challenge page returns here. Key code 13 is Enter, so Enter and the OK
    // button both start a check.
    if (loadedPage_ == kChallengePage) {
        if (slot == ui::kSlotClick && elementId == kCloseButtonElement) host_.post(kCommandChallengeFailed);
        if (slot == ui::kSlotClick && elementId == kOkButtonElement) passwordCheck();
        if (slot == ui::kSlotKeyDown && keyCode == 13) passwordCheck();
        return;
    }
    if (loadedPage_ == kSplashPage) {
        if (slot == ui::kSlotClick && elementId == kTimerLabelElement) {
            // A click recomputes the label at once, before the next tick, and asks the window to
            // refresh its tip.
            refreshCountdown();
            host_.post(kCommandRefreshTip);
        }
        // Only a running temporary access time can be cancelled.
        if (slot == ui::kSlotDoubleClick && elementId == kTimerLabelElement && services_.temporaryAccessEnd &&
            services_.temporaryAccessEnd() != 0) {
            // The serial is kept so that onAnswer acts only on the answer to this question. A
            // newer question overwrites it, so an answer to an older one is ignored.
            cancelQuestion_ = nextSerial_++;
            host_.send({ui::kind::askYesNo, cancelQuestion_, 0, kCancelAccessCaption, kCancelAccessQuestion});
        }
    }
    // Select start needs no answer here: the pages keep their own text from
    // being selected, and input fields stay selectable.
}

void pageHandler::onNavigationFailed(wstr_view address) {
    // With kNavigationRetries at 4, counts 0 through 4 retry the address, five tries in all. Count
    // 5 shows the current page once, and later failures do nothing until a page loads and resets
    // the count.
    if (navigationRetries_ <= kNavigationRetries) {
        ++navigationRetries_;
        host_.send({ui::kind::navigate, 0, 0, wstr(address), {}});
    } else if (navigationRetries_ == kNavigationRetries + 1) {
        // Once: a current page that cannot load either would otherwise be
        // asked for again and again without end.
        ++navigationRetries_;
        ShowPage(currentPage_);
    }
}

void pageHandler::passwordCheck() {
    // The value comes back later through onValue carrying this serial, so several reads may be
    // outstanding at once.
    if (!context_.challengeShowing.load()) return;
    const uint32_t serial = nextSerial_++;
    passwordReads_.insert(serial);
    host_.send({ui::kind::readValue, serial, 0, kPasswordElement, {}});
}

void pageHandler::onValue(uint32_t serial, wstr_view typed) {
    // An unknown serial, or one already handled or dropped by forgetHost, erases nothing and is
    // ignored.
    if (passwordReads_.erase(serial) == 0) return;
    // A value that arrives after the challenge was answered (Enter pressed
    // again while the first check ran) changes nothing.
    if (loadedPage_ != kChallengePage || !context_.challengeShowing.load() || wrongPasswords_ >= kPasswordTries) return;
    const wstr password = context_.settings().password();
    // An empty stored password matches nothing, not even an empty field.
    if (!password.empty() && typed == password) {
        // Raising the count to the limit makes later values return early. Clearing the reads drops
        // checks still in flight.
        wrongPasswords_ = kPasswordTries;
        passwordReads_.clear();
        host_.post(kCommandChallengePassed);
        return;
    }
    // With kPasswordTries at 3, wrong tries at counts 0 and 1 beep and clear the field; the third
    // wrong try refuses the challenge. The service's beep rings only when beeps are not switched
    // off and the host could not be sent its own beep.
    if (wrongPasswords_ < kPasswordTries - 1) {
        if (context_.settings().get(kKeyBeepsOff) != u"1" && !host_.send({ui::kind::beep, 0, 0, {}, {}}) &&
            services_.beep)
            services_.beep();
        ++wrongPasswords_;
        // The next try starts from an empty field: the page has no select-all key.
        host_.send({ui::kind::setValue, 0, 0, kPasswordElement, {}});
        setFocus(kPasswordElement);
        return;
    }
    wrongPasswords_ = kPasswordTries;
    passwordReads_.clear();
    host_.post(kCommandChallengeFailed);
}

void pageHandler::onAnswer(uint32_t serial, bool yes) {
    // Serial 0 means no question is open, so a stray answer carrying 0 never cancels anything.
    if (serial != cancelQuestion_ || serial == 0) return;
    cancelQuestion_ = 0;
    if (!yes) return;
    if (services_.cancelTemporaryAccess) services_.cancelTemporaryAccess();
    notificationText_.clear();
    label_.clear();
    if (loadedPage_ == kSplashPage) setElement(kTimerLabelElement, label_);
    host_.post(kCommandRefreshTip);
}

bool pageHandler::countdownRuns() const {
    // A running temporary access time counts first. Otherwise the access-time window is read under
    // the context lock.
    if (services_.temporaryAccessEnd && services_.temporaryAccessEnd() != 0) return true;
    std::lock_guard<std::mutex> guard(context_.lock());
    return context_.accessTimes().current().has_value();
}

bool pageHandler::refreshCountdown() {
    const wstr before = notificationText_;
    const wstr labelBefore = label_;
    // A temporary access time wins over the access-time window. The window is read, under the
    // context lock, only when no temporary time runs.
    const int64_t end = services_.temporaryAccessEnd ? services_.temporaryAccessEnd() : 0;
    std::optional<accessTime> window;
    if (end == 0) {
        std::lock_guard<std::mutex> guard(context_.lock());
        window = context_.accessTimes().current();
    }
    if (end != 0) {
        int64_t left = end - static_cast<int64_t>(context_.clock().now());
        // An end that has already passed shows 00:00 rather than a negative time.
        if (left < 0) left = 0;
        label_ = twoDigitPair(left / 60, left % 60, "%02d:%02d Remaining. Double Click To Cancel");
        notificationText_ =
            twoDigitPair(left / 60, left % 60, "Tamberly is disabled due to a Grace Period. %02d:%02d Remaining");
    } else if (window) {
        label_ = twoDigitPair(window->endHour, window->endMinute, "Access Time Ends at %02d:%02d");
        notificationText_ = twoDigitPair(window->endHour, window->endMinute, "Tamberly Access Time ends at %02d:%02d");
    } else {
        label_.clear();
        notificationText_.clear();
    }
    // The label changes once a second while the ticks come twice: the
    // unchanged half is not sent.
    if (label_ != labelBefore && loadedPage_ == kSplashPage) setElement(kTimerLabelElement, label_);
    // The comparison uses the copy taken on entry, so the caller learns whether the notification
    // text changed.
    return notificationText_ != before;
}

void pageHandler::forgetHost() {
    // The host will not answer what was asked of it, so the pending reads and the open question
    // are dropped. With loadedPage_ empty, page events match no page until the next load.
    passwordReads_.clear();
    cancelQuestion_ = 0;
    loadedPage_.clear();
    log_.detach();
}

}  // namespace vel
