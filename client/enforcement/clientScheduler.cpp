#include "client/enforcement/clientScheduler.h"

#include "client/portal/portalBatch.h"
#include "client/portal/webConnection.h"
#include "foundation/slEncryptedFileObject.h"
#include "platform/ServiceControl.h"

namespace vel {
namespace {

// Shares the scheduler's cancel flag with every portal exchange it starts.
portalConfig cancellable(portalConfig config, const std::shared_ptr<std::atomic<bool>>& flag) {
    config.cancelled = flag;
    return config;
}

clientPipes::hooks pipeHooks(clientPipes::hooks hooks, const portalConfig& portal, const activityLogger& log) {
    if (!hooks.log && log) hooks.log = log;
    if (!hooks.reportApplication) {
        // Reports of allowed programs go to the scheduler's portal and end with it.
        hooks.reportApplication = [portal](wstr_view pcId, wstr_view executableName) {
            webConnection connection(portal);
            connection.reportApplication(u"", u"", pcId, executableName, kActivityModeAllowed);
        };
    }
    return hooks;
}

}  // namespace

clientScheduler::clientScheduler(clientContext& context, clientSchedulerOptions options)
    : context_(context),
      options_(std::move(options)),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      pipes_(context, &activities_,
             pipeHooks(options_.pipeHooks, cancellable(options_.portal, cancelled_), options_.log)),
      monitor_(context, options_.monitorPeriod,
               browserWatchSettings{.helperFolder = options_.pipeHooks.helperFolder,
                                    .log = options_.log,
                                    .raiseChallenge =
                                        [this](const clientContext::challengeText& challenge) {
                                            return pipes_.raiseMonitorChallenge(challenge);
                                        }}),
      temporaryAccess_(context, options_.temporaryAccessLength) {
    options_.portal.cancelled = cancelled_;
    if (options_.dataFolder.empty()) options_.dataFolder = dataFolder();
}

clientScheduler::~clientScheduler() { Stop(); }

bool clientScheduler::Start(clientEventSink* sink) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (started_ || stopping()) return false;
        started_ = true;
    }
    context_.setEventSink(sink);
    context_.loadStores(options_.dataFolder);
    // A bucket saved by another build drops a waiting software-update mark.
    context_.settings().applyBuildStamp();
    // Stored intervals count from the start: "callHomeFrequency" for the
    // polls after the first, "sendHomeFrequency" for the uploads.
    intervals_.takeFromSettings(context_.settings());
    const bool pipesOpen = pipes_.Start();
    uploader_ = std::thread([this] { uploaderThread(); });
    portal_ = std::thread([this] { portalThread(); });
    monitor_.start();
    return pipesOpen;
}

void clientScheduler::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        cancelled_->store(true);
    }
    wake_.notify_all();
    // No new questions while the threads that answer them go.
    pipes_.Stop();
    if (portal_.joinable()) portal_.join();
    if (uploader_.joinable()) uploader_.join();
    monitor_.stop();
    temporaryAccess_.stop();
}

void clientScheduler::StartTemporaryAccess() { temporaryAccess_.start(); }
void clientScheduler::CancelTemporaryAccess() { temporaryAccess_.cancel(); }

bool clientScheduler::pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> guard(lock_);
    return !wake_.wait_for(guard, delay, [this] { return stopping(); });
}

void clientScheduler::portalThread() {
    if (options_.sweep && !stopping()) monitor_.sweep(options_.log);
    std::chrono::milliseconds delay = options_.firstPollDelay;
    while (pause(delay)) {
        portalBatch batch(context_, intervals_, options_.portal);
        batch.run();
        polls_.fetch_add(1);
        if (stopping()) break;
        // A missing service or a failed start leaves the client running without it.
        platform::startService(kServiceName, std::chrono::seconds(30), [this] { return stopping(); });
        delay = intervals_.poll();
    }
}

void clientScheduler::uploaderThread() {
    while (pause(intervals_.upload())) {
        activities_.uploadActivities(options_.portal);
        uploads_.fetch_add(1);
    }
}

}  // namespace vel
