// velService: the root service. "velService install" installs it; without
// arguments it runs (under systemd, or in the foreground).
#include <signal.h>

#include <strings.h>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/Environment.h"
#include "platform/ProcessSecurity.h"
#include "platform/SharedLibrary.h"
#include "service/serviceHost.h"
#include "service/serviceInstaller.h"
#include "service/serviceNames.h"

namespace {

// SIGTERM is the service manager's shutdown; SIGINT ends a foreground run.
// Both are taken by one thread so that no other thread is interrupted.
void waitForSignals(vel::serviceHost& host, const sigset_t& signals, const std::atomic<bool>& done) {
    timespec slice{0, 200 * 1000 * 1000};
    while (!done) {
        if (sigtimedwait(&signals, nullptr, &slice) > 0) host.requestStop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && ::strcasecmp(argv[1], vel::kInstallArgument) == 0) return vel::installService(stdout);
    // The rules it holds and the starts it decides are nobody's to read from
    // a core file or a debugger.
    if (auto guarded = platform::makeNotDumpable(); !guarded) {
        std::fprintf(stderr, "velService: %s\n", guarded.error().message.c_str());
        return 1;
    }
    // Rule keys sort in the collation order of the service's environment, as in the client.
    platform::useEnvironmentCollation();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int code = 0;
    {
        vel::serviceHost host(vel::serviceHostOptions{platform::programDirectory()});
        std::atomic<bool> done{false};
        std::thread signalThread(waitForSignals, std::ref(host), std::cref(signals), std::cref(done));
        code = host.run();
        done = true;
        signalThread.join();
    }
    return code;
}
