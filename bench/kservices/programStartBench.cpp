// Cost of the program-start gate: starts of small programs with the gate
// active and a callback that allows at once, against the same without it.
// Kinds: a static program (one open for execution), a dynamic one (the
// program and its loader, which passes unasked), and a script (the script and
// its interpreter, each asked about).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kservices/velkservices.h"
#include "platform/SharedLibrary.h"

extern char** environ;

namespace {

int32_t allowAtOnce(const char16_t*, int32_t, uint32_t, uint32_t, int32_t*) { return 1; }

struct folder {
    std::string path;
    std::string programs[3];  // static, dynamic, script
    folder() {
        char pattern[] = "/tmp/velks-bench-XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "/tmp";
        programs[0] = path + "/velks-small";
        std::filesystem::copy_file(platform::programDirectory() + "velks_static_helper", programs[0],
                                   std::filesystem::copy_options::overwrite_existing);
        programs[1] = path + "/velks-dynamic";
        std::filesystem::copy_file("/bin/true", programs[1], std::filesystem::copy_options::overwrite_existing);
        programs[2] = path + "/velks-script";
        {
            std::ofstream script(programs[2], std::ios::trunc);
            script << "#!" << programs[0] << "\n";
        }
        std::filesystem::permissions(programs[2], std::filesystem::perms(0755));
    }
    ~folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

folder& benchFolder() {
    static folder f;
    return f;
}

bool startAndWait(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The mean of a shared machine is swayed by a few starts that wait a whole
// scheduler tick; the median start shows the gate's own cost.
void runStarts(benchmark::State& state, int64_t kind) {
    const std::string& program = benchFolder().programs[kind];
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (!startAndWait(program)) {
            state.SkipWithError("the program did not start");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

// range(0): the kind of program.
void BM_StartsWithoutGate(benchmark::State& state) { runStarts(state, state.range(0)); }

// range(0): 0 marks every filesystem (the default), 1 marks only the program's
// folder; range(1): the kind of program.
void BM_StartsWithGate(benchmark::State& state) {
    if (state.range(0) == 1)
        ::setenv("VEL_KSERVICES_WATCH", benchFolder().path.c_str(), 1);
    else
        ::unsetenv("VEL_KSERVICES_WATCH");
    auto loaded = platform::SharedLibrary::load("velkservices.dll");
    if (!loaded) {
        state.SkipWithError("libvelkservices.so not found");
        return;
    }
    auto& library = loaded.value();
    auto start = library.function<startKernelServicesFn>("startKernelServices");
    auto connected = library.function<driverConnectedFn>("driverConnected");
    auto end = library.function<endKernelServicesFn>("endKernelServices");
    start(allowAtOnce, nullptr, nullptr);
    if (!connected()) {
        end();
        state.SkipWithError("fanotify permission events unavailable (needs root)");
        return;
    }
    runStarts(state, state.range(1));
    end();
    ::unsetenv("VEL_KSERVICES_WATCH");
}

BENCHMARK(BM_StartsWithoutGate)->DenseRange(0, 2)->Iterations(1000)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_StartsWithGate)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
