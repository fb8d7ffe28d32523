// Tokenizer and item readers over a poll body of about 10 MB of "site", "app"
// and "accessTime" items, with pugixml parsing the same bytes in the same run
// as the reference. Compare the tokenizer's bytes_per_second with pugixml's.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <string>

#include "client/rules/accessTimeReader.h"
#include "client/rules/protectionReader.h"
#include "foundation/xmlStream.h"

namespace {

// Built once on first use. Items rotate site, app, accessTime by i % 3 until the text reaches
// 10,000,000 bytes, so the body ends slightly past that plus the closing tag.
const std::string& pollBody() {
    static const std::string body = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<items>\n";
        // snprintf writes at most sizeof line bytes, including the terminator.
        char line[512];
        for (int i = 0; out.size() < 10'000'000; ++i) {
            switch (i % 3) {
            case 0:
                // scope alternates "exact"/"host" with i % 2, and the page number is i % 97. The
                // &amp; in the category makes every site item exercise entity decoding.
                std::snprintf(line, sizeof line,
                              "  <site SiteUrl=\"www.example-%d.org/games/page%d.html\" scope=\"%s\" "
                              "category=\"Games &amp; Fun\" AgeRating=\"12+\" ProtectionType=\"blocked\" "
                              "accessTime=\"\"/>\n",
                              i, i % 97, i % 2 ? "exact" : "host");
                break;
            case 1:
                // The access-time value is an @-separated string ending in $, with the item index
                // as its first field.
                std::snprintf(line, sizeof line,
                              "  <app exe=\"Program%d.EXE\" AgeRating=\"16+\" ProtectionType=\"accesstime\" "
                              "accessTime=\"%d@8@30@17@0@62@5@school$\"/>\n",
                              i, i);
                break;
            default:
                // Unlike the other two items, this one has text content between its start and end
                // tags.
                std::snprintf(line, sizeof line,
                              "  <accessTime id=\"%d\" startHour=\"8\" startMinute=\"30\" endHour=\"17\" "
                              "endMinute=\"0\" activeDays=\"62\" protectionToken=\"5\">Homework time %d</accessTime>\n",
                              i, i);
                break;
            }
            out += line;
        }
        out += "</items>\n";
        return out;
    }();
    return body;
}

void report(benchmark::State& state, std::size_t tokens) {
    // The bytes figure is the iteration count times the body size. Every benchmark here reports it
    // the same way, so the bytes_per_second values compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pollBody().size()));
    // kIsRate divides the total token count of all iterations by the elapsed time.
    state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// chunk 0: the whole body at once (memory source).
void BM_xmlStreamTokens(benchmark::State& state) {
    const std::string& body = pollBody();
    // Argument 0 means one chunk holding the whole body, and 1 feeds one byte per chunk. With
    // 4095, a 10,000,050-byte body takes 2443 chunks.
    std::size_t chunk = state.range(0) ? static_cast<std::size_t>(state.range(0)) : body.size();
    std::size_t tokens = 0;
    for (auto _ : state) {
        // A new stream each iteration restarts at the first byte. tokens keeps accumulating across
        // iterations, because report turns it into a rate.
        vel::xmlMemoryStream stream(body, chunk);
        while (stream.nextToken() != vel::xmlEndOfInput) ++tokens;
    }
    report(state, tokens);
}
BENCHMARK(BM_xmlStreamTokens)->Arg(0)->Arg(4095)->Arg(1)->Unit(benchmark::kMillisecond);

// What the portal connection does: tokens to the item starts, the readers for the items.
void BM_itemReaders(benchmark::State& state) {
    const std::string& body = pollBody();
    std::size_t items = 0;
    // The readers are built once and reused on every pass over the body.
    vel::protectionReader protection;
    vel::accessTimeReader accessTimes;
    for (auto _ : state) {
        vel::xmlMemoryStream stream(body, 4095);
        for (int code; (code = stream.nextToken()) != vel::xmlEndOfInput;) {
            // Only start tags can begin an item; every other token is skipped.
            if (code != vel::xmlStartTag) continue;
            std::string_view element = stream.tagName();
            // Unrecognised start tags, such as the root "items", fall through to continue and are
            // not counted.
            if (element == vel::kSiteElement) {
                vel::protectedEntry entry;
                protection.readSite(stream, entry);
                benchmark::DoNotOptimize(entry);
            } else if (element == vel::kApplicationElement) {
                vel::protectedEntry entry;
                protection.readApplication(stream, entry);
                benchmark::DoNotOptimize(entry);
            } else if (element == vel::kAccessTimeElement) {
                vel::accessTime record;
                accessTimes.readAccessTime(stream, record);
                benchmark::DoNotOptimize(record);
            } else {
                continue;
            }
            // Reached only after one of the three readers has consumed an item.
            ++items;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["items_per_second"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_itemReaders)->Unit(benchmark::kMillisecond);

// The reference: pugixml parsing the same bytes into its document, with
// entity decoding as our tokenizer does. Its node and attribute count stands
// in for a token count.
void BM_pugixmlParse(benchmark::State& state) {
    const std::string& body = pollBody();
    // Counted once, untimed: each child of items contributes 1 plus its attribute count. A site
    // item counts 7, an app item 5, and an accessTime item 8; text content is not counted.
    std::size_t nodesPerBody = 0;
    {
        pugi::xml_document document;
        document.load_buffer(body.data(), body.size());
        for (pugi::xml_node item : document.child("items").children())
            nodesPerBody += 1 + static_cast<std::size_t>(std::distance(item.attributes_begin(), item.attributes_end()));
    }
    for (auto _ : state) {
        pugi::xml_document document;
        pugi::xml_parse_result result = document.load_buffer(body.data(), body.size());
        // A parse failure ends the run with pugixml's description of the error.
        if (!result) state.SkipWithError(result.description());
        benchmark::DoNotOptimize(document);
    }
    // The per-body node count times the iteration count is the total that report turns into a
    // rate.
    report(state, nodesPerBody * state.iterations());
}
BENCHMARK(BM_pugixmlParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
