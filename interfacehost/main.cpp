// velci: the interface host. Shows the client's pages in a window of the
// user's session and the status icon, for the client on "velClientUI".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interfacehost/iconHost.h"

namespace {

constexpr char kUsage[] =
    "Usage: velci [options]\n"
    "\n"
    "The client's window and status icon in this session. Connects to the client\n"
    "on its pipe \"velClientUI\" and again whenever the client comes back; shows\n"
    "what the client asks for and tells it what happens. Runs until ended.\n"
    "\n"
    "Options:\n"
    "  --keep-view-seconds N  keep the web view N seconds after the window hides (default 30)\n"
    "  --view-program PATH    the window program (default: velciView beside velci)\n"
    "  --help                 show this text\n"
    "\n"
    "Paths follow VEL_RUNTIME_DIR. The window itself is velciView beside this\n"
    "program, started only while it is shown; the pages come from libveli.so.\n";

}  // namespace

int main(int argc, char** argv) {
    vel::iconHostOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option that needs a value but comes last falls through to the unknown-option error
        // and exit code 2.
        if (arg == "--keep-view-seconds" && i + 1 < argc) {
            char* end = nullptr;
            const long seconds = std::strtol(argv[++i], &end, 10);
            // The end check rejects a trailing suffix such as "30s". The range is 0 to 86400, one
            // day, and an out-of-range strtol result, clamped to LONG_MAX, fails it too.
            if (*end != '\0' || seconds < 0 || seconds > 86400) {
                std::fprintf(stderr, "velci: --keep-view-seconds needs a number of seconds\n");
                return 2;
            }
            // The range check keeps this conversion exact.
            options.keepViewSeconds = static_cast<int>(seconds);
            continue;
        }
        if (arg == "--view-program" && i + 1 < argc) {
            // An empty path here is replaced with the default by the iconHost constructor.
            options.viewProgram = argv[++i];
            continue;
        }
        // Usage errors exit with 2; --help exits with 0.
        std::fprintf(stderr, "velci: unknown option %s\n%s", arg.c_str(), kUsage);
        return 2;
    }
    vel::iconHost host(options);
    // run returns exitCode_, which is 0 both when the window program reports its failure code and
    // when the loop otherwise ends.
    return host.run();
}
