// Website checks over "velClientIE" against the client's dispatch and the
// decision chain with a million rules loaded, one caller and four, beside
// the same messages over a bare SOCK_SEQPACKET server with no framing layer
// and no decision, measured in the same run. Reports checks per second and
// the p50/p99 round trip (per caller thread, averaged over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/support/bareSeqPacketBaseline.h"
#include "client/enforcement/clientPipes.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"

using namespace vel;
using Clock = std::chrono::steady_clock;

namespace {

// One shared client with a million portal rules: every index divisible by 3 is a block rule, all
// others allow rules. The mode is then set to protection on with unlisted sites allowed. The pipes
// start only after all of this, so no check sees a half-filled database.
struct Client {
    clientContext context;
    activityList activities;
    clientPipes pipes{context, &activities};

    Client() {
        bench::useTempRuntime();
        char name[64];
        for (int i = 0; i < 1'000'000; ++i) {
            // %07d pads the index, so 500002 becomes "site0500002.example.org".
            std::snprintf(name, sizeof name, "site%07d.example.org", i);
            const wstr key = w(name);
            context.protectionDatabase().add(
                key, new protectedEntry(key, u"news", u"", kAge11Plus, (i % 3 ? kAllow : kBlock) | siteEntry));
        }
        context.settings().setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
        pipes.Start();
    }
};

// A function-local static is built once, on its first call, even when four threads arrive
// together. The million-rule load is therefore paid once, before any timed loop.
Client& client() {
    static Client instance;
    return instance;
}

void report(benchmark::State& state, std::vector<double>& latencies) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    // The index is the quantile times the count, capped at the last element. With 1000 samples,
    // p50 reads element 500 and p99 reads element 990.
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    // Each thread's count is summed and divided by the run's elapsed time, which gives checks per
    // second over all callers.
    state.counters["checks_per_s"] = benchmark::Counter(double(latencies.size()), benchmark::Counter::kIsRate);
}

// Each iteration connects, sends, reads and closes, so a round trip includes setting up the
// connection. 500002 % 3 is 1, so that rule is an allow rule, and with unlisted sites allowed the
// expected reply is kAllowed.
void BM_ClientWebsiteCheck(benchmark::State& state) {
    client();
    const standardRequest request{msg::kWebsiteCheck,  u"", u"", u"www.site0500002.example.org",
                                  u"/usr/bin/browser", 4242};
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        pipeConnection conn;
        if (conn.connect(msg::kPipeClientIE) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        writeStandardRequest(conn.file(), request);
        const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
        conn.close();
        // The time is recorded before the reply is checked, so a failing iteration still adds its
        // latency.
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply != msg::kAllowed) {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    report(state, latencies);
}
BENCHMARK(BM_ClientWebsiteCheck)->UseRealTime()->Threads(1)->Threads(4)->MinTime(2.0);

const bench::BareServer& bareServer() {
    // Built with the same host name as the client check, so both benchmarks carry the same request
    // text.
    static const bench::BareServer instance(u"www.site0500002.example.org");
    return instance;
}

void BM_BareSeqPacketBaseline(benchmark::State& state) {
    const bench::BareServer& server = bareServer();
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = Clock::now();
        server.exchange();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, latencies);
}
BENCHMARK(BM_BareSeqPacketBaseline)->UseRealTime()->Threads(1)->Threads(4)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
