// The gate's own work per start, apart from the start itself: reading what a
// program file is (script, ELF, loader) and, for a loader, what the process
// asked execve for. Both run on the reading worker while the start is held.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "kservices/execTarget.h"
#include "kservices/interpreterProbe.h"
#include "platform/FileDescriptor.h"

namespace {

void probeFile(benchmark::State& state, const char* path) {
    platform::FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        state.SkipWithError("the file cannot be opened");
        return;
    }
    const int fd = file.get();
    for (auto _ : state) {
        auto image = vel::kservices::probeProgram([fd](void* buffer, size_t size, uint64_t offset) -> long {
            return static_cast<long>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
        });
        benchmark::DoNotOptimize(image);
    }
}

void BM_ProbeDynamicProgram(benchmark::State& state) { probeFile(state, "/bin/true"); }
void BM_ProbeLoader(benchmark::State& state) { probeFile(state, "/lib64/ld-linux-x86-64.so.2"); }

// This process is not inside execve, so the /proc/PID/syscall read is the
// whole cost here; inside one, a /proc/PID/mem read and a stat follow.
void BM_ExecTargetReadBack(benchmark::State& state) {
    const auto pid = static_cast<uint32_t>(::getpid());
    for (auto _ : state) benchmark::DoNotOptimize(vel::kservices::execTargetOf(pid));
}

BENCHMARK(BM_ProbeDynamicProgram);
BENCHMARK(BM_ProbeLoader);
BENCHMARK(BM_ExecTargetReadBack);

}  // namespace

BENCHMARK_MAIN();
