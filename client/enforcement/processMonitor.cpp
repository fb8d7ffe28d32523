#include "client/enforcement/processMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "client/enforcement/decisionChain.h"
#include "platform/ProcessTable.h"
#include "platform/ServiceAccount.h"
#include "platform/SharedLibrary.h"
#include "platform/SystemFolder.h"

namespace vel {

namespace {

// The rule for a program name: the user's first, then the portal's. Copied
// out, so the client lock is held only for the lookups.
std::optional<int32_t> ruleType(clientContext& context, wstr_view name) {
    std::lock_guard<std::mutex> guard(context.lock());
    for (protectionDB* db : {&context.userDatabase(), &context.protectionDatabase()}) {
        // A key whose entry is empty is no rule: "not found", as a lookup
        // that hands back an empty entry would say.
        protectedEntry* const* value = db->lookup(name);
        if (!value || !*value) continue;
        return (*value)->protectionType;
    }
    return std::nullopt;
}

wstr withName(const char16_t* format, wstr_view name) {
    wstr text(format);
    const size_t at = text.find(u"%s");
    if (at != wstr::npos) text.replace(at, 2, name);
    return text;
}

bool loggingOn(clientContext& context) { return context.settings().logActivity() != 0; }

const platform::ProcessInfo* findProcess(const std::vector<platform::ProcessInfo>& table, pid_t pid) {
    for (const platform::ProcessInfo& process : table)
        if (process.pid == pid) return &process;
    return nullptr;
}

bool endsHere(browserJudgement judgement) {
    return judgement == browserJudgement::privateMode || judgement == browserJudgement::withoutHelper;
}

}  // namespace

processMonitor::processMonitor(clientContext& context, std::chrono::milliseconds period, browserWatchSettings watch)
    : context_(context), period_(period), watch_(std::move(watch)) {
    programs_ = installedBrowserPrograms(
        watch_.helperFolder.empty() ? platform::programDirectory() : watch_.helperFolder, watch_.browserProgram);
}

std::optional<browserJudgement> processMonitor::judge(const platform::ProcessInfo& process,
                                                      const std::vector<platform::ProcessInfo>& table,
                                                      unsigned long long* startTime) const {
    // Whatever is not the browser's program itself may still run it through
    // a loader: the system's own (known by name), or a copy in a place of
    // the user's (a program the system does not own).
    const bool mapsRead = process.executablePath != programs_.browser &&
                          (isDynamicLoader(process.executablePath) || !programs_.trustedFile(process.executablePath));
    std::vector<std::string> mapped;
    if (mapsRead) {
        if (process.executablePath.empty()) return std::nullopt;
        mapped = platform::executableMappings(process.pid);
        if (std::find(mapped.begin(), mapped.end(), programs_.browser) == mapped.end()) return std::nullopt;
    } else if (process.executablePath != programs_.browser) {
        return std::nullopt;
    }
    const auto lineage = platform::processLineage(process.pid);
    if (!lineage) return std::nullopt;  // gone meanwhile
    if (watch_.onlyUserForTest ? lineage->realUid != *watch_.onlyUserForTest : platform::isSystemPart(lineage->realUid))
        return std::nullopt;
    processView self{process.executablePath, process.arguments, lineage->tracerPid != 0, std::move(mapped)};
    if (startTime) *startTime = lineage->startTime;

    std::optional<platform::ProcessInfo> queried;
    const platform::ProcessInfo* parent = findProcess(table, lineage->parentPid);
    if (!parent && (queried = platform::queryProcess(lineage->parentPid))) parent = &*queried;
    const auto parentLineage = parent ? platform::processLineage(parent->pid) : std::nullopt;
    if (!parent || !parentLineage) return judgeBrowserProcess(self, nullptr, programs_);
    processView up{parent->executablePath, parent->arguments, parentLineage->tracerPid != 0, {}};
    // The code of the helper, and of a parent that may run the browser through a loader.
    if (parent->executablePath != programs_.browser) up.executableFiles = platform::executableMappings(parent->pid);
    return judgeBrowserProcess(self, &up, programs_);
}

bool processMonitor::permitted(uint32_t pid, unsigned long long startTime) {
    std::lock_guard<std::mutex> guard(context_.browserLock());
    const clientContext::browserPermit permit{pid, startTime};
    for (const auto& given : context_.permittedBrowsers)
        if (given == permit) return true;
    if (context_.relaunchUntil != std::chrono::steady_clock::time_point{} &&
        std::chrono::steady_clock::now() < context_.relaunchUntil) {
        // The browser the client started again after the parent's answer: let
        // through once, and from now on by its permit.
        context_.relaunchUntil = {};
        context_.relaunch = false;
        context_.permittedBrowsers.push_back(permit);
        return true;
    }
    return false;
}

processMonitor::~processMonitor() { stop(); }

size_t processMonitor::sweep(const activityLogger& log) {
    const pid_t self = platform::currentProcessId();
    size_t ended = 0;
    const std::vector<platform::ProcessInfo> table = platform::listProcesses();
    for (const platform::ProcessInfo& process : table) {
        // The client never ends itself, whatever a rule for its own name says.
        if (process.pid == self || process.name.empty()) continue;
        const wstr name = toLower(fromUtf8(process.name));
        const std::optional<int32_t> type = ruleType(context_, name);
        if (!type) continue;
        if (*type & (kBlock | kChallenge)) {
            if (!platform::terminateProcess(process.pid)) continue;
            ++ended;
            if (log && loggingOn(context_)) log(withName(kIllegalApplicationTerminated, name));
        } else if (const auto judgement = judge(process, table, nullptr); judgement && endsHere(*judgement)) {
            if (!platform::terminateProcess(process.pid)) continue;
            ++ended;
            if (log && loggingOn(context_)) log(kBrowserRelaunchRefusedText);
        }
    }
    return ended;
}

bool processMonitor::queryProcess(uint32_t pid, wstr& commandLine, wstr& executablePath) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    const auto info = platform::queryProcess(static_cast<pid_t>(pid));
    if (!info) return false;
    if (!info->commandLine.empty()) commandLine = fromUtf8(info->commandLine);
    if (!info->executablePath.empty()) executablePath = fromUtf8(info->executablePath);
    return true;
}

void processMonitor::start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void processMonitor::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool processMonitor::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable() && !stopping_;
}

void processMonitor::run() {
    std::unique_lock<std::mutex> guard(lock_);
    // Rounds keep a steady rhythm: the next one is due a period after the last was due.
    auto due = std::chrono::steady_clock::now();
    while (!stopping_) {
        guard.unlock();
        runRound();
        guard.lock();
        due += period_;
        const auto now = std::chrono::steady_clock::now();
        if (due < now) due = now;  // after a long stall, no burst of catch-up rounds
        wake_.wait_until(guard, due, [this] { return stopping_; });
    }
}

void processMonitor::runRound() {
    accessTimeTick();
    browserWatch();
}

void processMonitor::accessTimeTick() {
    clientEventSink* sink = context_.eventSink();
    if (context_.temporaryAccess.load()) {
        if (sink) sink->onClientEvent(event::kAccessTimeTick, 0);
        return;
    }
    bool open = false;
    {
        std::lock_guard<std::mutex> guard(context_.lock());
        int32_t token = 0;
        open = context_.accessTimes().anyActive(token);
    }
    // The display refreshes once more after a window closes, to show it closed.
    if (open || windowWasOpen_) {
        if (sink) sink->onClientEvent(event::kAccessTimeTick, 0);
    }
    windowWasOpen_ = open;
}

void processMonitor::browserWatch() {
    if (context_.osMajorVersion.load() < 6) {
        watchListedBrowsers();
        return;
    }
    const std::vector<platform::ProcessInfo> table = platform::listProcesses();
    {
        // Permits of browsers that ended are dropped with them.
        std::lock_guard<std::mutex> guard(context_.browserLock());
        std::erase_if(context_.permittedBrowsers, [&](const clientContext::browserPermit& permit) {
            return !findProcess(table, static_cast<pid_t>(permit.pid));
        });
    }
    std::erase_if(ended_, [&](const clientContext::browserPermit& gone) {
        return !findProcess(table, static_cast<pid_t>(gone.pid));
    });
    bool challenged = false;
    for (const platform::ProcessInfo& process : table) {
        unsigned long long startTime = 0;
        const auto judgement = judge(process, table, &startTime);
        if (!judgement) continue;
        if (*judgement == browserJudgement::orphanedHelper) {
            // What is left of a browser that was ended: no browser of its own,
            // nothing to ask the parent about.
            platform::terminateProcess(process.pid);
            continue;
        }
        // A browser ended a round ago may still be on its way out: it is not asked about twice.
        const clientContext::browserPermit self{static_cast<uint32_t>(process.pid), startTime};
        if (std::find(ended_.begin(), ended_.end(), self) != ended_.end()) continue;
        // One challenge per round: the parent answers one at a time, and the
        // next browser waits for the next round.
        if (challenged || !endsHere(*judgement) || permitted(self.pid, startTime)) continue;
        if (!platform::terminateProcess(process.pid)) continue;
        ended_.push_back(self);
        {
            std::lock_guard<std::mutex> guard(context_.browserLock());
            context_.browserPath = fromUtf8(process.executablePath);
            context_.privateSwitch = *judgement == browserJudgement::privateMode;
        }
        clientEventSink* sink = context_.eventSink();
        const clientContext::challengeText challenge{kBrowserStartText, fromUtf8(process.executablePath),
                                                     kHelperlessBrowserRequestFlags};
        bool raised = false;
        if (sink && !context_.challengeShowing.load()) {
            if (watch_.raiseChallenge) {
                raised = watch_.raiseChallenge(challenge);
            } else {
                context_.setChallenge(challenge);
                raised = true;
            }
        }
        if (!raised) {
            // The parent is busy with another question (or nobody can ask):
            // the browser stays ended and the log says so.
            if (watch_.log && loggingOn(context_)) watch_.log(kBrowserRelaunchRefusedText);
            continue;
        }
        sink->onClientEvent(event::kChallenge, kRequestBrowserStart);
        challenged = true;
    }
}

void processMonitor::watchListedBrowsers() {
    std::vector<uint32_t> watched;
    {
        std::lock_guard<std::mutex> guard(context_.browserLock());
        for (auto* item = context_.browserWatchList().first(); item; item = item->next) watched.push_back(item->value);
    }
    const std::vector<platform::ProcessInfo> table = platform::listProcesses();
    for (uint32_t pid : watched) {
        const platform::ProcessInfo* process = findProcess(table, static_cast<pid_t>(pid));
        if (!process) continue;
        const auto judgement = judge(*process, table, nullptr);
        if (!judgement || !endsHere(*judgement)) continue;
        if (!platform::terminateProcess(static_cast<pid_t>(pid))) continue;
        {
            std::lock_guard<std::mutex> guard(context_.browserLock());
            auto& list = context_.browserWatchList();
            for (auto* item = list.first(); item; item = item->next) {
                if (item->value == pid) {
                    list.remove(item);
                    break;
                }
            }
            context_.privateSwitch = *judgement == browserJudgement::privateMode;
        }
        context_.setChallenge({kBrowserStartText, {}, kHelperlessBrowserRequestFlags});
        if (clientEventSink* sink = context_.eventSink()) sink->onClientEvent(event::kChallenge, kRequestBrowserStart);
        return;  // one termination per round: the parent answers one challenge at a time
    }
}

}  // namespace vel
