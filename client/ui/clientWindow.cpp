/*
 * Runs the client's window logic on one thread fed by a queue. post() appends work under
 * queueLock_, and run() takes one item at a time until close() has been called and the queue is
 * empty. Events from pipe threads, the interface host and the page handler become posted commands,
 * so challenges, the icon and log lines change on that thread. The shared context flag
 * challengeShowing is set by showChallenge() and cleared once by challengePassed() or
 * challengeFailed(). The icon state is cached under iconLock_, so a reconnected host can be given
 * it again and an unchanged icon is not resent.
 */
#include "client/ui/clientWindow.h"

#include "client/enforcement/decisionChain.h"
#include "client/enforcement/requestHandler.h"
#include "client/portal/portalBatch.h"
#include "foundation/pipeMessages.h"

namespace vel {
namespace {

// Replaces the first %s in format with name; a format without one comes back unchanged.
wstr withName(const char16_t* format, wstr_view name) {
    wstr out = format;
    const size_t at = out.find(u"%s");
    if (at != wstr::npos) out.replace(at, 2, name);
    return out;
}

}  // namespace

// Sets protecting and returns the tip. Protection on or all-blocked count as protecting; otherwise
// the tip is a warning naming the portal host, cut to kTipMaxLength.
wstr tipForMode(int32_t currentMode, bool& protecting) {
    protecting = true;
    if (currentMode & kModeProtectionOn) return kTipProtecting;
    if (currentMode & kModeAllWebsitesBlocked) return kTipAllBlocked;
    protecting = false;
    wstr tip = wstr(kTipWarningStart) + kPortalHostName + kTipWarningEnd;
    return tip.substr(0, kTipMaxLength);
}

// The page handler sends straight through the pipe server, while the commands it raises are posted
// to the window thread.
clientWindow::clientWindow(clientContext& context, windowServices services, uiServer::hooks pipeHooks)
    : context_(context),
      services_(std::move(services)),
      log_(context.clock()),
      server_([this, pipeHooks]() mutable {
          // Host messages and connection changes arrive on pipe threads and are posted, so their
          // handlers run on the window thread. A log hook given by the caller is kept; otherwise
          // lines go to print.
          pipeHooks.message = [this](const ui::uiMessage& message) {
              post([this, message] { onHostMessage(message); });
          };
          pipeHooks.connection = [this](bool connected) { post([this, connected] { onHostConnection(connected); }); };
          if (!pipeHooks.log)
              pipeHooks.log = [this](const std::string& line) {
                  if (services_.print) services_.print(line);
              };
          return pipeHooks;
      }()),
      pages_(context, log_, services_,
             pageHandler::host{[this](const ui::uiMessage& message) { return server_.send(message); },
                               [this](uint32_t code) { post([this, code] { command(code); }); }}) {}

clientWindow::~clientWindow() { shutdown(); }

bool clientWindow::open(const wstr& pipeName) {
    // A new window starts hidden with no challenge showing; the host learns of this state when it
    // connects.
    context_.challengeShowing = false;
    hidden_ = true;
    return server_.start(pipeName);
}

void clientWindow::shutdown() {
    log_.detach();
    server_.stop();
}

void clientWindow::created() {
    // The first icon, log lines and page are queued, so they happen on the window thread once
    // run() is going.
    post([this] {
        iconFromMode();
        log(kStartedMessage);
        log(context_.settings().statusText());
        pages_.ShowPage(kSplashPage);
        hideWindow();
    });
}

void clientWindow::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        queue_.push_back(std::move(work));
    }
    queued_.notify_one();
}

size_t clientWindow::queuedCommands() const {
    std::lock_guard<std::mutex> guard(queueLock_);
    return queue_.size();
}

void clientWindow::close() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        closing_ = true;
    }
    queued_.notify_one();
}

void clientWindow::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock<std::mutex> guard(queueLock_);
            queued_.wait(guard, [this] { return closing_ || !queue_.empty(); });
            // Waking on close with work still queued keeps running that work; the loop ends only
            // when the queue is empty.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}

// Blocks until work has run on the window thread. It must not be called from that thread, where
// the wait would stop the loop that runs the work.
void clientWindow::runOnWindowThreadForTest(std::function<void()> work) {
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    post([&] {
        work();
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock<std::mutex> guard(doneLock);
    doneSignal.wait(guard, [&] { return done; });
}

void clientWindow::log(wstr_view message, wstr_view body) {
    log_.log(message, body);
    if (services_.print) services_.print(toUtf8(message));
}

// Blocked or redirected requests carry their own name; every other event goes to onClientEvent.
void clientWindow::onRequestEvent(uint32_t eventCode, uint32_t requestFlags, const std::u16string& name) {
    if (eventCode == event::kBlocked || eventCode == event::kRedirected) {
        // The name travels with the command: requests blocked on two pipes at once keep their own.
        post([this, requestFlags, name] { blocked(requestFlags, name); });
        return;
    }
    onClientEvent(eventCode, requestFlags);
}

void clientWindow::onClientEvent(uint32_t eventCode, uint32_t requestFlags) {
    requestFlags_ = requestFlags;
    pages_.setChallengeTitle(context_.challenge().messageText);
    // Uninstall is answered at once, not queued, and ahead of every other check.
    if (eventCode == event::kStatusChanged && requestFlags == kUninstallPermitted) {
        // The stop comes first even while an update waits: the client must end.
        if (services_.signalExit) services_.signalExit();
        return;
    }
    switch (eventCode) {
    case event::kBlocked:
    case event::kRedirected:
        // A flood of blocked requests only repeats a notice; the commands
        // that matter (close, a challenge, a status change) always get in.
        if (queuedCommands() >= kMaxQueuedNotices) return;
        post([this, requestFlags] { blocked(requestFlags, context_.challenge().messageText); });
        return;
    case event::kAccessTimeTick:
        // A timer, not a question: it never brings up the update challenge.
        post([this] { command(kCommandAccessTick); });
        return;
    case event::kChallenge:
    case event::kUnloadChallenge:
        post([this] { command(kCommandShowChallenge); });
        return;
    default:
        break;
    }
    if (eventCode == event::kStatusChanged && services_.statusChanged) post([this] { services_.statusChanged(); });
    // While an update waits, any remaining event brings up the challenge, and a status change does
    // not refresh the icon.
    if (context_.settings().currentMode() & kModeUpdateWaiting) {
        post([this] { command(kCommandShowChallenge); });
        return;
    }
    if (eventCode == event::kStatusChanged) {
        post([this] {
            iconFromMode();
            command(kCommandStatusChanged);
        });
    }
}

void clientWindow::command(uint32_t code) {
    // Unknown codes are ignored; the access tick refreshes both the countdown and the tip.
    switch (code) {
    case kCommandStatusChanged:
        statusChanged();
        break;
    case kCommandChallengeFailed:
        challengeFailed();
        break;
    case kCommandShowChallenge:
        showChallenge();
        break;
    case kCommandChallengePassed:
        challengePassed();
        break;
    case kCommandAccessTick:
        pages_.refreshCountdown();
        refreshTip();
        break;
    case kCommandRefreshTip:
        refreshTip();
        break;
    default:
        break;
    }
}

void clientWindow::onHostMessage(const ui::uiMessage& message) {
    switch (message.what) {
    case ui::kind::pageEvent:
        pages_.onPageEvent(message.number, message.text, message.text2, message.number2);
        break;
    case ui::kind::pageLoaded:
        pages_.onPageLoaded(message.text);
        break;
    case ui::kind::navigateError:
        pages_.onNavigationFailed(message.text);
        break;
    case ui::kind::value:
        pages_.onValue(message.number, message.text);
        break;
    case ui::kind::answer:
        pages_.onAnswer(message.number, message.number2 != 0);
        break;
    case ui::kind::windowEvent:
        if (message.number == ui::kWindowClose) {
            // The user cannot close the program; closing a challenge refuses it.
            if (context_.challengeShowing.load()) {
                challengeFailed();
            } else {
                hideWindow();
                pages_.ShowPage(pages_.currentPage());
            }
        } else if (message.number == ui::kWindowMinimised) {
            if (!context_.challengeShowing.load()) hideWindow();
        } else if (message.number == ui::kWindowIconActivated) {
            showWindow();
        }
        break;
    default:
        break;
    }
}

void clientWindow::onHostConnection(bool connected) {
    if (services_.print) services_.print(connected ? "interface host connected" : "interface host gone");
    if (!connected) {
        pages_.forgetHost();
        // Nobody can answer a challenge on a window that went away.
        if (context_.challengeShowing.load()) challengeFailed();
        return;
    }
    // A new host knows nothing yet: it gets the icon, the page and the window's state.
    bool protecting;
    wstr tip;
    {
        // The cached icon is read under iconLock_, the same lock setIcon() writes it under.
        std::lock_guard<std::mutex> guard(iconLock_);
        protecting = iconProtecting_;
        tip = iconTip_;
    }
    server_.send({ui::kind::setIcon, protecting ? 1u : 0u, 0, tip, {}});
    pages_.ShowPage(pages_.currentPage());
    if (hidden_)
        server_.send({ui::kind::hideWindow, 0, 0, {}, {}});
    else
        server_.send({ui::kind::showWindow, 0, 0, {}, {}});
}

void clientWindow::showWindow() {
    hidden_ = false;
    server_.send({ui::kind::showWindow, 0, 0, {}, {}});
}

void clientWindow::hideWindow() {
    hidden_ = true;
    server_.send({ui::kind::hideWindow, 0, 0, {}, {}});
}

void clientWindow::showChallenge() {
    if (context_.challengeShowing.load()) {
        showWindow();  // brings it to the front
        return;
    }
    // The flag is set before the connection check, so challengeFailed(), which returns when the
    // flag is clear, does its work.
    context_.challengeShowing = true;
    if (!server_.connected()) {
        // The window cannot be shown: nobody can type the password.
        if (services_.print) services_.print("challenge refused: no window to ask the parent");
        challengeFailed();
        return;
    }
    // Beeps unless the map key kKeyBeepsOff holds exactly "1".
    if (context_.settings().get(kKeyBeepsOff) != u"1") server_.send({ui::kind::beep, 0, 0, {}, {}});
    pages_.ShowPage(kChallengePage);
    showWindow();
}

// Builds the activity record from the challenge texts: the message text is the name and the second
// text the path.
urlActivity clientWindow::recordOf(const clientContext::challengeText& text, const char16_t* mode) const {
    urlActivity record;
    record.requestFlags = requestFlags_.load();
    record.pcId = context_.settings().pcId();
    record.name = text.messageText;
    record.path = text.secondText;
    record.mode = mode;
    return record;
}

// Keeps only the request flags of the shown challenge and empties its texts.
void clientWindow::clearMessageText() {
    clientContext::challengeText cleared;
    cleared.requestFlags = context_.challenge().requestFlags;
    context_.setChallenge(std::move(cleared));
}

void clientWindow::challengePassed() {
    if (!context_.challengeShowing.load()) return;
    context_.challengeShowing = false;
    hideWindow();
    pages_.ShowPage(kSplashPage);
    const clientContext::challengeText text = context_.challenge();
    const int32_t mode = context_.settings().currentMode();
    // With an update waiting, passing installs it. A pending update request is answered blocked
    // and the flag stays set, so a further challenge only shows the window; then downloadUpdate
    // and signalExit are called.
    if (mode & kModeUpdateWaiting) {
        if ((mode & kModeUpdateChallenge) && services_.answerPending) services_.answerPending(msg::kBlocked);
        context_.challengeShowing = true;  // stays set while the client ends for the update
        if (services_.downloadUpdate) services_.downloadUpdate();
        if (services_.signalExit) services_.signalExit();
    } else {
        if (services_.answerPending) services_.answerPending(msg::kPermitted);
        // Temporary access starts only for a request that asked for it; then the countdown and the
        // tip are refreshed at once.
        if ((requestFlags_.load() & kRequestTemporaryAccess) && services_.startTemporaryAccess) {
            services_.startTemporaryAccess();
            pages_.refreshCountdown();
            refreshTip();
        }
        if (context_.settings().logActivity() != 0) {
            if (services_.addActivity) services_.addActivity(recordOf(text, kActivityModeChallengePassed));
            log(withName((requestFlags_.load() & kRequestWebsite) ? kWebsiteChallengedOk : kApplicationChallengedOk,
                         text.messageText));
        }
    }
    // The texts were copied into text before this, so the record and the log above still had them.
    clearMessageText();
}

void clientWindow::challengeFailed() {
    // Once per challenge: a close box and a third wrong password may both come.
    if (!context_.challengeShowing.load()) return;
    context_.challengeShowing = false;
    hideWindow();
    pages_.ShowPage(kSplashPage);
    const clientContext::challengeText text = context_.challenge();
    const int32_t mode = context_.settings().currentMode();
    // An update waiting without an update challenge has no pending request to answer.
    const bool updateWithoutRequest = (mode & kModeUpdateWaiting) && !(mode & kModeUpdateChallenge);
    if (!updateWithoutRequest && services_.answerPending) services_.answerPending(msg::kBlocked);
    if (context_.settings().logActivity() != 0) {
        if (services_.addActivity) services_.addActivity(recordOf(text, kActivityModeChallengeFailed));
        log(withName((requestFlags_.load() & kRequestWebsite) ? kWebsiteChallengeFailed : kApplicationChallengeFailed,
                     text.messageText));
    }
    clearMessageText();
}

void clientWindow::blocked(uint32_t requestFlags, const wstr& name) {
    if (context_.settings().logActivity() != 0)
        log(withName((requestFlags & kRequestWebsite) ? kWebsiteBlocked : kApplicationBlocked, name));
}

void clientWindow::statusChanged() {
    // Each part of the last batch is logged only when it changed. The access-time and user lists
    // are written under the context lock.
    const clientContext::batchChanges changes = context_.lastBatchChanges();
    if (changes.settings) {
        log(kStatusUpdated);
        log(context_.settings().statusText());
    }
    if (changes.accessTimes) {
        wstr body;
        {
            std::lock_guard<std::mutex> guard(context_.lock());
            context_.accessTimes().writeLog(body);
        }
        log(kAccessTimesUpdated, body);
    }
    if (changes.userProtection) {
        wstr body;
        {
            std::lock_guard<std::mutex> guard(context_.lock());
            context_.userDatabase().writeLog(body);
        }
        log(kUserDefinedProtection, body);
    }
    if (changes.protectionFile) log(kProtectionDBUpdated);
    if (services_.print) services_.print("portal batch applied; " + toUtf8(context_.settings().statusText()));
}

void clientWindow::refreshTip() {
    // While the countdown runs, its notice is the tip and the icon shows not protecting; otherwise
    // the tip follows the mode.
    if (pages_.countdownRuns()) {
        setIcon(false, pages_.notificationText().substr(0, kTipMaxLength));
    } else {
        iconFromMode();
    }
}

void clientWindow::iconFromMode() {
    bool protecting = true;
    wstr tip = tipForMode(context_.settings().currentMode(), protecting);
    setIcon(protecting, std::move(tip));
}

void clientWindow::setIcon(bool protecting, wstr tip) {
    {
        std::lock_guard<std::mutex> guard(iconLock_);
        // The countdown refreshes twice a second; an unchanged icon is not sent.
        if (protecting == iconProtecting_ && tip == iconTip_) return;
        iconProtecting_ = protecting;
        iconTip_ = tip;
    }
    // Sent outside iconLock_, with the cache already updated.
    server_.send({ui::kind::setIcon, protecting ? 1u : 0u, 0, std::move(tip), {}});
}

wstr clientWindow::tip() const {
    std::lock_guard<std::mutex> guard(iconLock_);
    return iconTip_;
}

}  // namespace vel
