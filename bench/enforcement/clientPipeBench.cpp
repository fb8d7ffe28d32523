// Website checks over "velClientIE" against the client's dispatch and the
// decision chain with a million rules loaded, one caller and four, beside
// the same messages over a bare SOCK_SEQPACKET server with no framing layer
// and no decision, measured in the same run. Reports checks per second and
// the p50/p99 round trip (per caller thread, averaged over the threads).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/enforcement/clientPipes.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"

using namespace vel;
using Clock = std::chrono::steady_clock;

namespace {

// The static initialiser runs once per process. Client and BareServer both call this, so they
// share one temporary directory, and all three variables are set before either of them reads them.
void useTempRuntime() {
    static std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
        std::string made = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", made.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
        ::setenv("VEL_ETC_DIR", made.c_str(), 1);
        return made;
    }();
}

// Members are built in declaration order, so context and activities exist before pipes is
// constructed with them.
struct Client {
    clientContext context;
    activityList activities;
    clientPipes pipes{context, &activities};

    Client() {
        useTempRuntime();
        char name[64];
        // The rules are named site0000000.example.org through site0999999.example.org. i % 3 != 0
        // allows and the rest block; for example, 500002 % 3 == 1 gives an allow rule.
        for (int i = 0; i < 1'000'000; ++i) {
            std::snprintf(name, sizeof name, "site%07d.example.org", i);
            const wstr key = w(name);
            context.protectionDatabase().add(
                key, new protectedEntry(key, u"news", u"", kAge11Plus, (i % 3 ? kAllow : kBlock) | siteEntry));
        }
        // The mode is set before Start, so the pipes serve requests under it from the first
        // connection on.
        context.settings().setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
        pipes.Start();
    }
};

// Static initialisation in a function is thread-safe, so four threads arriving together still
// build one Client.
Client& client() {
    static Client instance;
    return instance;
}

// Each thread sorts its own samples. at(q) takes index min(size-1, q × size); with 1000 samples,
// p50 is index 500 and p99 is index 990. kAvgThreads averages those values over the threads.
void report(benchmark::State& state, std::vector<double>& latencies) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))]; };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
    state.counters["checks_per_s"] = benchmark::Counter(double(latencies.size()), benchmark::Counter::kIsRate);
}

void BM_ClientWebsiteCheck(benchmark::State& state) {
    // Forces the million-rule setup before the timed loop starts.
    client();
    const standardRequest request{msg::kWebsiteCheck, u"", u"", u"www.site0500002.example.org", u"/usr/bin/browser",
                                  4242};
    std::vector<double> latencies;
    // Reserves 65536 slots so push_back seldom reallocates inside the timed loop.
    latencies.reserve(1 << 16);
    for (auto _ : state) {
        // Each sample covers a whole exchange on a fresh connection: connect, request, reply and
        // close.
        const auto start = Clock::now();
        pipeConnection conn;
        if (conn.connect(msg::kPipeClientIE) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        writeStandardRequest(conn.file(), request);
        const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
        conn.close();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The sample is recorded before the reply is checked, so a failing exchange still appears
        // in the reported figures.
        if (reply != msg::kAllowed) {
            state.SkipWithError("unexpected reply");
            break;
        }
    }
    report(state, latencies);
}
// UseRealTime measures wall time; each thread count is a separate run, with a separate latencies
// vector per thread.
BENCHMARK(BM_ClientWebsiteCheck)->UseRealTime()->Threads(1)->Threads(4)->MinTime(2.0);

// The messages of one exchange as the framing layer would send them.
struct RawMessages {
    std::vector<std::vector<char>> request;
    std::vector<std::vector<char>> reply;
    RawMessages() {
        // Each field is a 4-byte count n = length + 1 in host byte order, then 2 × n bytes of
        // UTF-16 ending in a zero unit. The empty string, for example, gives n = 1 and two zero
        // bytes.
        auto field = [](std::vector<std::vector<char>>& out, std::u16string_view text) {
            uint32_t n = static_cast<uint32_t>(text.size() + 1);
            std::vector<char> count(4), body(2 * n, 0);
            std::memcpy(count.data(), &n, 4);
            std::memcpy(body.data(), text.data(), 2 * text.size());
            out.push_back(count);
            out.push_back(body);
        };
        field(request, msg::kWebsiteCheck);
        field(request, u"");
        field(request, u"");
        field(request, u"www.site0500002.example.org");
        field(request, u"/usr/bin/browser");
        // After the five string fields, the request ends with one four-byte message whose bytes
        // are all 1.
        request.push_back(std::vector<char>(4, 1));
        field(reply, msg::kAllowed);
    }
};

// One accept loop serving one connection at a time, as a pipe server does.
struct BareServer {
    RawMessages messages;
    // Kept as a member so that clients connect to the exact address the listener was bound to.
    sockaddr_un addr{};
    int listener = -1;
    std::thread thread;

    BareServer() {
        useTempRuntime();
        // The socket file is unlinked first, because bind fails on a path that already exists.
        const std::string path = platform::runtimeDir() + "/baseline.sock";
        ::unlink(path.c_str());
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 128);
        // With SOCK_SEQPACKET, each recv takes one whole message. The server reads one per request
        // message, replies only if every size matched, and then closes.
        thread = std::thread([this] {
            char buffer[4096];
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0) return;
                bool ok = true;
                for (const auto& m : messages.request)
                    ok = ok && ::recv(fd, buffer, m.size(), 0) == ssize_t(m.size());
                if (ok)
                    for (const auto& m : messages.reply) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        });
        thread.detach();  // lives for the whole benchmark program
    }
};

BareServer& bareServer() {
    static BareServer instance;
    return instance;
}

// The first thread to arrive builds the server; later threads reuse it.
void BM_BareSeqPacketBaseline(benchmark::State& state) {
    BareServer& server = bareServer();
    std::vector<double> latencies;
    latencies.reserve(1 << 16);
    char buffer[4096];
    for (auto _ : state) {
        const auto start = Clock::now();
        // Opens a fresh socket every iteration, as BM_ClientWebsiteCheck does, so connection setup
        // is in both figures.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server.addr), sizeof server.addr);
        for (const auto& m : server.messages.request) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        // One recv per reply message, each sized to that message.
        for (const auto& m : server.messages.reply) benchmark::DoNotOptimize(::recv(fd, buffer, m.size(), 0));
        ::close(fd);
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, latencies);
}
BENCHMARK(BM_BareSeqPacketBaseline)->UseRealTime()->Threads(1)->Threads(4)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
