// Cost of the program-start gate: starts of a small static program with the
// gate active and a callback that allows at once, against the same without it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kservices/velkservices.h"
#include "platform/SharedLibrary.h"

extern char** environ;

namespace {

int32_t allowAtOnce(const char16_t*, int32_t, uint32_t, uint32_t, int32_t*) { return 1; }

struct folder {
    std::string path;
    std::string program;
    folder() {
        char pattern[] = "/tmp/velks-bench-XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "/tmp";
        program = path + "/velks-small";
        std::filesystem::copy_file(platform::programDirectory() + "velks_static_helper", program,
                                   std::filesystem::copy_options::overwrite_existing);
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

void runStarts(benchmark::State& state) {
    const std::string& program = benchFolder().program;
    for (auto _ : state)
        if (!startAndWait(program)) {
            state.SkipWithError("the program did not start");
            break;
        }
}

void BM_StartsWithoutGate(benchmark::State& state) { runStarts(state); }

// range(0): 0 marks every filesystem (the default), 1 marks only the program's folder.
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
    runStarts(state);
    end();
    ::unsetenv("VEL_KSERVICES_WATCH");
}

BENCHMARK(BM_StartsWithoutGate)->Iterations(1000)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_StartsWithGate)->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
