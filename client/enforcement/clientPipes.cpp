#include "client/enforcement/clientPipes.h"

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
    if (pending_ == &pipe) pending_ = nullptr;
}

void clientPipes::AnswerPending(wstr_view replyId) {
    const clientContext::challengeText challenge = context_.challenge();
    if ((challenge.requestFlags & kRequestBrowserStart) && context_.osMajorVersion.load() < 6) {
        // The monitor already ended that browser; nothing waits on a pipe.
        if (msg::isMessage(replyId, msg::kPermitted)) {
            std::string path;
            bool privateMode = false;
            {
                std::lock_guard<std::mutex> guard(context_.browserLock());
                context_.relaunch = true;
                path = toUtf8(context_.browserPath);
                privateMode = context_.privateSwitch;
            }
            hooks_.startProgram(path, {toUtf8(privateMode ? kPrivateSwitch : kNoAddOnsSwitch)});
            if (hooks_.log) hooks_.log(kBrowserRelaunchAllowedText);
        } else if (hooks_.log) {
            hooks_.log(kBrowserRelaunchRefusedText);
        }
        return;
    }
    std::lock_guard lock(pendingLock_);
    if (!pending_) return;
    std::exchange(pending_, nullptr)->answerParked(replyId);
}

bool clientPipes::park(clientSecurityPipe& pipe, const requestVerdict& verdict) {
    std::lock_guard lock(pendingLock_);
    if (pending_ || pipe.closing_) return false;
    pending_ = &pipe;
    context_.setChallenge(verdict.challenge);
    if (verdict.modeBitsOnPark) context_.settings().addModeBits(verdict.modeBitsOnPark);
    return true;
}

void clientPipes::carryOut(clientSecurityPipe& pipe, slFileObject& out, requestVerdict& verdict) {
    switch (verdict.what) {
    case requestVerdict::action::park:
        if (clientEventSink* sink = context_.eventSink(); sink && park(pipe, verdict)) {
            // The connection is the slot's now; AnswerPending releases it.
            sink->onClientEvent(verdict.eventCode, verdict.eventFlags);
            return;
        }
        writeReply(out, msg::kBlocked);
        pipe.requestDone();
        return;
    case requestVerdict::action::redirect:
        writeRedirectReply(out, verdict.redirectTarget);
        break;
    case requestVerdict::action::reply:
        writeReply(out, verdict.reply);
        break;
    }
    pipe.requestDone();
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
    if (activities_) activities_->add(std::move(record));
}

}  // namespace vel
