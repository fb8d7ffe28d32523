// velClient: the client program. See --help.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/app/clientApp.h"
#include "client/app/clientNames.h"
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/ProcessSecurity.h"

namespace {

constexpr char kUsage[] =
    "Usage: velClient [options]\n"
    "\n"
    "Runs the client: answers the browser helper and the service on its pipes,\n"
    "polls the portal ($VEL_PORTAL_URL, e.g. http://127.0.0.1:8080) and applies\n"
    "its rules, reports activity and ends refused programs. Only one client runs\n"
    "at a time; a second start exits at once. Log lines go to standard output.\n"
    "\n"
    "Options:\n"
    "  --first-poll-delay-ms N  wait N ms before the first poll (default 120000)\n"
    "  --no-sweep               do not end running programs the rules refuse at start\n"
    "  --exit                   signal the running client's exit event (\"velEvent\") and return\n"
    "  --help                   show this text\n"
    "\n"
    "Paths follow VEL_RUNTIME_DIR, VEL_COMMON_APPDATA, VEL_ETC_DIR and XDG_CONFIG_HOME.\n";

// True only for a whole, non-negative decimal: "120000" gives 120000, while "", "12ms" (end stops
// at 'm') and "-5" are refused.
bool toNumber(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is read: the rules and the parent's password must never
    // reach a core file or a debugger of the client's account.
    if (auto guarded = platform::makeNotDumpable(); !guarded) {
        std::fprintf(stderr, "velClient: %s\n", guarded.error().message.c_str());
        return 1;
    }
    // Rule keys sort in the user's collation order.
    platform::useEnvironmentCollation();
    vel::clientAppOptions options;
    // Words are handled left to right, so --help or --exit returns as soon as it is reached, and a
    // bad word before it exits with 2 first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--exit") {
            // The exit event is signalled by name and nothing here waits for the client to close,
            // so a 0 only means the signal was given.
            auto signalled = platform::NamedEvent::signal(vel::kExitEventName);
            if (!signalled) {
                std::fprintf(stderr, "velClient: no running client (%s)\n", signalled.error().message.c_str());
                return 1;
            }
            return 0;
        }
        if (arg == "--no-sweep") {
            options.sweep = false;
        } else if (arg == "--first-poll-delay-ms" && i + 1 < argc) {
            long ms = 0;
            if (!toNumber(argv[++i], ms)) {
                std::fprintf(stderr, "velClient: --first-poll-delay-ms needs a number\n");
                return 2;
            }
            options.firstPollDelay = std::chrono::milliseconds(ms);
        } else {
            std::fprintf(stderr, "velClient: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // Log lines may come from several threads; the static lock keeps each line whole, and the
    // flush sends it out at once even when standard output is a pipe.
    static std::mutex printLock;
    options.print = [](const std::string& line) {
        std::lock_guard<std::mutex> guard(printLock);
        std::printf("velClient: %s\n", line.c_str());
        std::fflush(stdout);
    };
    // run also returns 0 when another client already holds the single-instance mutex.
    vel::clientApp app(std::move(options));
    return app.run();
}
