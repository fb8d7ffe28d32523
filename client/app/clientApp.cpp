#include "client/app/clientApp.h"

#include <cstdio>

#include "client/app/clientNames.h"
#include "client/app/exitThread.h"
#include "client/portal/portalBatch.h"
#include "foundation/pipeMessages.h"
#include "platform/File.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramStart.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/SharedLibrary.h"

namespace vel {
namespace {

constexpr size_t kMaxQueuedNotices = 256;

// The kernel-services adapter's calls around the client's life; each is made
// only when the library and the function are there.
void kernelServicesFileAccess(bool begin) {
    auto library = platform::SharedLibrary::load("velkservices.dll");
    if (!library) return;
    auto openPort = library.value().function<int32_t (*)(int32_t)>("openDriverPort");
    auto access = library.value().function<void (*)()>(begin ? "startFileAccess" : "endFileAccess");
    auto closePort = library.value().function<void (*)()>("closeDriverPort");
    if (openPort) openPort(0);
    if (access) access();
    if (closePort) closePort();
}

}  // namespace

clientApp::clientApp(clientAppOptions options) : options_(std::move(options)) {}

void clientApp::print(const std::string& line) const {
    if (options_.print) options_.print(line);
}

void clientApp::post(command c, uint32_t flags) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A flood of blocked requests only repeats a notice; the commands
        // that matter (close, a challenge, a status change) always get in.
        if (c == command::blocked && commands_.size() >= kMaxQueuedNotices) return;
        commands_.emplace_back(c, flags);
    }
    posted_.notify_one();
}

void clientApp::onClientEvent(uint32_t eventCode, uint32_t requestFlags) {
    switch (eventCode) {
    case event::kBlocked:
    case event::kRedirected:
        post(command::blocked, eventCode);
        return;
    case event::kAccessTimeTick:
        return;  // no timer label to refresh without the window
    case event::kChallenge:
    case event::kUnloadChallenge:
    case event::kUpdateChallenge:
        post(command::challenge, requestFlags);
        return;
    case event::kStatusChanged:
        if (requestFlags == kUninstallPermitted) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                uninstallOnExit_ = context_.uninstallOnExit.load();
            }
            if (!platform::NamedEvent::signal(kExitEventName)) post(command::close);
            return;
        }
        post(command::statusChanged, requestFlags);
        return;
    default:
        return;
    }
}

void clientApp::messageLoop(clientScheduler& scheduler) {
    for (;;) {
        std::pair<command, uint32_t> next;
        {
            std::unique_lock<std::mutex> guard(lock_);
            posted_.wait(guard, [this] { return !commands_.empty(); });
            next = commands_.front();
            commands_.pop_front();
        }
        switch (next.first) {
        case command::close:
            return;
        case command::statusChanged:
            // A first run learns its PC id from the portal; the browser
            // helper must not wait for the next start to read it.
            publishPcId();
            print("portal batch applied; " + toUtf8(context_.settings().statusText()));
            break;
        case command::blocked:
            print(next.second == event::kRedirected ? "a request was redirected" : "a request was blocked");
            break;
        case command::challenge:
            // Nobody can type the parent's password without the window: the
            // challenge counts as answered wrongly.
            print("challenge refused: no window to ask the parent");
            scheduler.pipes().AnswerPending(msg::kBlocked);
            context_.challengeShowing = false;
            break;
        }
    }
}

void clientApp::publishPcId() {
    const std::string pcId = narrow(context_.settings().pcId());
    if (publishedPcId_ == pcId) return;
    if (platform::registrySetValue(platform::RegistryRoot::currentUser, kClientRegistryKey, kPcIdValue, pcId))
        publishedPcId_ = pcId;
}

int clientApp::run() {
    auto mutex = platform::NamedMutex::create(kClientMutexName);
    if (!mutex) {
        if (mutex.error().code == EEXIST) return 0;  // another instance runs; it stays untouched
        print("cannot create the single-instance mutex: " + mutex.error().message);
        return 1;
    }
    // A missing service or a failed start leaves the client running without it.
    platform::startService(kServiceName);
    kernelServicesFileAccess(true);

    // Created before any thread can raise the stop, so no signal is lost.
    auto exitEvent = platform::NamedEvent::create(kExitEventName);
    if (!exitEvent) {
        print("cannot create the exit event: " + exitEvent.error().message);
        return 1;
    }

    clientSchedulerOptions schedule;
    schedule.firstPollDelay = options_.firstPollDelay;
    schedule.sweep = options_.sweep;
    schedule.log = [this](wstr_view message) { print(toUtf8(message)); };
    {
        clientScheduler scheduler(context_, std::move(schedule));
        if (!scheduler.Start(this)) print("a client pipe could not be opened");
        print(toUtf8(kStartedMessage));
        print(toUtf8(context_.settings().statusText()));

        exitThread exiting(exitEvent.value(), [this] { post(command::close); });
        exiting.start();
        publishPcId();

        messageLoop(scheduler);

        scheduler.Stop();
        exiting.stop();
    }
    bool uninstall;
    {
        std::lock_guard<std::mutex> guard(lock_);
        uninstall = uninstallOnExit_;
    }
    if (uninstall) {
        context_.uninstallOnExit = false;
        const std::string uninstaller = platform::programDirectory() + kUninstallerFileName;
        // The uninstaller runs in the client's own folder, not the caller's.
        if (platform::fileMode(uninstaller).ok())
            platform::startProgram(uninstaller, {}, platform::programDirectory());
    }
    kernelServicesFileAccess(false);
    return 0;
}

}  // namespace vel
