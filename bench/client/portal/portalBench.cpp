// Items applied per second from a poll body of 100,000 "site" items served by
// a velPortal process over loopback, and the client's peak memory meanwhile.
//
// The peak is the process's resident high-water mark, reset right before the
// poll (clear_refs), minus the resident size at that moment: what the poll
// itself added. Reading alone must stay flat whatever the body size; applying
// also grows the user protection database by its 100,000 entries (after the
// first run the allocator reuses the memory of the previous context's
// database, so the growth shows in the first run only).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "client/portal/portalBatch.h"
#include "client/rules/clientContext.h"
#include "foundation/slEncryptedFileObject.h"
#include "tests/support/TempDir.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

constexpr int kItems = 100000;

std::string siteBody() {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<items>\n";
    for (int i = 0; i < kItems; ++i)
        body += "  <site SiteUrl=\"site" + std::to_string(i) +
                ".example\" ProtectionType=\"blocked\" category=\"games\" AgeRating=\"12+\"/>\n";
    return body + "</items>\n";
}

long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct fixture {
    test::ScopedRuntime runtime;
    std::string body = siteBody();
    std::unique_ptr<test::portalProcess> portal;

    fixture() {
        // Served to every poll, since the benchmark never acknowledges.
        const std::string file = runtime.dir() / "body.xml";
        test::writeFileBytes(file, body);
        portal = std::make_unique<test::portalProcess>(std::vector<test::scriptedPoll>{},
                                                       std::vector<std::string>{"--default-body", file});
    }
};

fixture& shared() {
    static fixture f;
    return f;
}

void pollItems(benchmark::State& state, bool apply) {
    fixture& f = shared();
    clientContext context;
    context.loadStores(dataFolder());
    context.settings().setString(kKeyPcId, u"42");
    portalIntervals intervals;
    long items = 0;
    long peakGrowthKb = 0;
    for (auto _ : state) {
        portalBatch batch(context, intervals, f.portal->config());
        batch.clearFlags();
        const long before = statusKb("VmRSS:");
        resetPeak();
        long sites = 0;
        while (batch.readNextItem()) {
            if (batch.connection().item().kind != itemKind::site) continue;
            if (apply) batch.applyItem();
            ++sites;
        }
        peakGrowthKb = std::max(peakGrowthKb, statusKb("VmHWM:") - before);
        if (sites != kItems) state.SkipWithError("not every item arrived");
        items += sites;
    }
    state.SetItemsProcessed(items);
    state.counters["body_MB"] = static_cast<double>(f.body.size()) / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(peakGrowthKb) / 1024.0;
    state.counters["rss_MB"] = static_cast<double>(statusKb("VmRSS:")) / 1024.0;
    state.counters["user_rules"] = static_cast<double>(context.userDatabase().size());
}

void BM_readSiteItems(benchmark::State& state) { pollItems(state, false); }
void BM_applySiteItems(benchmark::State& state) { pollItems(state, true); }

BENCHMARK(BM_readSiteItems)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_applySiteItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vel

BENCHMARK_MAIN();
