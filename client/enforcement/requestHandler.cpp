#include "client/enforcement/requestHandler.h"

#include <sys/types.h>

#include <climits>

#include "client/enforcement/browserHelperRegistration.h"
#include "foundation/pipeMessages.h"
#include "platform/ProcessTable.h"

namespace vel {
namespace {

// A label of a host name keeps within this many units.
constexpr size_t kLabelCapacity = 260;

requestVerdict replyWith(const char16_t* reply) {
    requestVerdict verdict;
    verdict.reply = reply;
    return verdict;
}

requestVerdict parkWith(wstr message, wstr second, uint32_t challengeFlags, uint32_t eventCode, uint32_t eventFlags) {
    requestVerdict verdict;
    verdict.what = requestVerdict::action::park;
    verdict.challenge = {std::move(message), std::move(second), challengeFlags};
    verdict.eventCode = eventCode;
    verdict.eventFlags = eventFlags;
    return verdict;
}

}  // namespace

uint32_t requestFlagsFor(wstr_view id) {
    using namespace msg;
    if (isMessage(id, kWebsiteCheck) || isMessage(id, kWebsiteCheck2)) return kRequestWebsite;
    if (isMessage(id, kApplicationCheck) || isMessage(id, kApplicationCheck2)) return kRequestApplication;
    if (isMessage(id, kCardCheck)) return kRequestCardEntry;
    if (isMessage(id, kUnloadCheck)) return kRequestUnload;
    if (isMessage(id, kBrowserStartCheck)) return kRequestBrowserStart;
    return 0;
}

wstr websiteLookupName(wstr_view host) {
    const size_t dot = host.find(u'.');
    // Only a whole first label "www" followed by a dot is dropped; "www"
    // alone, or "wwwx.", is a name of its own.
    if (dot != wstr_view::npos && dot < kLabelCapacity && equalsIgnoreCase(host.substr(0, dot), u"www"))
        return wstr(host.substr(dot + 1));
    return wstr(host);
}

requestHandler::requestHandler(clientContext& context, std::string helperFolder)
    : context_(context), helperFolder_(std::move(helperFolder)) {}

requestVerdict requestHandler::handle(const standardRequest& request) const {
    uint32_t flags = requestFlagsFor(request.messageId);
    settingBucket& settings = context_.settings();
    const bool haveSink = context_.eventSink() != nullptr;

    // A waiting software update asks the parent first, whatever the question.
    if ((settings.currentMode() & kModeUpdateWaiting) && haveSink) {
        requestVerdict verdict = parkWith(kUpdateChallengeText, u"", flags, event::kUpdateChallenge, flags);
        verdict.modeBitsOnPark = kModeUpdateChallenge;
        return verdict;
    }

    if (flags & kRequestWebsite) {
        if (equalsIgnoreCase(request.c, msg::kAccessTimeOn)) {
            // Without a window nobody can answer; the request is let through
            // like any challenge without a sink, and no access time starts.
            if (!haveSink) return replyWith(msg::kAllowed);
            return parkWith(kTemporaryAccessText, u"", kRequestTemporaryAccess, event::kChallenge,
                            kRequestTemporaryAccess);
        }
        if (context_.temporaryAccess.load()) return replyWith(msg::kAllowed);
    }

    wstr name;
    if (flags & kRequestWebsite) {
        if (context_.osMajorVersion.load() < 6) {
            // The browser that asks carries the helper: no need to watch it.
            std::lock_guard<std::mutex> guard(context_.browserLock());
            auto& watched = context_.browserWatchList();
            for (auto* node = watched.first(); node; node = node->next) {
                if (node->value == request.e) {
                    watched.remove(node);
                    break;
                }
            }
        }
        name = websiteLookupName(request.c);
    } else if (flags & kRequestApplication) {
        name = request.d;
    } else if (flags & kRequestCardEntry) {
        name = request.a;
        bool haveTimes = false;
        int32_t token = 0;
        {
            std::lock_guard<std::mutex> guard(context_.lock());
            accessTimesDB& times = context_.accessTimes();
            haveTimes = !times.empty();
            if (haveTimes && !times.anyActive(token)) token = 0;
        }
        if (haveTimes) return replyWith((token & kTokenCardEntry) ? msg::kPermitted : msg::kBlocked);
        if (context_.temporaryAccess.load() || (settings.currentMode() & kModeEverythingAllowed))
            return replyWith(msg::kPermitted);
    }
    // The databases are keyed by lower-case names; a peer that sends capitals
    // must not slip past a rule.
    name = toLower(name);

    wstr target;
    const decisionCode decision = Decide(context_, name, flags, &target);
    return decided(request, flags, decision, target);
}

requestVerdict requestHandler::decided(const standardRequest& request, uint32_t flags, decisionCode decision,
                                       const wstr& redirectTarget) const {
    wstr message;
    wstr second;
    if (flags & kRequestApplication) {
        message = request.d;
        second = request.b;
    } else if (flags & kRequestUnload) {
        message = kUninstallRequestText;
    } else {
        message = request.c;
    }
    settingBucket& settings = context_.settings();
    const bool haveSink = context_.eventSink() != nullptr;

    if ((decision == kDecisionChallenge || decision == kDecisionUnload) && haveSink)
        return parkWith(std::move(message), std::move(second), flags, static_cast<uint32_t>(decision), flags);

    if (decision == kDecisionRedirect || decision == kDecisionBlock) {
        requestVerdict verdict;
        if (decision == kDecisionRedirect) {
            verdict.what = requestVerdict::action::redirect;
            verdict.redirectTarget = redirectTarget;
        } else {
            verdict.reply = msg::kBlocked;
        }
        verdict.beep = settings.get(kKeyBeepsOff) != u"1";
        verdict.record = recordFor(request, flags);
        verdict.eventCode = static_cast<uint32_t>(decision);
        verdict.eventFlags = flags;
        return verdict;
    }

    if (decision == kDecisionBrowserStart) return browserStart(request, flags);

    requestVerdict verdict = replyWith((decision & checkLanguage) ? msg::kAllowedCheckLanguage : msg::kAllowed);
    if (settings.logActivity() != 0 && (flags & kRequestApplication)) verdict.reportApplication = request.d;
    return verdict;
}

std::optional<urlActivity> requestHandler::recordFor(const standardRequest& request, uint32_t flags) const {
    if (context_.settings().logActivity() == 0) return std::nullopt;
    urlActivity record;
    record.requestFlags = flags;
    record.pcId = context_.settings().pcId();
    if (flags & kRequestApplication) {
        record.name = request.d;
        record.path = request.b;
    } else {
        record.name = request.c;
    }
    // Field E names the asking process for applications and websites alike.
    record.processId = request.e;
    record.mode = kActivityModeBlocked;
    return record;
}

requestVerdict requestHandler::browserStart(const standardRequest& request, uint32_t flags) const {
    if (!equalsIgnoreCase(request.d, kBrowserExecutable)) return replyWith(msg::kBlocked);

    if (context_.osMajorVersion.load() < 6) {
        // The monitor ends watched browsers that run with a switch; a browser
        // we start again ourselves is not watched once more.
        std::lock_guard<std::mutex> guard(context_.browserLock());
        if (!context_.relaunch) {
            context_.browserPath = request.d;
            context_.browserWatchList().append(request.e);
        }
        context_.relaunch = false;
        return helperVerdict();
    }

    // The start is held in the kernel: the process still runs the program
    // that starts the browser, with its command line, but its parent and its
    // start time are already those of the browser to be. The browser's own
    // switches show only once the start is done; the monitor reads them then.
    const pid_t pid = request.e > 0 && request.e <= INT32_MAX ? static_cast<pid_t>(request.e) : 0;
    const auto lineage = platform::processLineage(pid);
    const auto starter = platform::queryProcess(pid);
    const auto parent = lineage ? platform::queryProcess(lineage->parentPid) : std::nullopt;
    const auto parentLineage = parent ? platform::processLineage(parent->pid) : std::nullopt;
    bool byHelper = false;
    if (parent && parentLineage) {
        const processView helper{parent->executablePath, parent->arguments, parentLineage->tracerPid != 0,
                                 platform::executableMappings(parent->pid)};
        byHelper = lineage->tracerPid == 0 && isBrowserHelper(&helper, installedBrowserPrograms(helperFolder_));
    }
    // A switch already on the starting command line (the browser's shell
    // script passes its own on) needs no waiting for.
    const bool privately = starter && hasPrivateSwitch(starter->arguments);
    if (byHelper && !privately) return helperVerdict();

    if (!context_.eventSink()) return helperVerdict();
    wstr path = request.b;
    if (path.empty()) path = fromUtf8(kBrowserProgramPath);
    flags |= kRequestBrowserStart;
    requestVerdict verdict = parkWith(kBrowserStartText, std::move(path), flags, event::kChallenge, flags);
    // Only a process that can be told apart from a later one with its id gets a permit.
    if (lineage) verdict.permitOnAnswer = clientContext::browserPermit{request.e, lineage->startTime};
    return verdict;
}

requestVerdict requestHandler::helperVerdict() const {
    return replyWith(browserHelperRegistered(helperFolder_) ? msg::kPermitted : msg::kBlocked);
}

}  // namespace vel
