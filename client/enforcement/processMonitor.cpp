#include "client/enforcement/processMonitor.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "client/enforcement/decisionChain.h"
#include "platform/ProcessTable.h"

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

}  // namespace

bool hasHelperlessSwitch(wstr_view lowerCommandLine) {
    return lowerCommandLine.find(kPrivateSwitch) != wstr_view::npos ||
           lowerCommandLine.find(kNoAddOnsSwitch) != wstr_view::npos;
}

processMonitor::processMonitor(clientContext& context, std::chrono::milliseconds period)
    : context_(context), period_(period) {}

processMonitor::~processMonitor() { stop(); }

size_t processMonitor::sweep(const activityLogger& log) {
    const pid_t self = platform::currentProcessId();
    size_t ended = 0;
    for (const platform::ProcessInfo& process : platform::listProcesses()) {
        // The client never ends itself, whatever a rule for its own name says.
        if (process.pid == self || process.name.empty()) continue;
        const wstr name = toLower(fromUtf8(process.name));
        const std::optional<int32_t> type = ruleType(context_, name);
        if (!type) continue;
        if (*type & (kBlock | kChallenge)) {
            if (!platform::terminateProcess(process.pid)) continue;
            ++ended;
            if (log && loggingOn(context_)) log(withName(kIllegalApplicationTerminated, name));
        } else if (name == kBrowserExecutable && hasHelperlessSwitch(toLower(fromUtf8(process.commandLine)))) {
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
    if (context_.osMajorVersion.load() >= 6) return;
    std::vector<uint32_t> watched;
    {
        std::lock_guard<std::mutex> guard(context_.browserLock());
        for (auto* item = context_.browserWatchList().first(); item; item = item->next) watched.push_back(item->value);
    }
    for (uint32_t pid : watched) {
        // A fresh command line per process: one left from another process must
        // never get a process ended.
        wstr commandLine, path;
        if (!queryProcess(pid, commandLine, path)) continue;
        const wstr lower = toLower(commandLine);
        if (!hasHelperlessSwitch(lower)) continue;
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
            context_.privateSwitch = lower.find(kPrivateSwitch) != wstr::npos;
        }
        context_.setChallenge({kBrowserStartText, {}, kHelperlessBrowserRequestFlags});
        if (clientEventSink* sink = context_.eventSink()) sink->onClientEvent(event::kChallenge, kRequestBrowserStart);
        return;  // one termination per round: the parent answers one challenge at a time
    }
}

}  // namespace vel
