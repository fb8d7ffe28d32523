/*
 * Runs slPipeServer and pipeConnection end to end over Unix sequenced-packet sockets under a
 * per-test runtime directory. ScriptedServer derives from slPipeServer and picks its answer from
 * the request's C field. It records each C value and the peak number of handlers running at once,
 * so tests can check that requests are served one at a time. The fixture shortens the connect
 * retry pause, and ask() sends one website check and returns the reply. Other tests build edge
 * cases by hand: a separate pipePeer process, a listener whose accept queue is full, exhausted
 * descriptors and a stale socket file. When run as root, they also cover callers and listeners
 * under another account.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/SharedLibrary.h"
#include "tests/support/TempDir.h"

using namespace vel;
using namespace std::chrono_literals;

namespace {

// Answers by the C field: "block", "redirect", "silent" (no reply), "park"
// (keeps the request open until released), "slow" (takes 100 ms); anything
// else is allowed.
class ScriptedServer : public slPipeServer {
public:
    // Calls stop() in the derived destructor, so it runs while this class's members still exist;
    // the base destructor runs only after they are gone.
    ~ScriptedServer() override { stop(); }

    // Returns a copy taken under the lock, so a test may read it while handlers are still
    // appending.
    std::vector<wstr> served() {
        std::lock_guard lock(m);
        return order;
    }
    int maxConcurrent() const { return peak; }
    // A parked request returned without requestDone; calling it here finishes that request and
    // lets the next caller be served.
    void releaseParked() { requestDone(); }

protected:
    void handleRequest() override {
        // inside counts handlers in progress and peak keeps the highest value seen; a peak above 1
        // means two requests overlapped.
        const int now = ++inside;
        peak = std::max(peak.load(), now);
        standardRequest request;
        auto& in = stream().file();
        // Fields are read only after a valid message id. Either failure records "<unreadable>" and
        // sends no reply, but requestDone below still runs.
        const bool ok = readMessageId(in, request.messageId) && readRequestFields(in, request);
        {
            std::lock_guard lock(m);
            order.push_back(ok ? request.c : u"<unreadable>");
        }
        // The 100 ms sleep happens while inside still counts this handler, so an overlapping
        // request would raise peak to 2.
        if (ok && request.c == u"slow") std::this_thread::sleep_for(100ms);
        --inside;
        // Leaves without a reply and without requestDone, holding the pipe until releaseParked.
        if (ok && request.c == u"park") return;  // answered later by releaseParked
        if (ok && request.c == u"redirect") {
            writeRedirectReply(in, u"kids.example");
        } else if (ok && request.c == u"block") {
            writeReply(in, msg::kBlocked);
        } else if (ok && request.c != u"silent") {
            writeReply(in, msg::kAllowed);
        }
        // Every path except park ends here, including unreadable and silent requests, so the
        // caller's read ends with empty text when no reply was written.
        requestDone();
    }

private:
    // Guards order only; inside and peak are atomics read without it.
    std::mutex m;
    std::vector<wstr> order;
    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
};

class PipeServerTest : public ::testing::Test {
protected:
    // A 10 ms pause keeps the client-before-server tests short; TearDown sets it to 500 ms
    // afterwards.
    void SetUp() override { pipeConnection::setConnectRetryPauseForTest(10ms); }
    void TearDown() override { pipeConnection::setConnectRetryPauseForTest(500ms); }

    // Sends one website check for `host` and returns the reply.
    static wstr ask(const wstr& host, pipeConnection* keep = nullptr) {
        pipeConnection local;
        // keep lets a caller reuse a connection it owns; otherwise a local one is closed when ask
        // returns.
        pipeConnection& conn = keep ? *keep : local;
        // connect returns 0 on success; a marker text in place of the reply makes the failing step
        // visible in the test output.
        if (conn.connect(u"testPipe") != 0) return u"<no connect>";
        standardRequest request{msg::kWebsiteCheck, u"", u"", host, u"/usr/bin/browser", 1};
        if (!writeStandardRequest(conn.file(), request)) return u"<no write>";
        return readReply(conn.file(), msg::kPeerReplyCapacity);
    }

    // Declared before server, so the runtime is destroyed after the server (members are destroyed
    // in reverse order).
    test::ScopedRuntime runtime;
    ScriptedServer server;
};

// A listening socket that accepts nobody, its queue of callers filled up.
class FullQueueServer {
public:
    explicit FullQueueServer(const wstr& pipeName) {
        // Binds a listener at the pipe's real path that never accepts, then connects non-blocking
        // sockets until one is refused.
        const std::string path = pipeConnection::fullPath(pipeName);
        platform::makeDirectories(platform::runtimeDir() + "/pipe", 0777);
        auto listener = platform::SeqPacketSocket::listen(path, 0666);
        if (!listener) return;
        listener_ = listener.release();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // At most 4096 attempts; if no connect is refused, or a socket cannot be made, full_ stays
        // false and the tests' ASSERT on full() stops them.
        for (int i = 0; i < 4096; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            queued_.push_back(fd);
            // A non-blocking connect to a listener whose backlog is full fails instead of
            // sleeping, which marks the queue as full.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                full_ = true;
                return;
            }
        }
    }
    ~FullQueueServer() {
        // Closes only the caller sockets; listener_ closes itself as a SeqPacketSocket member.
        for (int fd : queued_) ::close(fd);
    }
    FullQueueServer(const FullQueueServer&) = delete;
    FullQueueServer& operator=(const FullQueueServer&) = delete;

    bool full() const { return full_; }
    // Wakes a connect that sleeps on the queue.
    void closeListener() { listener_ = platform::SeqPacketSocket(); }

private:
    platform::SeqPacketSocket listener_;
    std::vector<int> queued_;
    bool full_ = false;
};

// Runs pipePeer from the test program's directory through the shell and returns everything it
// printed; if popen fails the text is empty.
std::string runPeer(const std::string& args) {
    const std::string command = platform::programDirectory() + "pipePeer " + args;
    FILE* out = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[512];
    while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
    if (out) ::pclose(out);
    return text;
}

}  // namespace

TEST_F(PipeServerTest, SeparateProcessExchangesRequestAndReply) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    struct Case {
        const char* host;
        std::string expected;
    } cases[] = {
        {"example.org", toUtf8(msg::kAllowed) + "\n"},
        {"block", toUtf8(msg::kBlocked) + "\n"},
        {"redirect", toUtf8(msg::kRedirect) + "\nkids.example\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The arguments are the pipe, the quoted id, empty A and B, the host as C, D "/bin/b" and
        // E 7. The redirect case expects two lines because pipePeer reads a target after a
        // redirect reply.
        EXPECT_EQ(runPeer(std::string("testPipe '") + toUtf8(msg::kWebsiteCheck) + "' '' '' " + c.host + " /bin/b 7"),
                  c.expected);
    }
}

TEST_F(PipeServerTest, ClientBeforeServerRetriesThenFails) {
    const auto begin = std::chrono::steady_clock::now();
    pipeConnection conn;
    EXPECT_EQ(conn.connect(u"testPipe"), 1);
    // With no server, connect gives 1, and the test expects the retries to take at least ten 10 ms
    // pauses.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 10 * 10ms);
}

TEST_F(PipeServerTest, ClientBeforeServerConnectsWhenServerComesWithinRetries) {
    // ask starts on another thread before any server exists; the 30 ms sleep places start() inside
    // its retry window.
    auto reply = std::async(std::launch::async, [] { return ask(u"example.org"); });
    std::this_thread::sleep_for(30ms);
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    EXPECT_EQ(reply.get(), msg::kAllowed);
}

TEST_F(PipeServerTest, ConnectionsArrivingTogetherAreServedOneAfterAnotherInOrder) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    pipeConnection first, second;
    ASSERT_EQ(first.connect(u"testPipe"), 0);
    ASSERT_EQ(second.connect(u"testPipe"), 0);
    ASSERT_TRUE(writeStandardRequest(first.file(), {msg::kWebsiteCheck, u"", u"", u"slow", u"", 1}));
    ASSERT_TRUE(writeStandardRequest(second.file(), {msg::kWebsiteCheck, u"", u"", u"slow", u"", 2}));
    EXPECT_EQ(readReply(first.file(), 260), msg::kAllowed);
    EXPECT_EQ(readReply(second.file(), 260), msg::kAllowed);
    // Both slow requests were already connected and written, yet peak 1 shows the second was
    // handled only after the first finished.
    EXPECT_EQ(server.maxConcurrent(), 1);
}

TEST_F(PipeServerTest, HandlerEndingWithoutReplyReleasesTheConnection) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    // The silent handler writes nothing, so the reply reads as empty, and the next ask shows the
    // pipe moved on.
    EXPECT_EQ(ask(u"silent"), u"");
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);
}

TEST_F(PipeServerTest, SecondServerOfTheSameNameReportsStreamAlreadyOpen) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    // The first ask proves the server is listening before a second instance claims the same name;
    // that attempt returns 1 and names the full path.
    ASSERT_EQ(ask(u"example.org"), msg::kAllowed);  // the first one is listening
    pipeConnection other;
    EXPECT_EQ(other.createServerInstance(u"testPipe", nullptr), 1);
    EXPECT_EQ(other.lastError(), u"Stream Already Open - " + widen(pipeConnection::fullPath(u"testPipe")));
}

TEST_F(PipeServerTest, StaleSocketFileIsReplaced) {
    {
        pipeConnection dead;
        ASSERT_EQ(dead.createServerInstance(u"testPipe", nullptr), 0);
    }  // closed without removing its socket file
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);
}

TEST_F(PipeServerTest, SilentOrVanishingPeersCostOnlyABoundedWait) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    pipeConnection silent, vanishing;
    ASSERT_EQ(silent.connect(u"testPipe"), 0);     // sends nothing
    ASSERT_EQ(vanishing.connect(u"testPipe"), 0);  // sends half a request, then goes
    ASSERT_TRUE(writeMessageId(vanishing.file(), msg::kWebsiteCheck));
    // One caller sends nothing and one sends only the message id before closing; the ask below
    // must still finish within twice kRequestReadTimeoutMs.
    vanishing.close();
    // The silent caller holds the pipe for at most the request read limit.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              2 * std::chrono::milliseconds(slPipeServer::kRequestReadTimeoutMs));
}

TEST_F(PipeServerTest, OversizedCountIsRefusedAndThePipeGoesOn) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    pipeConnection hostile;
    ASSERT_EQ(hostile.connect(u"testPipe"), 0);
    // 0xFFFFFFFF arrives where the message id's count is read, far beyond any capacity; the server
    // answers nothing and serves the next caller.
    ASSERT_TRUE(hostile.file().writeRaw32(0xFFFFFFFFu));
    EXPECT_EQ(readReply(hostile.file(), 260), u"");
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);
}

TEST_F(PipeServerTest, ParkedRequestIsAnsweredLaterAndHoldsTheNextCaller) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    pipeConnection parked;
    ASSERT_EQ(parked.connect(u"testPipe"), 0);
    ASSERT_TRUE(writeStandardRequest(parked.file(), {msg::kWebsiteCheck, u"", u"", u"park", u"", 1}));
    auto next = std::async(std::launch::async, [] { return ask(u"example.org"); });
    // While the parked request is open, the next caller stays unanswered for at least 200 ms;
    // releasing it lets that caller get allowed.
    EXPECT_EQ(next.wait_for(200ms), std::future_status::timeout);
    server.releaseParked();
    EXPECT_EQ(next.get(), msg::kAllowed);
}

TEST_F(PipeServerTest, StopEndsParkedAndWaitingConnections) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    pipeConnection parked, waiting;
    ASSERT_EQ(parked.connect(u"testPipe"), 0);
    ASSERT_TRUE(writeStandardRequest(parked.file(), {msg::kWebsiteCheck, u"", u"", u"park", u"", 1}));
    ASSERT_EQ(waiting.connect(u"testPipe"), 0);
    std::this_thread::sleep_for(50ms);
    // stop must succeed, and both the parked connection and the merely connected one must then
    // read an empty reply.
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(readReply(parked.file(), 260), u"");
    EXPECT_EQ(readReply(waiting.file(), 260), u"");
}

TEST_F(PipeServerTest, ManyConcurrentCallersAreAllAnswered) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    std::vector<std::future<int>> callers;
    // 8 threads of 50 calls make 400 asks; each must get allowed while the peak stays 1.
    for (int t = 0; t < 8; ++t)
        callers.push_back(std::async(std::launch::async, [] {
            int good = 0;
            for (int i = 0; i < 50; ++i) good += ask(u"example.org") == msg::kAllowed;
            return good;
        }));
    for (auto& c : callers) EXPECT_EQ(c.get(), 50);
    EXPECT_EQ(server.maxConcurrent(), 1);
}

TEST_F(PipeServerTest, RunningOutOfDescriptorsForAMomentLeavesThePipeServing) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    ASSERT_EQ(ask(u"example.org"), msg::kAllowed);  // the listener waits for callers
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Lowering the soft limit to at most 1024 keeps the dup loop short; the loop uses up every
    // free descriptor in this process, including those the server would need.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    // One descriptor for the caller's socket; the server's accept finds none left.
    ::close(fillers.back());
    fillers.pop_back();
    pipeConnection caller;
    const int connected = caller.connect(u"testPipe");
    std::this_thread::sleep_for(200ms);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    caller.file().setReadTimeout(5000);
    ASSERT_TRUE(writeStandardRequest(caller.file(), {msg::kWebsiteCheck, u"", u"", u"example.org", u"", 1}));
    // With descriptors back, the same connection must still be served; the 5 s read timeout gives
    // the server time to pick it up.
    EXPECT_EQ(readReply(caller.file(), msg::kPeerReplyCapacity), msg::kAllowed);
}

TEST_F(PipeServerTest, AServerThatAcceptsNobodyIsABusyPipeNotAnEndlessConnect) {
    // A server stuck in a long request stops accepting; once its queue of
    // callers is full a connect must fail and retry, so that an owner can
    // give up or be cancelled, instead of sleeping in the kernel.
    FullQueueServer stuck(u"busyPipe");
    ASSERT_TRUE(stuck.full());
    pipeConnection caller;
    // The connect runs on another thread so the test can give up after 10 s. closeListener then
    // unblocks it, because the future from std::async would otherwise block in its destructor.
    auto attempt = std::async(std::launch::async, [&caller] { return caller.connect(u"busyPipe"); });
    const bool gaveUp = attempt.wait_for(10s) == std::future_status::ready;
    if (!gaveUp) stuck.closeListener();  // wakes the blocked connect
    EXPECT_TRUE(gaveUp);
    // A full queue must end like a missing server: connect returns 1.
    EXPECT_EQ(attempt.get(), 1);
}

TEST_F(PipeServerTest, AServerWithAFullQueueStillCountsAsOpenAtOnce) {
    // The probe before opening a server must not sleep in the kernel either:
    // a stop could not wake it.
    const std::string path = pipeConnection::fullPath(u"testPipe");
    FullQueueServer stuck(u"testPipe");
    ASSERT_TRUE(stuck.full());
    // probe must return within 10 s and report true: a listener exists even though its queue is
    // full.
    auto probed = std::async(std::launch::async, [&path] { return platform::SeqPacketSocket::probe(path); });
    const bool answered = probed.wait_for(10s) == std::future_status::ready;
    if (!answered) stuck.closeListener();
    EXPECT_TRUE(answered);
    if (answered) {
        EXPECT_TRUE(probed.get());
    }
}

TEST_F(PipeServerTest, ACallerTalksToNoServerOfAnotherAccountAndSaysWhoseItIs) {
    // The socket is bound as root with mode 0666; the forked child takes uid and gid 65534,
    // listens, and answers allowed to every connection. The caller must refuse with 1 and name
    // that uid.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another account";
    const std::string path = pipeConnection::fullPath(u"takenPipe");
    platform::makeDirectories(platform::runtimeDir() + "/pipe", 0755);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(platform::bindLocalSocket(fd, path, 0666).ok());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The peer's credentials are those of whoever listens: an ordinary account
    // that answers "allowed" to everything.
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // The group is changed first, because once the uid is no longer root the process cannot
        // set its gid.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
        // One byte on the ready pipe tells the parent that listen has run, so its connect cannot
        // come too early.
        [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
        for (;;) {
            const int conn = ::accept(fd, nullptr, nullptr);
            slFileObject file(platform::FileDescriptor(conn), slFileObject::Medium::message);
            writeReply(file, msg::kAllowed);
        }
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    pipeConnection caller;
    EXPECT_EQ(caller.connect(u"takenPipe"), 1);
    EXPECT_NE(toUtf8(caller.lastError()).find("taken by another account (uid 65534"), std::string::npos)
        << toUtf8(caller.lastError());
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::close(fd);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(PipeServerTest, IdleCallersHoldNobodyBehindThem) {
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    std::vector<pipeConnection> idle(40);
    for (auto& connection : idle) ASSERT_EQ(connection.connect(u"testPipe"), 0);
    const auto begin = std::chrono::steady_clock::now();
    // Forty callers are connected but idle; the ask must finish in under half the read timeout, so
    // no idle caller was given a turn to time out.
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);
    // Not after the idle callers' time limits: they never took a turn.
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              std::chrono::milliseconds(slPipeServer::kRequestReadTimeoutMs / 2));
}

TEST_F(PipeServerTest, OneOrdinaryAccountHoldsOnlyItsShareOfConnections) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as an ordinary account";
    server.start(nullptr, u"testPipe", msg::kClientEventSuffix);
    ASSERT_EQ(ask(u"example.org"), msg::kAllowed);  // the server listens
    const std::string path = pipeConnection::fullPath(u"testPipe");
    ::chmod(runtime.dir().path().c_str(), 0755);  // the way in, as /run is
    const pid_t caller = ::fork();
    if (caller == 0) {
        // Exit codes: 0 means the extra connection was turned away, 1 that it was not, 2 that the
        // account switch failed, and 3 that a connect failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        std::vector<int> held;
        for (size_t i = 0; i < slPipeServer::kMaxConnectionsPerAccount; ++i) {
            auto sock = platform::SeqPacketSocket::connect(path);
            if (!sock) ::_exit(3);
            // The double release leaves a raw descriptor in held, so every connection stays open
            // until _exit.
            held.push_back(sock.value().release().release());
        }
        // One more is turned away at once: the caller reads the end.
        auto extra = platform::SeqPacketSocket::connect(path);
        if (!extra) ::_exit(3);
        slFileObject file(extra.value().release(), slFileObject::Medium::message);
        file.setReadTimeout(2000);
        uint32_t ignored;
        ::_exit(!file.readRaw32(ignored) && file.atEnd() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // After that account's connections are gone, a caller running as root is still answered.
    EXPECT_EQ(ask(u"example.org"), msg::kAllowed);  // root is not counted against it
}
