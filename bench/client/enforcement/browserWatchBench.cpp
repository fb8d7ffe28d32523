// What the browser watch costs the machine twice a second: one round over the
// whole process table (every program's path and words, and the parent of
// every Chromium process), the table read alone, and one judgement.
#include <benchmark/benchmark.h>

#include "client/enforcement/browserProcess.h"
#include "client/enforcement/processMonitor.h"
#include "platform/Clock.h"
#include "platform/ProcessTable.h"

namespace {

using namespace vel;

void BM_WatchRound(benchmark::State& state) {
    platform::ManualClock clock{platform::localInstant(2024, 5, 15, 10, 0, 0)};
    clientContext context{clock};
    browserWatchSettings watch;
    watch.helperFolder = "/nonexistent/";
    // Judges every Chromium of the machine up to its user, and ends none.
    watch.onlyUserForTest = static_cast<uid_t>(0x7ffffffe);
    processMonitor monitor(context, kMonitorPeriod, watch);
    for (auto _ : state) monitor.runRound();
    state.counters["processes"] = static_cast<double>(platform::listProcesses().size());
}
BENCHMARK(BM_WatchRound)->Unit(benchmark::kMillisecond);

void BM_ListProcesses(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::listProcesses());
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMillisecond);

void BM_JudgeRenderer(benchmark::State& state) {
    const browserPrograms programs{kBrowserProgramPath, "/opt/velmora/velBHO"};
    const processView parent{kBrowserProgramPath, {"chromium", "--remote-debugging-pipe"}};
    const processView renderer{kBrowserProgramPath,
                               {"/usr/lib/chromium/chromium --type=renderer --crashpad-handler-pid=0 "
                                "--enable-crash-reporter=, --noerrdialogs --user-data-dir=/home/kid/.config/chromium "
                                "--change-stack-guard-on-fork=enable --lang=en-US --num-raster-threads=1"}};
    for (auto _ : state) benchmark::DoNotOptimize(judgeBrowserProcess(renderer, &parent, programs));
}
BENCHMARK(BM_JudgeRenderer);

}  // namespace

BENCHMARK_MAIN();
