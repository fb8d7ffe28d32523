#include "client/enforcement/clientPipes.h"

#include "client/enforcement/processMonitor.h"

#include "client/portal/webConnection.h"
#include "foundation/pipeMessages.h"
#include "platform/ProgramStart.h"
#include "platform/SharedLibrary.h"
#include "platform/Sound.h"

namespace vel {
namespace {

// Application reports waiting for the portal beyond this are dropped: the
// service keeps asking while the portal is down, and a report is never retried.
constexpr size_t kReportQueueCapacity = 1024;

clientPipes::hooks withDefaults(clientPipes::hooks options) {
    if (!options.reportApplication) {
        options.reportApplication = [](wstr_view pcId, wstr_view executableName) {
            webConnection connection;
            connection.reportApplication(u"", u"", pcId, executableName, kActivityModeAllowed);
        };
    }
    if (!options.startProgram) {
        options.startProgram = [](const std::string& path, const std::vector<std::string>& arguments) {
            return platform::startProgram(path, arguments).ok();
        };
    }
    if (options.helperFolder.empty()) options.helperFolder = platform::programDirectory();
    return options;
}

}  // namespace

clientPipes::clientPipes(clientContext& context, activityList* activities, hooks options)
    : context_(context),
      activities_(activities),
      hooks_(withDefaults(std::move(options))),
      handler_(context, hooks_.helperFolder),
      reporter_(kReportQueueCapacity) {}

clientPipes::~clientPipes() {
    Stop();
    reporter_.stop();
}

bool clientPipes::Start() {
    Stop();
    for (const char16_t* name : {msg::kPipeClientIE, msg::kPipeClient, msg::kPipeClientApps}) {
        auto pipe = std::make_unique<clientSecurityPipe>(*this);
        if (hooks_.log) pipe->refusals().setSink([log = hooks_.log](const std::string& line) { log(fromUtf8(line)); });
        pipe->start(&security_, name, msg::kClientEventSuffix);
        pipes_.push_back(std::move(pipe));
    }
    return true;
}

void clientPipes::Stop() {
    for (auto& pipe : pipes_) pipe->stop();
    pipes_.clear();
}

bool clientPipes::hasPendingRequest() const {
    std::lock_guard lock(pendingLock_);
    return pending_ != nullptr;
}

void clientPipes::allowParking(clientSecurityPipe& pipe) {
    std::lock_guard lock(pendingLock_);
    pipe.closing_ = false;
}

void clientPipes::forgetParked(clientSecurityPipe& pipe) {
    std::lock_guard lock(pendingLock_);
    pipe.closing_ = true;
    if (pending_ == &pipe) {
        pending_ = nullptr;
        pendingPermit_.reset();
        pendingConnection_ = nullptr;
        pendingChanged_.notify_all();
    }
}

bool clientPipes::raiseMonitorChallenge(const clientContext::challengeText& challenge) {
    std::lock_guard lock(pendingLock_);
    if (pending_ || monitorChallenge_) return false;
    monitorChallenge_ = true;
    context_.setChallenge(challenge);
    return true;
}

bool clientPipes::takeMonitorChallenge(const clientContext::challengeText& challenge) {
    std::lock_guard lock(pendingLock_);
    if (std::exchange(monitorChallenge_, false)) return true;
    // Older systems: the monitor publishes its challenge without the slot.
    return (challenge.requestFlags & kRequestBrowserStart) && context_.osMajorVersion.load() < 6;
}

void clientPipes::waitWhileParked(pipeConnection& connection) {
    std::unique_lock lock(pendingLock_);
    pendingChanged_.wait(lock, [&] { return pendingConnection_ != &connection; });
}

void clientPipes::AnswerPending(wstr_view replyId) {
    clientContext::challengeText challenge = context_.challenge();
    if (takeMonitorChallenge(challenge)) {
        // The monitor already ended that browser; nothing waits on a pipe.
        // The challenge is spent: a second answer must not start a second browser.
        challenge.requestFlags = 0;
        context_.setChallenge(challenge);
        if (msg::isMessage(replyId, msg::kPermitted)) {
            std::string path;
            bool privateMode = false;
            {
                std::lock_guard<std::mutex> guard(context_.browserLock());
                context_.relaunch = true;
                context_.relaunchUntil = std::chrono::steady_clock::now() + kRelaunchWindow;
                path = toUtf8(context_.browserPath);
                privateMode = context_.privateSwitch;
            }
            // A private start is asked for again as such; a start without the
            // helper needs no switch here.
            std::vector<std::string> arguments;
            if (privateMode) arguments.push_back(toUtf8(kPrivateSwitch));
            if (!hooks_.startProgram(path, arguments)) {
                std::lock_guard<std::mutex> guard(context_.browserLock());
                context_.relaunchUntil = {};  // nothing started: nothing to let through
            }
            if (hooks_.log) hooks_.log(kBrowserRelaunchAllowedText);
        } else if (hooks_.log) {
            hooks_.log(kBrowserRelaunchRefusedText);
        }
        return;
    }
    std::lock_guard lock(pendingLock_);
    if (!pending_) return;
    if (pendingPermit_ && (msg::isMessage(replyId, msg::kPermitted) || msg::isMessage(replyId, msg::kAllowed))) {
        // Recorded before the answer goes out: the start completes right after
        // it, and the monitor must find the permit by then.
        std::lock_guard<std::mutex> guard(context_.browserLock());
        context_.permittedBrowsers.push_back(*pendingPermit_);
    }
    pendingPermit_.reset();
    writeMessageId(pendingConnection_->file(), replyId);
    pending_ = nullptr;
    pendingConnection_ = nullptr;
    pendingChanged_.notify_all();
}

bool clientPipes::park(clientSecurityPipe& pipe, pipeConnection& connection, const requestVerdict& verdict) {
    std::lock_guard lock(pendingLock_);
    if (pending_ || monitorChallenge_ || pipe.closing_) return false;
    pending_ = &pipe;
    pendingPermit_ = verdict.permitOnAnswer;
    pendingConnection_ = &connection;
    context_.setChallenge(verdict.challenge);
    if (verdict.modeBitsOnPark) context_.settings().addModeBits(verdict.modeBitsOnPark);
    return true;
}

void clientPipes::carryOut(clientSecurityPipe& pipe, pipeConnection& connection, requestVerdict& verdict) {
    slFileObject& out = connection.file();
    switch (verdict.what) {
    case requestVerdict::action::park:
        if (clientEventSink* sink = context_.eventSink(); sink && park(pipe, connection, verdict)) {
            // The connection is the slot's now; AnswerPending answers it.
            sink->onClientEvent(verdict.eventCode, verdict.eventFlags);
            out.stalling();  // the parent's answer may take long: the pipe accepts on meanwhile
            waitWhileParked(connection);
            return;
        }
        writeReply(out, msg::kBlocked);
        return;
    case requestVerdict::action::redirect:
        writeRedirectReply(out, verdict.redirectTarget);
        break;
    case requestVerdict::action::reply:
        writeReply(out, verdict.reply);
        break;
    }
    afterRelease(verdict);
}

void clientPipes::afterRelease(requestVerdict& verdict) {
    if (verdict.beep) platform::playAsteriskSound();
    const wstr eventName = verdict.record ? verdict.record->name : wstr();
    if (verdict.record) addActivity(std::move(*verdict.record));
    if (verdict.eventCode) {
        if (clientEventSink* sink = context_.eventSink())
            sink->onRequestEvent(verdict.eventCode, verdict.eventFlags, eventName);
    }
    if (!verdict.reportApplication.empty()) {
        // Posted from a worker of its own: a portal that cannot be reached is
        // retried for many seconds, and the service's next question must not
        // wait for that.
        reporter_.post([report = hooks_.reportApplication, pcId = context_.settings().pcId(),
                        name = std::move(verdict.reportApplication)] { report(pcId, name); });
    }
}

void clientPipes::addActivity(urlActivity record) {
    if (!activities_) return;
    if (activities_->add(std::move(record))) {
        activityOverflowLogged_ = false;
        return;
    }
    if (!activityOverflowLogged_.exchange(true) && hooks_.log)
        hooks_.log(u"The activity list is full; new records are dropped until it is uploaded");
}

}  // namespace vel
