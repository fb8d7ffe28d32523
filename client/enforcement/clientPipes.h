#pragma once
// The client's three pipe servers ("velClientIE" for the browser helper,
// "velClient" and "velClientAPPS" for the service), the one slot of the
// request that waits for the parent (`pendingRequest`), and AnswerPending,
// through which the window answers it.
//
// A request is parked only when the slot is free; a second request that
// would need the parent while one already waits is answered blocked at once,
// as it would be once the challenge page shows. The parked request's texts
// and flags are published to the context (setChallenge) under the slot's
// lock, for the window. The parked request's worker waits in the slot until
// the answer is written or its pipe stops.
//
// Records for the activity list are bounded by the list; a refused record
// is logged once until the list takes records again.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/enforcement/backgroundWorker.h"
#include "client/enforcement/clientSecurityPipe.h"
#include "client/enforcement/requestHandler.h"
#include "client/portal/activityList.h"
#include "client/rules/clientContext.h"
#include "foundation/pipeSecurity.h"

namespace vel {

// Most name/path pairs read from one activity batch (the service sends one).
inline constexpr uint32_t kMaxActivityBatchPairs = 256;

class clientPipes {
public:
    struct hooks {
        // Appends a line to the window's activity log; none by default.
        std::function<void(wstr_view line)> log;
        // Posts an allowed application's use to the portal (mode "1"); runs on
        // a worker thread of its own. Default: a portal connection per report.
        std::function<void(wstr_view pcId, wstr_view executableName)> reportApplication;
        // Starts the browser again after an older system's browser challenge.
        std::function<bool(const std::string& path, const std::vector<std::string>& arguments)> startProgram;
        // Folder that must hold the browser helper's library; the client's own by default.
        std::string helperFolder;
    };

    // `activities` receives the records of blocked requests and of activity
    // batches; null keeps none.
    clientPipes(clientContext& context, activityList* activities, hooks options = {});
    ~clientPipes();
    clientPipes(const clientPipes&) = delete;
    clientPipes& operator=(const clientPipes&) = delete;

    // Opens the three servers. Call after the stores are loaded and the sink is set.
    bool Start();
    // Closes them; a parked request is dropped without an answer.
    void Stop();

    // The parent's answer (a reply id) to the parked request. On older
    // systems a browser challenge raised by the monitor has no request
    // behind it: the browser is started again or the refusal is logged.
    void AnswerPending(wstr_view replyId);
    bool hasPendingRequest() const;
    // The monitor's challenge about a browser it ended takes the one slot for
    // the parent's questions like a parked request; false while it is taken.
    bool raiseMonitorChallenge(const clientContext::challengeText& challenge);

    clientContext& context() { return context_; }
    // Waits until the application reports queued so far have been posted.
    void drainReportsForTest() { reporter_.drain(); }

private:
    friend class clientSecurityPipe;

    void carryOut(clientSecurityPipe& pipe, pipeConnection& connection, requestVerdict& verdict);
    bool park(clientSecurityPipe& pipe, pipeConnection& connection, const requestVerdict& verdict);
    // Waits until the parked request on `connection` was answered or dropped.
    void waitWhileParked(pipeConnection& connection);
    void afterRelease(requestVerdict& verdict);
    void addActivity(urlActivity record);
    // Takes the monitor's challenge out of the slot; true when it was there.
    bool takeMonitorChallenge(const clientContext::challengeText& challenge);
    // A stopping pipe may not park; a (re)started one may again.
    void forgetParked(clientSecurityPipe& pipe);
    void allowParking(clientSecurityPipe& pipe);

    clientContext& context_;
    activityList* activities_;
    hooks hooks_;
    requestHandler handler_;
    pipeSecurity security_;
    backgroundWorker reporter_;

    mutable std::mutex pendingLock_;
    std::condition_variable pendingChanged_;
    clientSecurityPipe* pending_ = nullptr;  // pendingRequest
    std::optional<clientContext::browserPermit> pendingPermit_;
    bool monitorChallenge_ = false;  // the monitor's challenge waits for the parent
    pipeConnection* pendingConnection_ = nullptr;
    std::atomic<bool> activityOverflowLogged_{false};

    std::vector<std::unique_ptr<clientSecurityPipe>> pipes_;
};

}  // namespace vel
