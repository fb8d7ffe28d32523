// "velServicePipe" against a fake owner: the request table, the relay to a
// fake client, who may stop the service or change the rules, and requests
// that arrive cut or malformed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "service/slServerCommunications.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

class fakeOwner : public serviceCommunicationsHost {
public:
    bool ensureClient() override {
        ++ensured;
        return clientAvailable;
    }
    void rulesChanged() override { ++changed; }
    void forgetVerified() override { ++forgotten; }
    void stopService() override { ++stopped; }

    std::atomic<bool> clientAvailable{true};
    std::atomic<int> ensured{0}, changed{0}, forgotten{0}, stopped{0};
};

// The client on "velClient": answers every request with a redirect.
class redirectingClient : public slPipeServer {
public:
    ~redirectingClient() override { stop(); }
    standardRequest last() {
        std::lock_guard guard(lock_);
        return last_;
    }

protected:
    void handleRequest() override {
        standardRequest request;
        if (readMessageId(stream().file(), request.messageId) && readRequestFields(stream().file(), request)) {
            {
                std::lock_guard guard(lock_);
                last_ = request;
            }
            writeRedirectReply(stream().file(), u"https://safe.example/");
        }
        requestDone();
    }

private:
    std::mutex lock_;
    standardRequest last_;
};

// Writes `request` on "velServicePipe" (the id alone or the whole standard
// request) and reads the reply and, when one follows, a second field.
std::pair<wstr, wstr> ask(const standardRequest& request, bool whole) {
    pipeConnection service;
    if (service.connect(msg::kPipeService) != 0) return {};
    if (whole ? !writeStandardRequest(service.file(), request) : !writeMessageId(service.file(), request.messageId))
        return {};
    service.file().setReadTimeout(5000);
    wstr reply = readReply(service.file(), msg::kPeerReplyCapacity);
    wstr second;
    if (msg::isMessage(reply, msg::kRedirect)) second = readReply(service.file(), msg::kRedirectTargetCapacity);
    return {reply, second};
}

class ServiceCommunicationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(communications.started());
        pipeConnection::setConnectRetryPauseForTest(10ms);
    }
    void TearDown() override { pipeConnection::setConnectRetryPauseForTest(500ms); }

    test::ScopedRuntime runtime;
    fakeOwner owner;
    slServerCommunications communications{owner};
};

TEST_F(ServiceCommunicationsTest, TheRequestTable) {
    struct row {
        const char16_t* id;
        bool whole;  // the browser helper sends the whole request, the client the id alone
        const char16_t* reply;
    };
    const row rows[] = {
        {msg::kEnsureClientRuns, true, msg::kPermitted},
        {u"{c38c5dc7-f597-46CF-a20d-15067f9f80f8}", true, msg::kPermitted},  // ids ignore case
        {msg::kReserved1, true, msg::kPermitted},
        {msg::kReserved2, false, msg::kPermitted},
        {msg::kForgetVerified, false, u""},
        {msg::kRulesChanged, false, u""},
    };
    for (const auto& r : rows) EXPECT_EQ(ask({r.id, u"", u"", u"", u"", 7}, r.whole).first, r.reply) << toUtf8(r.id);
    EXPECT_EQ(owner.ensured, 6);
    EXPECT_EQ(owner.forgotten, 1);
    EXPECT_EQ(owner.changed, 1);
}

TEST_F(ServiceCommunicationsTest, OtherIdsAreRelayedToTheClientWithTheirFields) {
    redirectingClient client;
    pipeSecurity security;
    ASSERT_TRUE(client.start(&security, msg::kPipeClient, msg::kClientEventSuffix));
    const standardRequest request{msg::kWebsiteCheck, u"a", u"b", u"c.example", u"/usr/bin/browser", 4242};
    const auto [reply, target] = ask(request, true);
    EXPECT_EQ(reply, msg::kRedirect);
    EXPECT_EQ(target, u"https://safe.example/");
    const standardRequest relayed = client.last();
    EXPECT_EQ(relayed.messageId, request.messageId);
    EXPECT_EQ(relayed.c, u"c.example");
    EXPECT_EQ(relayed.d, u"/usr/bin/browser");
    EXPECT_EQ(relayed.e, 4242u);
    client.stop();
    // No client to relay to: the reply is empty.
    EXPECT_EQ(ask(request, true).first, u"");
}

TEST_F(ServiceCommunicationsTest, AClientThatCannotBeLaunchedMakesEveryAnswerBlocked) {
    owner.clientAvailable = false;
    EXPECT_EQ(ask({msg::kEnsureClientRuns, u"", u"", u"", u"", 0}, true).first, msg::kBlocked);
    EXPECT_EQ(ask({msg::kRulesChanged}, false).first, msg::kBlocked);
    EXPECT_EQ(owner.changed, 0);
}

TEST_F(ServiceCommunicationsTest, StopEndsClientLaunchesAndDoesNotLaunchForItself) {
    EXPECT_EQ(ask({msg::kStop}, false).first, u"");
    EXPECT_EQ(owner.stopped, 1);
    EXPECT_EQ(owner.ensured, 0);  // the client that says it stops is not launched again
    EXPECT_TRUE(communications.isStopping());
    EXPECT_EQ(ask({msg::kEnsureClientRuns, u"", u"", u"", u"", 0}, true).first, msg::kPermitted);
    EXPECT_EQ(owner.ensured, 0);
}

TEST_F(ServiceCommunicationsTest, OnlyTheSystemsOwnPartsMayStopChangeRulesOrForget) {
    if (::geteuid() != 0) GTEST_SKIP() << "asking as another account needs root";
    // The other account must reach the socket.
    std::filesystem::permissions(runtime.dir().path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(servicetest::kChildUid) != 0 || ::setuid(servicetest::kChildUid) != 0) ::_exit(2);
        bool ok = ask({msg::kStop}, false).first.empty() && ask({msg::kRulesChanged}, false).first.empty() &&
                  ask({msg::kForgetVerified}, false).first.empty() &&
                  ask({msg::kEnsureClientRuns, u"", u"", u"", u"", 0}, true).first == msg::kPermitted;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(owner.stopped, 0);
    EXPECT_EQ(owner.changed, 0);
    EXPECT_EQ(owner.forgotten, 0);
    EXPECT_FALSE(communications.isStopping());
}

TEST_F(ServiceCommunicationsTest, MalformedRequestsGetNoReplyAndTheNextIsServed) {
    {
        // An id longer than its field.
        pipeConnection service;
        ASSERT_EQ(service.connect(msg::kPipeService), 0);
        // The server may give up after the count, before the text arrives.
        service.file().writeString(u"{this-id-is-far-too-long-to-be-any-message-id}", 64);
        service.file().setReadTimeout(2000);
        EXPECT_EQ(readReply(service.file(), msg::kPeerReplyCapacity), u"");
    }
    {
        // A count that promises more than follows, then the caller leaves.
        pipeConnection service;
        ASSERT_EQ(service.connect(msg::kPipeService), 0);
        ASSERT_TRUE(service.file().writeRaw32(30));
        service.close();
    }
    EXPECT_EQ(ask({msg::kEnsureClientRuns, u"", u"", u"", u"", 0}, true).first, msg::kPermitted);
}

}  // namespace
}  // namespace vel
