// Page loads of a small local page in Chromium with the helper and, in the
// same run, in the same Chromium without it. With the helper: a host the
// client is asked about at every load (answered allowed, which is never
// cached) and a host it permitted once (kept in the tab's allow list). The
// client here is a stand-in on "velClientIE" that answers at once, so the
// figures are the helper's own cost. Each benchmark reports p50 and p99 of
// the load time (navigation sent to the load event) in milliseconds.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "browserhelper/chromiumBrowser.h"
#include "browserhelper/pipeClientChannel.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/NamedMutex.h"

namespace vel::bho {
namespace {

using namespace std::chrono_literals;

class answeringClient : public slPipeServer {
public:
    ~answeringClient() override { stop(); }

protected:
    void handleRequest() override {
        standardRequest request;
        if (readMessageId(stream().file(), request.messageId) && readRequestFields(stream().file(), request))
            writeReply(stream().file(), request.c == u"cached.test" ? msg::kPermitted : msg::kAllowed);
        requestDone();
    }
};

struct browserUnderTest {
    std::unique_ptr<chromiumBrowser> browser;
    std::string session;
    std::mutex lock;
    std::condition_variable loaded;
    int loads = 0;

    browserUnderTest(bool filtering, int port, clientChannel* client, const std::string& profile,
                     bool cardCheck = true) {
        chromiumOptions options;
        options.headless = true;
        options.noSandbox = ::geteuid() == 0;
        options.filtering = filtering;
        options.cardCheck = cardCheck;
        options.userDataDir = profile;
        if (std::getenv("VEL_BENCH_LOG"))
            options.log = [](const std::string& line) { std::fprintf(stderr, "velBHO: %s\n", line.c_str()); };
        options.arguments = {"--host-resolver-rules=MAP * 127.0.0.1:" + std::to_string(port), "--disable-gpu"};
        browser = std::make_unique<chromiumBrowser>(options, bhoConfig{}, u"");
        browser->setForeignEventHandlerForTest([this](devToolsMessage& m) {
            if (m.method == "Page.loadEventFired" && m.sessionId == session) {
                std::lock_guard<std::mutex> guard(lock);
                ++loads;
                loaded.notify_all();
            }
        });
        if (!browser->start(client)) return;
        auto* c = browser->connectionForTest();
        auto created = c->call("Target.createTarget", {{"url", "about:blank"}});
        auto attached = c->call("Target.attachToTarget", {{"targetId", (*created)["targetId"]}, {"flatten", true}});
        session = (*attached)["sessionId"].get<std::string>();
        c->call("Page.enable", json::object(), session);
        load("http://warmup.test/");
    }
    // One load; its time in milliseconds, or -1.
    double load(const std::string& url) {
        int before;
        {
            std::lock_guard<std::mutex> guard(lock);
            before = loads;
        }
        const auto t0 = std::chrono::steady_clock::now();
        browser->connectionForTest()->send("Page.navigate", {{"url", url}}, session);
        std::unique_lock<std::mutex> guard(lock);
        if (!loaded.wait_for(guard, 10s, [&] { return loads > before; })) return -1;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
};

struct environment {
    httplib::Server server;
    std::thread serverThread;
    int port = 0;
    std::unique_ptr<answeringClient> client;
    std::unique_ptr<pipeClientChannel> channel;
    std::unique_ptr<browserUnderTest> plain;
    std::unique_ptr<browserUnderTest> helped;
    std::unique_ptr<browserUnderTest> helpedNoCard;
    std::optional<platform::NamedMutex> clientLock;

    environment() {
        std::string templ = (std::filesystem::temp_directory_path() / "velbhobench-XXXXXX").string();
        const std::string dir = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("VEL_ETC_DIR", (dir + "/etc").c_str(), 1);
        ::setenv("VEL_COMMON_APPDATA", (dir + "/appdata").c_str(), 1);
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        server.Get(".*", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Cache-Control", "no-store");
            response.set_content("<html><head><title>small</title></head><body><p>A small page.</p></body></html>",
                                 "text/html");
        });
        port = server.bind_to_any_port("127.0.0.1");
        serverThread = std::thread([this] { server.listen_after_bind(); });
        auto lock = platform::NamedMutex::create(msg::kClientMutexName);
        if (lock) clientLock.emplace(lock.release());
        client = std::make_unique<answeringClient>();
        pipeSecurity security;
        client->start(&security, msg::kPipeClientIE, msg::kClientEventSuffix);
        channel = std::make_unique<pipeClientChannel>(u"/usr/lib/chromium/chromium", 1);
        plain = std::make_unique<browserUnderTest>(false, port, nullptr, dir + "/plain");
        helped = std::make_unique<browserUnderTest>(true, port, channel.get(), dir + "/helped");
        helpedNoCard = std::make_unique<browserUnderTest>(true, port, channel.get(), dir + "/nocard", false);
        // The permitted host joins the helper tab's allow list here.
        helped->load("http://cached.test/");
        helpedNoCard->load("http://cached.test/");
    }
    ~environment() {
        plain.reset();
        helped.reset();
        helpedNoCard.reset();
        client.reset();
        server.stop();
        serverThread.join();
    }
};

environment& env() {
    static environment e;
    return e;
}

void report(benchmark::State& state, std::vector<double>& times) {
    if (times.empty()) return;
    std::sort(times.begin(), times.end());
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

void run(benchmark::State& state, browserUnderTest& browser, const std::string& host) {
    if (!std::filesystem::exists(kChromiumProgram) || browser.session.empty()) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    std::vector<double> times;
    int n = 0;
    for (auto _ : state) {
        const double ms = browser.load("http://" + host + "/page" + std::to_string(n++));
        if (ms < 0) {
            state.SkipWithError("a load did not finish");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        times.push_back(ms);
    }
    report(state, times);
}

void BM_PageLoadWithoutHelper(benchmark::State& state) { run(state, *env().plain, "anew.test"); }
void BM_PageLoadHelperHostAskedAnew(benchmark::State& state) { run(state, *env().helped, "anew.test"); }
void BM_PageLoadHelperHostCached(benchmark::State& state) { run(state, *env().helped, "cached.test"); }
// The same cached loads with the card check left out: the card check's own
// cost on navigations from pages whose fields hold no digits (these pages
// have none) is the difference to the one above.
void BM_PageLoadHelperHostCachedNoCardCheck(benchmark::State& state) { run(state, *env().helpedNoCard, "cached.test"); }

// Cached loads with and without the card check, alternated one by one so
// that drift in the machine's load falls on both alike: p50 of each and the
// median of the paired differences (on minus off).
void BM_PageLoadCardCheckPaired(benchmark::State& state) {
    auto& on = *env().helped;
    auto& off = *env().helpedNoCard;
    if (!std::filesystem::exists(kChromiumProgram) || on.session.empty() || off.session.empty()) {
        state.SkipWithError("Chromium did not start");
        return;
    }
    std::vector<double> withCheck, withoutCheck, differences;
    int n = 0;
    for (auto _ : state) {
        const std::string page = "http://cached.test/paired" + std::to_string(n++);
        const bool onFirst = n % 2 == 0;
        const double first = (onFirst ? on : off).load(page);
        const double second = (onFirst ? off : on).load(page);
        if (first < 0 || second < 0) {
            state.SkipWithError("a load did not finish");
            return;
        }
        const double a = onFirst ? first : second, b = onFirst ? second : first;
        state.SetIterationTime((a + b) / 1000.0);
        withCheck.push_back(a);
        withoutCheck.push_back(b);
        differences.push_back(a - b);
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["on_p50_ms"] = median(withCheck);
    state.counters["off_p50_ms"] = median(withoutCheck);
    state.counters["diff_p50_ms"] = median(differences);
}

BENCHMARK(BM_PageLoadWithoutHelper)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadHelperHostAskedAnew)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadHelperHostCached)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadHelperHostCachedNoCardCheck)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLoadCardCheckPaired)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vel::bho

BENCHMARK_MAIN();
