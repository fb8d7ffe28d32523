#pragma once
// The process watch: turns the program starts that the kernel-services
// adapter reports into decisions. A start that the rules control is held
// while the client is asked; a refused one fails and its process ends;
// everything else is remembered as verified and told to the client for its
// activity list.
//
// Who owns a held start: the callback that sets the pending flag hands the
// question to the question worker and returns; from then on only that worker
// answers it, exactly once, through the host's sendDecision. The asking mark
// is taken atomically before the hand-over, so at most one start is held at a
// time: the adapter answers held starts oldest first and carries no event id,
// so a second held start could be released by the first one's answer. A
// controlled start that arrives while the mark is taken is refused at once.
//
// Verified records stay in the list under the list lock; the notification
// worker works on copies of their name and path and finds a record again by
// its serial number, so a record that onProcessExit deletes is never used
// afterwards.
//
// Lock order: decision lock, then rule lock, then list lock; nothing is
// taken while the list lock is held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/rules/protectionDB.h"
#include "foundation/LinkList.h"
#include "foundation/WideString.h"
#include "foundation/pipeConnection.h"
#include "platform/ProcessCredentials.h"

namespace vel {

// What the watch needs from the rest of the service; tests put fakes in.
class processWatchHost {
public:
    virtual ~processWatchHost() = default;
    virtual std::optional<platform::ProcessUserIds> processUids(uint32_t processId) = 0;
    virtual void terminate(uint32_t processId) = 0;
    virtual void sendDecision(uint32_t code) = 0;
    // True when the client runs, after launching it when it did not.
    virtual bool ensureClient() = 0;
    // The client did not answer a question in time: it is ended so that the
    // next question launches a fresh one.
    virtual void clientUnresponsive() = 0;
    // True (once) for a start that the service's own launcher made.
    virtual bool takeOwnLaunch(uint32_t processId) = 0;
};

struct verifiedProcess {
    wstr name;
    wstr path;
    uint32_t processId = 0;
    bool removed = false;
    bool notify = false;
    uint64_t serial = 0;
};

struct processWatchOptions {
    std::string dataFolder;  // where "protection.vel" and "user.vel" live
    // How long a question waits for the client's reply before the start is
    // refused: well before the adapter's own limit.
    std::chrono::milliseconds questionLimit = std::chrono::seconds(60);
    // Notifications waiting beyond this are dropped (a burst of starts must
    // not grow memory without bound); the starts themselves still run.
    size_t maxQueuedNotifications = 4096;
    // How long the first report waits for others to join its batch.
    std::chrono::milliseconds notificationGathering = std::chrono::milliseconds(100);
};

class processWatch {
public:
    processWatch(processWatchHost& host, processWatchOptions options);
    ~processWatch();
    processWatch(const processWatch&) = delete;
    processWatch& operator=(const processWatch&) = delete;

    // Reloads both rule databases under the rule lock and empties the
    // verified list.
    void loadRules();
    // The rules-changed message: reloads now when the rule lock is free,
    // else marks the reload for the next program start.
    void rulesChanged();
    void forgetVerified();
    // The kernel services ended: the verified list is emptied and the
    // databases discarded; a question still open is answered and dropped.
    void kernelServicesEnded();
    // Ends the workers; nothing is asked or told afterwards.
    void stop();

    // Kernel-services callbacks.
    int32_t onImageEvent(wstr_view path, int32_t type, uint32_t processId, int32_t* pending);
    void onProcessExit(uint32_t processId);

    bool isControlled(wstr_view name);
    static bool isSystemPath(wstr_view path);
    static bool isDynamicLoader(wstr_view name);

    // For tests.
    size_t verifiedCountForTest();
    bool askingForTest() const { return asking_.load(); }
    bool reloadPendingForTest() const { return reloadPending_.load(); }
    std::mutex& ruleLockForTest() { return ruleLock_; }

private:
    struct question {
        wstr name;
        wstr path;
        uint32_t processId = 0;
        const char16_t* messageId = nullptr;
    };
    struct notification {
        wstr name;
        wstr path;
        uint64_t serial = 0;
    };

    void loadRulesLocked();
    int32_t processDecision(wstr_view path, uint32_t processId, int32_t* pending);
    // The "#!" interpreter chain of a script, first the script's own.
    std::optional<std::pair<wstr, wstr>> controlledInterpreter(wstr_view path, uint32_t processId);
    void addVerified(wstr_view name, wstr_view path, uint32_t processId, bool notify);
    void questionLoop();
    uint32_t ask(const question& q);
    void notificationLoop();

    processWatchHost& host_;
    processWatchOptions options_;

    std::mutex ruleLock_;
    std::unique_ptr<protectionDB> portalDB_;
    std::unique_ptr<protectionDB> userDB_;
    std::atomic<bool> reloadPending_{false};

    std::mutex listLock_;
    LinkList<verifiedProcess> verified_;
    uint64_t nextSerial_ = 1;

    std::mutex decisionLock_;
    std::atomic<bool> asking_{false};
    std::atomic<bool> servicesEnded_{false};
    uint32_t lastAskedProcessId_ = 0;  // under decisionLock_
    uint32_t lastDecisionCode_ = 0;    // under decisionLock_

    std::mutex workLock_;
    std::condition_variable workChanged_;
    std::optional<question> pendingQuestion_;
    pipeConnection* openQuestion_ = nullptr;  // shut down by stop() so a waiting read ends
    std::deque<notification> notifications_;
    bool stopping_ = false;
    std::thread questionWorker_;
    std::thread notificationWorker_;
};

}  // namespace vel
