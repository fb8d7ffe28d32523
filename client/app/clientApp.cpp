#include "client/app/clientApp.h"

#include <cstdio>

#include "client/app/clientNames.h"
#include "client/app/exitThread.h"
#include "client/portal/portalBatch.h"
#include "client/portal/softwareUpdate.h"
#include "client/ui/clientWindow.h"
#include "foundation/pipeMessages.h"
#include "platform/File.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/ProgramStart.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/SharedLibrary.h"
#include "platform/Sound.h"

namespace vel {
namespace {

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

void clientApp::publishPcId() {
    const std::string pcId = narrow(context_.settings().pcId());
    if (publishedPcId_ == pcId) return;
    if (platform::registrySetValue(platform::RegistryRoot::clientShared, kClientRegistryKey, kPcIdValue, pcId))
        publishedPcId_ = pcId;
}

int clientApp::run() {
    auto mutex = platform::NamedMutex::create(msg::kClientMutexName);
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

    {
        clientScheduler* running = nullptr;
        windowServices services;
        services.answerPending = [&running](wstr_view reply) { running->pipes().AnswerPending(reply); };
        services.startTemporaryAccess = [&running] { running->StartTemporaryAccess(); };
        services.cancelTemporaryAccess = [&running] { running->CancelTemporaryAccess(); };
        services.temporaryAccessEnd = [&running] { return running->temporaryAccessTime().endTime(); };
        services.addActivity = [&running](urlActivity record) { running->activities().add(std::move(record)); };
        services.downloadUpdate = [this] { return downloadSoftwareUpdate(context_.settings()); };
        services.signalExit = [this] {
            {
                std::lock_guard<std::mutex> guard(lock_);
                uninstallOnExit_ = context_.uninstallOnExit.load();
            }
            platform::NamedEvent::signal(kExitEventName);
        };
        services.print = [this](const std::string& line) { print(line); };
        services.beep = [] { platform::playAsteriskSound(); };
        // A first run learns its PC id from the portal; the browser helper
        // must not wait for the next start to read it.
        services.statusChanged = [this] { publishPcId(); };
        clientWindow window(context_, std::move(services));

        clientSchedulerOptions schedule;
        schedule.firstPollDelay = options_.firstPollDelay;
        schedule.sweep = options_.sweep;
        schedule.log = [&window](wstr_view message) { window.log(message); };
        clientScheduler scheduler(context_, std::move(schedule));
        running = &scheduler;

        // The window's pipe opens before the request pipes, so that a host
        // that was waiting can be there for the first challenge.
        if (!window.open()) print("the window's pipe could not be opened");
        if (!scheduler.Start(&window)) print("a client pipe could not be opened");
        window.created();

        exitThread exiting(exitEvent.value(), [&window] { window.close(); });
        exiting.start();
        publishPcId();

        window.run();

        scheduler.Stop();
        exiting.stop();
        window.shutdown();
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
        if (platform::fileMode(uninstaller).ok()) platform::startProgram(uninstaller, {}, platform::programDirectory());
    }
    kernelServicesFileAccess(false);
    return 0;
}

}  // namespace vel
