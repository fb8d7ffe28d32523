// Program starts by a login account through the whole chain (velService,
// the adapter's gate, velClient) against the same starts ungated, in one
// run. The gate holds only the starts of one folder; the ungated copy lives
// beside it, outside the gate. Needs root and fanotify permission events.
//
//   ungated   the static helper, from the folder the gate does not hold
//   unlisted  the same program under a name no rule lists: verified by the
//             service at once and reported to the client's activity list
//   asked     under a name the rules list as allowed (and silent): every
//             start is held while the client is asked
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "client/rules/protectedEntry.h"
#include "foundation/pipeMessages.h"
#include "platform/Environment.h"
#include "platform/NamedMutex.h"
#include "platform/SeqPacketSocket.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using namespace vel::servicetest;
namespace fs = std::filesystem;

struct chain {
    vel::test::ScopedRuntime runtime;
    std::string gated, ungated;
    std::unique_ptr<serviceProcess> service;
    std::string error;

    chain() {
        if (::geteuid() != 0) {
            error = "needs root (the program-start gate)";
            return;
        }
        const int probe = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (probe < 0) {
            error = "fanotify permission events are not available";
            return;
        }
        ::close(probe);
        fs::permissions(runtime.dir().path(), fs::perms::owner_all | fs::perms::others_exec);
        gated = runtime.dir() / "gated";
        ungated = runtime.dir() / "ungated";
        const fs::path helper = fs::canonical("/proc/self/exe").parent_path() / "velks_static_helper";
        for (const auto& folder : {gated, ungated}) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
        }
        for (const auto& target :
             {ungated + "/benchhelper", gated + "/benchunlisted", gated + "/benchasked", gated + "/benchprobe"}) {
            fs::copy_file(helper, target);
            fs::permissions(target, fs::perms::owner_all | fs::perms::others_exec);
        }
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
        ::setenv("VEL_KSERVICES_WATCH", gated.c_str(), 1);
        ::setenv("VEL_PORTAL_URL", "http://127.0.0.1:9", 1);
        if (!writeUserRules({{"benchasked", vel::kAllow | vel::kSilent | vel::applicationEntry},
                             {"benchprobe", vel::kBlock | vel::applicationEntry}})) {
            error = "cannot write the rule file";
            return;
        }
        service = std::make_unique<serviceProcess>(runtime.dir() / "service.out");
        const std::string pipe = platform::pipePath(vel::toUtf8(vel::msg::kPipeService));
        if (!eventually([&] { return platform::SeqPacketSocket::probe(pipe); }) ||
            !eventually([&] { return platform::NamedMutex::exists(vel::msg::kClientMutexName); }, 20s) ||
            // Up once a blocked start is refused: the gate holds and the client answers.
            !eventually([&] { return !runAs(kChildUid, gated + "/benchprobe").ran(); }, 30s)) {
            error = "the service did not come up";
        }
    }
    ~chain() {
        service.reset();
        if (pid_t client = findProcess("velClient"); client > 0) ::kill(client, SIGKILL);
    }
};

chain& theChain() {
    static chain c;
    return c;
}

// One start as the child's account, waited for without polling.
bool runOnce(const std::string& path) {
    const pid_t pid = startAs(kChildUid, path);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void startLoop(benchmark::State& state, const std::string& path) {
    chain& c = theChain();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    for (auto _ : state) {
        if (!runOnce(path)) {
            state.SkipWithError("a start did not run");
            return;
        }
    }
}

void BM_UngatedStart(benchmark::State& state) { startLoop(state, theChain().ungated + "/benchhelper"); }
void BM_UnlistedStart(benchmark::State& state) { startLoop(state, theChain().gated + "/benchunlisted"); }
void BM_AskedStart(benchmark::State& state) { startLoop(state, theChain().gated + "/benchasked"); }

BENCHMARK(BM_UngatedStart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UnlistedStart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AskedStart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UngatedStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
