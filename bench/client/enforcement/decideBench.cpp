// Decide for a website name with a million rules loaded and ten access-time
// windows, for a name found in the user database, in the portal database,
// and nowhere.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "client/enforcement/decisionChain.h"
#include "platform/Clock.h"

namespace {

using namespace vel;

struct World {
    platform::ManualClock clock{platform::localInstant(2024, 5, 15, 10, 0, 0)};
    clientContext context{clock};

    World() {
        char name[64];
        for (int i = 0; i < 1'000'000; ++i) {
            std::snprintf(name, sizeof name, "site%07d.example.org", i);
            const wstr key = w(name);
            context.protectionDatabase().add(
                key, new protectedEntry(key, u"news", u"", kAge11Plus, (i % 3 ? kAllow : kBlock) | siteEntry));
        }
        for (int i = 0; i < 1000; ++i) {
            std::snprintf(name, sizeof name, "user%04d.example.org", i);
            const wstr key = w(name);
            context.userDatabase().add(key, new protectedEntry(key, u"", u"", 0, kAllow | siteEntry));
        }
        // Ten windows; the one that is open now has the largest identifier,
        // so that every check walks all ten.
        for (int i = 1; i <= 9; ++i) context.accessTimes().addAccessTime(i, 20, 0, 21, 0, 127, 5, u"evening");
        context.accessTimes().addAccessTime(10, 8, 0, 17, 0, 127, 8, u"school");
        context.settings().setNumber(kKeyCurrentMode, 0x41);
    }
};

World& world() {
    static World instance;
    return instance;
}

void decide(benchmark::State& state, const char16_t* name) {
    World& w = world();
    // The open window's token (8) refuses websites at the access gate, after
    // both lookups and the walk over all ten windows.
    for (auto _ : state) benchmark::DoNotOptimize(Decide(w.context, name, kRequestWebsite));
}

void BM_DecideUserDatabase(benchmark::State& state) { decide(state, u"user0500.example.org"); }
void BM_DecidePortalDatabase(benchmark::State& state) { decide(state, u"site0500000.example.org"); }
void BM_DecideNowhere(benchmark::State& state) { decide(state, u"unknown.example.net"); }

// Without access times the chain runs every gate for a found name.
void BM_DecidePortalAllGates(benchmark::State& state) {
    World& w = world();
    accessTimesDB& times = w.context.accessTimes();
    std::vector<accessTime> saved;
    times.forEach([&](const int32_t&, accessTime* const& r) { saved.push_back(*r); });
    times.clear();
    for (auto _ : state) benchmark::DoNotOptimize(Decide(w.context, u"site0500001.example.org", kRequestWebsite));
    for (const accessTime& r : saved) times.addAccessTime(r);
}

BENCHMARK(BM_DecideUserDatabase);
BENCHMARK(BM_DecidePortalDatabase);
BENCHMARK(BM_DecideNowhere);
BENCHMARK(BM_DecidePortalAllGates);

}  // namespace

BENCHMARK_MAIN();
