#include "service/processWatch.h"

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "kservices/velkservices.h"
#include "platform/ScriptInterpreter.h"
#include "service/serviceNames.h"

namespace vel {
namespace {

// Protection types that make an application controlled: block, challenge,
// silent and access time.
constexpr int32_t kControlledTypes = kBlock | kChallenge | kSilent | kAccessTime;
// Scripts may name a script as interpreter; the kernel follows a few levels.
constexpr int kMaxInterpreterDepth = 4;
// Entries of one activity batch; the client reads at most 256 pairs.
constexpr size_t kMaxBatchEntries = 256;

// The adapter marks a program file that was deleted; a program run from a
// deleted copy keeps its name.
constexpr char16_t kDeletedSuffix[] = u" (deleted)";

wstr_view fileNamePart(wstr_view path) {
    const wstr_view suffix(kDeletedSuffix);
    if (path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix)
        path.remove_suffix(suffix.size());
    const auto slash = path.rfind(u'/');
    return slash == wstr_view::npos ? path : path.substr(slash + 1);
}

wstr_view directoryPart(wstr_view path) {
    const auto slash = path.rfind(u'/');
    return slash == wstr_view::npos ? wstr_view() : path.substr(0, slash);
}

bool startsWith(wstr_view text, wstr_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool under(wstr_view folder, wstr_view root) {
    return folder == root || (startsWith(folder, root) && folder.size() > root.size() && folder[root.size()] == u'/');
}

}  // namespace

processWatch::processWatch(processWatchHost& host, processWatchOptions options)
    : host_(host), options_(std::move(options)) {
    questionWorker_ = std::thread([this] { questionLoop(); });
    notificationWorker_ = std::thread([this] { notificationLoop(); });
}

processWatch::~processWatch() { stop(); }

void processWatch::stop() {
    {
        std::lock_guard guard(workLock_);
        stopping_ = true;
        if (openQuestion_) openQuestion_->shutdown();
    }
    workChanged_.notify_all();
    if (questionWorker_.joinable()) questionWorker_.join();
    if (notificationWorker_.joinable()) notificationWorker_.join();
}

bool processWatch::isSystemPath(wstr_view path) {
    const wstr_view folder = directoryPart(path);
    return folder == u"/usr/sbin" || folder == u"/sbin" || under(folder, u"/usr/lib") ||
           under(folder, u"/usr/libexec") || under(folder, u"/lib");
}

bool processWatch::isDynamicLoader(wstr_view name) {
    return name == u"ld.so" || (startsWith(name, u"ld-") && name.find(u".so") != wstr_view::npos);
}

void processWatch::loadRules() {
    std::lock_guard guard(ruleLock_);
    loadRulesLocked();
}

void processWatch::loadRulesLocked() {
    auto portal = std::make_unique<protectionDB>();
    auto user = std::make_unique<protectionDB>();
    // A file that cannot be read leaves its database empty.
    portal->load(options_.dataFolder, kPortalProtectionFile);
    user->load(options_.dataFolder, kUserProtectionFile);
    portalDB_ = std::move(portal);
    userDB_ = std::move(user);
    std::lock_guard guard(listLock_);
    verified_.clear();
}

void processWatch::rulesChanged() {
    std::unique_lock guard(ruleLock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        reloadPending_ = true;
        return;
    }
    loadRulesLocked();
}

void processWatch::forgetVerified() {
    std::lock_guard guard(listLock_);
    verified_.clear();
}

void processWatch::kernelServicesEnded() {
    servicesEnded_ = true;
    {
        std::lock_guard guard(listLock_);
        verified_.clear();
    }
    std::lock_guard guard(ruleLock_);
    portalDB_.reset();
    userDB_.reset();
}

bool processWatch::isControlled(wstr_view name) {
    std::lock_guard guard(ruleLock_);
    if (!portalDB_ || !userDB_) return true;
    const wstr key(name);
    protectedEntry* const* entry = userDB_->lookup(key);
    if (!entry || !*entry) entry = portalDB_->lookup(key);
    if (!entry || !*entry) return false;
    return ((*entry)->protectionType & kControlledTypes) != 0;
}

size_t processWatch::verifiedCountForTest() {
    std::lock_guard guard(listLock_);
    return verified_.count();
}

int32_t processWatch::onImageEvent(wstr_view path, int32_t type, uint32_t processId, int32_t* pending) {
    if (type != velEventProcessStart) return 1;
    // The client and the interface host, started by the service itself.
    if (host_.takeOwnLaunch(processId)) return 1;
    const auto uids = host_.processUids(processId);
    if (!uids) return 1;  // gone already: its start cannot complete
    const wstr name = toLower(fileNamePart(path));
    // Started as a program, the dynamic loader runs any file without an exec
    // of that file, past every rule.
    if (isDynamicLoader(name) && (uids->real != 0 || uids->effective != 0)) return 0;
    // The rules are the child's: the system's own starts pass, so that the
    // machine boots, updates and repairs itself whatever the rules say.
    if (!platform::isLoginAccount(uids->real) && !platform::isLoginAccount(uids->effective)) return 1;
    {
        std::lock_guard guard(ruleLock_);
        if (reloadPending_.exchange(false) || !portalDB_ || !userDB_) loadRulesLocked();
    }
    return processDecision(path, processId, pending);
}

std::optional<std::pair<wstr, wstr>> processWatch::controlledInterpreter(wstr_view path, uint32_t processId) {
    // A relative interpreter is found from the starting process's working folder.
    const std::string workingFolder = "/proc/" + std::to_string(processId) + "/cwd";
    std::string current = toUtf8(path);
    for (int depth = 0; depth < kMaxInterpreterDepth; ++depth) {
        auto interpreter = platform::scriptInterpreterOf(current, workingFolder);
        if (!interpreter) return std::nullopt;
        const wstr interpreterPath = fromUtf8(*interpreter);
        const wstr name = toLower(fileNamePart(interpreterPath));
        if (isControlled(name)) return std::make_pair(name, interpreterPath);
        current = *interpreter;
    }
    return std::nullopt;
}

int32_t processWatch::processDecision(wstr_view path, uint32_t processId, int32_t* pending) {
    // On this system the reported process is the one executing the program
    // (it still shows its previous image), so it is matched by construction
    // and the name comes from the reported path.
    question q;
    q.name = toLower(fileNamePart(path));
    q.path = wstr(path);
    q.processId = processId;
    q.messageId = msg::kApplicationCheck;
    bool forced = false;
    const bool browser = q.name == kProtectedBrowserName;
    if (browser) {
        q.messageId = msg::kBrowserStartCheck;
        q.name = kBrowserCheckName;
        forced = true;
    } else if (q.name == kUnloadRequestName) {
        q.messageId = msg::kUnloadCheck;
        forced = true;
    }

    if (!browser) {
        std::lock_guard guard(listLock_);
        for (auto* item = verified_.first(); item; item = item->next) {
            verifiedProcess& record = item->value;
            if (record.removed || record.name != q.name) continue;
            if (record.processId == 0) record.processId = processId;
            return 1;
        }
    }

    bool controlled = forced || isControlled(q.name);
    if (!controlled) {
        if (auto interpreter = controlledInterpreter(path, processId)) {
            // The script runs the controlled program: it is asked about as that program.
            q.name = interpreter->first;
            q.path = interpreter->second;
            controlled = true;
        }
    }
    if (controlled) {
        bool expected = false;
        if (!asking_.compare_exchange_strong(expected, true)) {
            host_.terminate(processId);
            return 0;
        }
        {
            std::lock_guard guard(workLock_);
            if (stopping_) {
                asking_ = false;
                return 1;
            }
            pendingQuestion_ = std::move(q);
        }
        workChanged_.notify_all();
        if (pending) *pending = 1;
        return 0;
    }
    addVerified(q.name, path, processId, !isSystemPath(path));
    return 1;
}

void processWatch::addVerified(wstr_view name, wstr_view path, uint32_t processId, bool notify) {
    uint64_t serial;
    {
        std::lock_guard guard(listLock_);
        serial = nextSerial_++;
        verified_.append(verifiedProcess{wstr(name), wstr(path), processId, false, notify, serial});
    }
    if (!notify) return;
    {
        std::lock_guard guard(workLock_);
        if (stopping_ || notifications_.size() >= options_.maxQueuedNotifications) return;
        notifications_.push_back({wstr(name), wstr(path), serial});
    }
    workChanged_.notify_all();
}

void processWatch::onProcessExit(uint32_t processId) {
    std::lock_guard guard(listLock_);
    for (auto* item = verified_.first(); item; item = item->next) {
        if (item->value.processId == processId && !item->value.removed) {
            item->value.removed = true;
            verified_.remove(item);
            return;
        }
    }
}

void processWatch::questionLoop() {
    for (;;) {
        question q;
        bool stopping;
        {
            std::unique_lock guard(workLock_);
            workChanged_.wait(guard, [this] { return stopping_ || pendingQuestion_; });
            if (!pendingQuestion_) return;
            q = std::move(*pendingQuestion_);
            pendingQuestion_.reset();
            stopping = stopping_;
        }
        std::lock_guard guard(decisionLock_);
        const uint32_t code = stopping ? static_cast<uint32_t>(velDecisionAllowed) : ask(q);
        // The mark goes before the answer: a start held from now on is
        // younger than this one, and the adapter answers the oldest first.
        asking_ = false;
        host_.sendDecision(code);
    }
}

uint32_t processWatch::ask(const question& q) {
    if (q.processId != 0 && q.processId == lastAskedProcessId_) {
        if (lastDecisionCode_ == static_cast<uint32_t>(velDecisionDenied)) host_.terminate(q.processId);
        return lastDecisionCode_;
    }
    auto refuse = [&] {
        // Once the kernel services ended every held start was let go; a
        // question cut short by the stop must not end a program that runs now.
        if (servicesEnded_) return static_cast<uint32_t>(velDecisionAllowed);
        lastAskedProcessId_ = 0;
        host_.terminate(q.processId);
        lastDecisionCode_ = velDecisionDenied;
        return lastDecisionCode_;
    };
    if (!host_.ensureClient()) return refuse();
    pipeConnection client;
    auto cancelled = [this] {
        std::lock_guard guard(workLock_);
        return stopping_;
    };
    if (client.connect(msg::kPipeClient, cancelled) != 0) return refuse();
    {
        std::lock_guard guard(workLock_);
        if (stopping_) return refuse();
        openQuestion_ = &client;
    }
    client.file().setReadTimeout(static_cast<int>(options_.questionLimit.count()));
    // A path beyond its field's capacity would be left out and shift the
    // fields after it; it goes empty instead.
    const wstr path = q.path.size() < msg::kFieldBCapacity ? q.path : wstr();
    const auto asked = std::chrono::steady_clock::now();
    writeStandardRequest(client.file(), {q.messageId, u"", path, u"", q.name, q.processId});
    const wstr reply = readReply(client.file(), msg::kPeerReplyCapacity);
    {
        std::lock_guard guard(workLock_);
        openQuestion_ = nullptr;
    }
    client.close();
    lastAskedProcessId_ = q.processId;
    if (msg::isMessage(reply, msg::kPermitted) || msg::isMessage(reply, msg::kAllowed)) {
        if (q.messageId != msg::kBrowserStartCheck) addVerified(q.name, q.path, q.processId, false);
        lastDecisionCode_ = velDecisionAllowed;
        return lastDecisionCode_;
    }
    if (reply.empty() && std::chrono::steady_clock::now() - asked >= options_.questionLimit) host_.clientUnresponsive();
    return refuse();
}

void processWatch::notificationLoop() {
    for (;;) {
        std::vector<notification> batch;
        {
            std::unique_lock guard(workLock_);
            workChanged_.wait(guard, [this] { return stopping_ || !notifications_.empty(); });
            // Reports are not urgent: the starts of a moment go in one batch,
            // so a burst of starts costs the client one exchange, not hundreds.
            workChanged_.wait_for(guard, options_.notificationGathering, [this] { return stopping_; });
            if (stopping_) return;
            while (!notifications_.empty() && batch.size() < kMaxBatchEntries) {
                batch.push_back(std::move(notifications_.front()));
                notifications_.pop_front();
            }
        }
        // Names and paths that do not fit their fields are not sent.
        std::erase_if(batch, [](const notification& n) {
            return n.name.size() >= msg::kActivityNameCapacity || n.path.size() >= msg::kActivityNameCapacity;
        });
        if (batch.empty() || !host_.ensureClient()) continue;
        pipeConnection apps;
        auto cancelled = [this] {
            std::lock_guard guard(workLock_);
            return stopping_;
        };
        if (apps.connect(msg::kPipeClientApps, cancelled) != 0) continue;
        bool sent = writeMessageId(apps.file(), msg::kActivityBatch) &&
                    apps.file().writeRaw32(static_cast<uint32_t>(batch.size()));
        for (const auto& n : batch) {
            if (!sent) break;
            sent = apps.file().writeString(n.name, msg::kActivityNameCapacity) &&
                   apps.file().writeString(n.path, msg::kActivityNameCapacity);
        }
        apps.close();
        if (!sent) continue;
        std::lock_guard guard(listLock_);
        for (auto* item = verified_.first(); item; item = item->next) {
            for (const auto& n : batch) {
                if (item->value.serial == n.serial) item->value.notify = false;
            }
        }
    }
}

}  // namespace vel
