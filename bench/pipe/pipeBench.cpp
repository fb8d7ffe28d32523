// One standard website request and its one-string reply, connect to close,
// through the framing layer and the pipe server, against the same sequence of
// messages over a bare SOCK_SEQPACKET socket with no framing layer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"

using namespace vel;

namespace {

class AllowServer : public slPipeServer {
public:
    // Stopping in this destructor runs while calls to handleRequest still reach this override;
    // once the base destructor runs, they no longer would.
    ~AllowServer() override { stop(); }

protected:
    void handleRequest() override {
        standardRequest request;
        auto& in = stream().file();
        // The fields are read only after the message id is read, and the allowed reply goes out
        // only when both reads succeed.
        if (readMessageId(in, request.messageId) && readRequestFields(in, request)) writeReply(in, msg::kAllowed);
        // Called on every path, whether or not a reply was written.
        requestDone();
    }
};

void useTempRuntime() {
    // A function-local static, so the folder is made and VEL_RUNTIME_DIR set only once per
    // process, however many benchmarks call this.
    static std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
        std::string made = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", made.c_str(), 1);
        return made;
    }();
}

void BM_FramedWebsiteCheck(benchmark::State& state) {
    useTempRuntime();
    AllowServer server;
    server.start(nullptr, u"benchPipe", msg::kClientEventSuffix);
    const standardRequest request{msg::kWebsiteCheck, u"", u"", u"www.example.org", u"/usr/bin/browser", 4242};
    {
        // The listener opens the socket on its own thread; wait for it outside the timing.
        pipeConnection warmUp;
        pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(1));
        warmUp.connect(u"benchPipe");
    }
    // Every iteration opens a fresh connection, so the timing covers connect, request, reply and
    // close.
    for (auto _ : state) {
        pipeConnection conn;
        if (conn.connect(u"benchPipe") != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        writeStandardRequest(conn.file(), request);
        benchmark::DoNotOptimize(readReply(conn.file(), msg::kPeerReplyCapacity));
        conn.close();
    }
}
// Real time is used because the server's share of the work runs on its own thread and would be
// missing from this thread's CPU time.
BENCHMARK(BM_FramedWebsiteCheck)->UseRealTime();

// The same messages as the framed exchange: six count/text pairs less one
// raw integer, then the reply's count and text.
struct RawMessages {
    std::vector<std::vector<char>> request;
    std::vector<std::vector<char>> reply;
    RawMessages() {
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
        field(request, u"www.example.org");
        field(request, u"/usr/bin/browser");
        // The raw integer is four bytes, each set to 1; the server loop below checks only message
        // lengths, not contents.
        request.push_back(std::vector<char>(4, 1));
        field(reply, msg::kAllowed);
    }
};

void BM_BareSeqPacketBaseline(benchmark::State& state) {
    useTempRuntime();
    static const RawMessages messages;
    const std::string path = platform::runtimeDir() + "/baseline.sock";
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 128);
    std::thread server([&] {
        char buffer[4096];
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            // The shutdown after the timed loop makes accept fail, which ends this thread so the
            // join can return.
            if (fd < 0) return;
            bool ok = true;
            // On a SOCK_SEQPACKET socket each recv takes one whole message, so each must return
            // exactly the expected size; after the first mismatch the remaining recvs are skipped.
            for (const auto& m : messages.request) ok = ok && ::recv(fd, buffer, m.size(), 0) == ssize_t(m.size());
            if (!ok) {
                ::close(fd);
                if (::recv(fd, buffer, 1, MSG_DONTWAIT) < 0) continue;
            }
            for (const auto& m : messages.reply) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    char buffer[4096];
    for (auto _ : state) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Eleven sends, one per message: five count/text pairs and the raw integer.
        for (const auto& m : messages.request) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        for (const auto& m : messages.reply) benchmark::DoNotOptimize(::recv(fd, buffer, m.size(), 0));
        ::close(fd);
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    server.join();
}
BENCHMARK(BM_BareSeqPacketBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
