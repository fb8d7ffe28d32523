// A portal database of 1,000,000 website rules: load time against decrypting
// the same file alone, find() against std::unordered_map lookups of the same
// keys, and heap bytes per entry.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/rules/protectionDB.h"
#include "foundation/slEncryptedFileObject.h"

namespace vel {
namespace {

// The number of distinct host names the fixture generates and writes as rules;
// BM_LoadProtectionFile reports an error when a load yields any other count.
constexpr size_t kRules = 1000000;

// Host names shaped like those of public blocklists: tracker and ad
// subdomains, made-up words with digits and hyphens, common and country TLDs.
class hostNames {
public:
    // A given seed always produces the same sequence of names, so the million rules (seed 42) and
    // the absent keys (seed 4242) are the same on every run.
    explicit hostNames(uint32_t seed) : rng_(seed) {}
    std::string next() {
        // The empty prefix appears three times, so 3 names in 20 have no subdomain; "com" is
        // likewise weighted 3 in 20 among the TLDs.
        static const char* prefixes[] = {"",       "",       "",          "ads.",       "ad.",      "cdn.",  "track.",
                                         "stats.", "pixel.", "static.",   "img.",       "m.",       "api.",  "metrics.",
                                         "click.", "srv1.",  "tracking.", "analytics.", "banners.", "media."};
        static const char* tlds[] = {"com",   "com", "com", "net", "org", "info",   "ru",   "de", "xyz", "io",
                                     "co.uk", "biz", "top", "fr",  "nl",  "online", "site", "cn", "br",  "pl"};
        // Name shape: prefix, a word, then "-" and a second word 1 time in 4, then a number 0 to
        // 999 1 time in 5, then "." and a TLD. For example, "cdn." + "pro" + "xy" + "." + "io"
        // gives "cdn.proxy.io".
        std::string host = prefixes[rng_() % std::size(prefixes)];
        host += word();
        if (rng_() % 4 == 0) host += "-" + word();
        if (rng_() % 5 == 0) host += std::to_string(rng_() % 1000);
        host += '.';
        host += tlds[rng_() % std::size(tlds)];
        return host;
    }

private:
    std::string word() {
        static const char* syllables[] = {"ad", "tra", "ck",  "ser", "ve", "me",  "dia", "clo", "ud", "net",
                                          "fa", "st",  "pro", "xy",  "lo", "ga",  "mi",  "zo",  "ri", "on",
                                          "ka", "ban", "ner", "pix", "el", "sta", "tic", "go",  "to", "ly"};
        std::string w;
        // rng_() % 3 is 0, 1 or 2, so each word has 2 to 4 syllables.
        const int n = 2 + static_cast<int>(rng_() % 3);
        for (int i = 0; i < n; ++i) w += syllables[rng_() % std::size(syllables)];
        return w;
    }
    std::mt19937 rng_;
};

// Everything here is built once. present holds 4096 keys taken from the loaded rules, and a key
// can repeat. absent holds 4096 names that none of the rules use. hash maps the same keys to the
// entry pointers the loaded database hands out.
struct fixture {
    std::string folder;
    std::vector<wstr> present;
    std::vector<wstr> absent;
    std::unique_ptr<protectionDB> db;
    std::unordered_map<wstr, protectedEntry*> hash;
    double bytesPerEntry = 0;
    double averageNameLength = 0;

    fixture() {
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of temp. The
        // variable is set before dataFolder() is read, so the rule file lands under the new
        // directory.
        std::string temp = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
        const std::string root = ::mkdtemp(temp.data());
        ::setenv("VEL_COMMON_APPDATA", root.c_str(), 1);
        folder = dataFolder();

        hostNames names(42);
        std::unordered_set<std::string> seen;
        std::vector<std::string> hosts;
        // seen drops duplicate names, so exactly kRules distinct hosts come out. seen is kept
        // afterwards so the absent keys can be checked against it.
        while (hosts.size() < kRules) {
            std::string h = names.next();
            if (seen.insert(h).second) hosts.push_back(std::move(h));
        }
        // Categories cycle with i % 6, so every sixth rule has an empty category.
        static const char16_t* categories[] = {u"ads", u"tracking", u"malware", u"adult", u"gambling", u""};
        size_t total = 0;
        {
            // The writing database lives only in this block and is gone before the heap baseline
            // is read, so its memory does not count toward bytesPerEntry.
            protectionDB source;
            source.load(folder, kPortalProtectionFile);
            for (size_t i = 0; i < hosts.size(); ++i) {
                const wstr name = widen(hosts[i]);
                total += name.size();
                // The flag value is kAge3Plus shifted by i % 10 places; rule 12, for example, gets
                // kAge3Plus << 2.
                source.add(name,
                           new protectedEntry(name, categories[i % 6], u"", kAge3Plus << (i % 10), kBlock | siteEntry));
            }
            source.save();
        }
        averageNameLength = double(total) / kRules;

        // uordblks is the number of heap bytes in use. The growth across construction and load,
        // divided by the loaded size, gives bytes per entry. For example, 96,000,000 bytes over
        // 1,000,000 entries is 96.
        const size_t before = mallinfo2().uordblks;
        db = std::make_unique<protectionDB>();
        db->load(folder, kPortalProtectionFile);
        malloc_trim(0);
        bytesPerEntry = double(mallinfo2().uordblks - before) / double(db->size());

        // A separate seed makes the sample of hit keys fixed, independent of the generation order.
        std::mt19937 rng(7);
        for (int i = 0; i < 4096; ++i) present.push_back(widen(hosts[rng() % hosts.size()]));
        hostNames other(4242);
        // Names found in seen are skipped, so every absent key misses both the database and hash.
        while (absent.size() < 4096) {
            std::string h = other.next();
            if (!seen.count(h)) absent.push_back(widen(h));
        }
        // hash is filled from the loaded database, so both structures hold exactly the same keys
        // and pointers.
        db->forEach([&](const wstr& k, protectedEntry* const& e) { hash.emplace(k, e); });
    }
    // Removes the directory two levels above the data folder, and everything under it; ec absorbs
    // any failure.
    ~fixture() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(folder).parent_path().parent_path(), ec);
    }
};

// The function-local static is built on the first benchmark's call, before its timed loop, and is
// shared by all the benchmarks that follow.
fixture& data() {
    static fixture f;
    return f;
}

// Reads the rule file in pieces of kLoadPieceUnits and concatenates them. This is the decryption
// cost without any parsing or insertion, to set against BM_LoadProtectionFile.
void BM_DecryptFileAlone(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        slEncryptedFileObject file;
        file.open(f.folder + kPortalProtectionFile, slEncryptedFileObject::Disposition::openExisting);
        wstr text, piece;
        while (file.readString(piece, kLoadPieceUnits)) text += piece;
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_DecryptFileAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadProtectionFile(benchmark::State& state) {
    auto& f = data();
    for (auto _ : state) {
        auto db = std::make_unique<protectionDB>();
        db->load(f.folder, kPortalProtectionFile);
        // The size check and destruction run with the clock paused, so only construction and load
        // are timed.
        state.PauseTiming();
        if (db->size() != kRules) state.SkipWithError("load lost entries");
        db.reset();
        state.ResumeTiming();
    }
    state.counters["bytesPerEntry"] = f.bytesPerEntry;
    state.counters["avgNameLength"] = f.averageNameLength;
}
BENCHMARK(BM_LoadProtectionFile)->Unit(benchmark::kMillisecond)->Iterations(3);

template <bool Present>
void BM_FindProtectionDB(benchmark::State& state) {
    auto& f = data();
    const auto& keys = Present ? f.present : f.absent;
    size_t i = 0;
    for (auto _ : state) {
        // i++ & 4095 cycles through the 4096 keys; for example, i = 4096 maps back to key 0.
        auto found = f.db->find(keys[i++ & 4095]);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindProtectionDB<true>)->Name("BM_Find/protectionDB/present");
BENCHMARK(BM_FindProtectionDB<false>)->Name("BM_Find/protectionDB/absent");

template <bool Present>
void BM_FindUnorderedMap(benchmark::State& state) {
    auto& f = data();
    const auto& keys = Present ? f.present : f.absent;
    size_t i = 0;
    for (auto _ : state) {
        // Uses the same key sequence as BM_FindProtectionDB, so the per-lookup times compare
        // directly.
        auto it = f.hash.find(keys[i++ & 4095]);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_FindUnorderedMap<true>)->Name("BM_Find/unordered_map/present");
BENCHMARK(BM_FindUnorderedMap<false>)->Name("BM_Find/unordered_map/absent");

}  // namespace
}  // namespace vel

BENCHMARK_MAIN();
