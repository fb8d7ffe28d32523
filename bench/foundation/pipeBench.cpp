// One standard website request and its one-string reply, connect to close,
// through the framing layer and the pipe server, against the same sequence of
// messages over a bare SOCK_SEQPACKET socket with no framing layer.
#include <benchmark/benchmark.h>

#include "bench/support/bareSeqPacketBaseline.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"

using namespace vel;

namespace {

class AllowServer : public slPipeServer {
public:
    ~AllowServer() override { stop(); }

protected:
    void handleRequest() override {
        standardRequest request;
        auto& in = stream().file();
        if (readMessageId(in, request.messageId) && readRequestFields(in, request)) writeReply(in, msg::kAllowed);
        requestDone();
    }
};

void BM_FramedWebsiteCheck(benchmark::State& state) {
    bench::useTempRuntime();
    AllowServer server;
    server.start(nullptr, u"benchPipe", msg::kClientEventSuffix);
    const standardRequest request{msg::kWebsiteCheck, u"", u"", u"www.example.org", u"/usr/bin/browser", 4242};
    {
        // The listener opens the socket on its own thread; wait for it outside the timing.
        pipeConnection warmUp;
        pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(1));
        warmUp.connect(u"benchPipe");
    }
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
BENCHMARK(BM_FramedWebsiteCheck)->UseRealTime();

void BM_BareSeqPacketBaseline(benchmark::State& state) {
    static const bench::BareServer server(u"www.example.org");
    for (auto _ : state) server.exchange();
}
BENCHMARK(BM_BareSeqPacketBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
