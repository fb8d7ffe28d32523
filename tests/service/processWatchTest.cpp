// The process watch against a fake host and fake client pipes: who is
// asked, what a reply does, one held start at a time, deadlines, the
// verified list and the activity reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/rules/protectedEntry.h"
#include "client/rules/protectionDB.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "kservices/velkservices.h"
#include "platform/ScriptInterpreter.h"
#include "service/processWatch.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
// The two codes the fake host can receive through sendDecision, named so expectations read as
// allowed or denied.
constexpr uint32_t kAllowedCode = velDecisionAllowed;
constexpr uint32_t kDeniedCode = velDecisionDenied;

// Records what the watch does through the host: pids terminated, decisions sent and calls about an
// unresponsive client. The watch sends decisions from its own threads while the test reads them,
// so the vectors and map are guarded by lock.
class fakeHost : public processWatchHost {
public:
    // A pid with no entry in uids reports servicetest::kChildUid for both ids, so by default every
    // start looks like one from that account.
    std::optional<platform::ProcessUserIds> processUids(uint32_t pid) override {
        std::lock_guard guard(lock);
        auto it = uids.find(pid);
        if (it != uids.end()) return it->second;
        return platform::ProcessUserIds{servicetest::kChildUid, servicetest::kChildUid};
    }
    void terminate(uint32_t pid) override {
        std::lock_guard guard(lock);
        terminated.push_back(pid);
    }
    // The notify comes after the lock is released, so a woken waitForDecisions can take the lock
    // at once.
    void sendDecision(uint32_t code) override {
        {
            std::lock_guard guard(lock);
            decisions.push_back(code);
        }
        changed.notify_all();
    }
    bool ensureClient() override { return clientAvailable; }
    void clientUnresponsive() override { ++unresponsive; }
    // erase removes the pid, so each entry in own excuses only one start of that pid.
    bool takeOwnLaunch(uint32_t pid) override {
        std::lock_guard guard(lock);
        return own.erase(pid) > 0;
    }
    // Waits until the total number of decisions reaches count, not until count new ones arrive. It
    // returns false if limit passes first. Callers therefore pass running totals, as with ++held
    // or before + 1.
    bool waitForDecisions(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return decisions.size() >= count; });
    }
    std::vector<uint32_t> terminatedNow() {
        std::lock_guard guard(lock);
        return terminated;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, platform::ProcessUserIds> uids;
    std::set<uint32_t> own;
    std::vector<uint32_t> terminated;
    std::vector<uint32_t> decisions;
    // The watch may read this flag from its threads while a test flips it, hence atomic.
    std::atomic<bool> clientAvailable{true};
    std::atomic<int> unresponsive{0};
};

// Stands in for the client on "velClient": keeps each request and answers
// with `reply`, or holds the answer while `hold` is set.
class fakeClient : public slPipeServer {
public:
    // release comes first, so a handler waiting on hold can finish before the server is stopped.
    ~fakeClient() override {
        release();
        stop();
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            hold = false;
        }
        changed_.notify_all();
    }
    std::vector<standardRequest> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    wstr reply = msg::kAllowed;
    bool hold = false;

protected:
    // The request is recorded before the wait on hold, so a test can see a question was asked
    // while its answer is still held. An empty reply writes nothing, which the watch meets as a
    // client closing without an answer. requestDone is also reached when the request could not be
    // read.
    void handleRequest() override {
        standardRequest request;
        if (readMessageId(stream().file(), request.messageId) && readRequestFields(stream().file(), request)) {
            std::unique_lock guard(lock_);
            requests_.push_back(request);
            changed_.wait(guard, [&] { return !hold; });
            if (!reply.empty()) writeReply(stream().file(), reply);
        }
        requestDone();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<standardRequest> requests_;
};

// Stands in for the client on "velClientAPPS": keeps the reported names and paths.
class fakeApps : public slPipeServer {
public:
    ~fakeApps() override { stop(); }
    std::vector<std::pair<wstr, wstr>> reported() {
        std::lock_guard guard(lock_);
        return reported_;
    }

protected:
    // Reads one activity batch: a 32-bit count, then that many name and path strings, each read
    // capped at 260. A failed read ends the batch but keeps the pairs already stored. Messages
    // with any other id are read no further.
    void handleRequest() override {
        wstr id;
        uint32_t count = 0;
        slFileObject& in = stream().file();
        if (readMessageId(in, id) && msg::isMessage(id, msg::kActivityBatch) && in.readRaw32(count)) {
            for (uint32_t i = 0; i < count; ++i) {
                wstr name, path;
                if (!in.readString(name, 260) || !in.readString(path, 260)) break;
                std::lock_guard guard(lock_);
                reported_.emplace_back(name, path);
            }
        }
        requestDone();
    }

private:
    std::mutex lock_;
    std::vector<std::pair<wstr, wstr>> reported_;
};

class ProcessWatchTest : public ::testing::Test {
protected:
    // Both fake servers are listening and the four rules are written before the watch is made.
    // This way, its first loadRules sees the rules and its first question finds a listener.
    void SetUp() override {
        ASSERT_TRUE(client.start(&security, msg::kPipeClient, msg::kClientEventSuffix));
        ASSERT_TRUE(apps.start(&security, msg::kPipeClientApps, msg::kClientEventSuffix));
        ASSERT_TRUE(servicetest::writeUserRules({{"blocked", kBlock | applicationEntry},
                                                 {"asked", kAllow | kSilent | applicationEntry},
                                                 {"timed", kAccessTime | applicationEntry},
                                                 {"allowed", kAllow | applicationEntry}}));
        makeWatch(5s);
    }
    // The old watch is destroyed before the new one is built, so two watches never share the host.
    // The hanging-client test passes 300ms here and gets a refusal within its wait, so
    // questionLimit bounds how long a reply is awaited.
    void makeWatch(std::chrono::milliseconds questionLimit) {
        watch.reset();
        watch = std::make_unique<processWatch>(host, processWatchOptions{dataFolder(), questionLimit});
        watch->loadRules();
    }
    // One reported start: the callback's result and the pending flag it set.
    std::pair<int32_t, int32_t> start(const std::string& path, uint32_t pid) {
        int32_t pending = 0;
        // onImageEvent writes the pending flag through the pointer. Result 1 with pending 0 lets
        // the start run at once. Result 0 with pending 1 holds it until a decision is sent later.
        // Result 0 with pending 0 refuses it at once, as with a second controlled start while one
        // is held.
        const int32_t result = watch->onImageEvent(fromUtf8(path), velEventProcessStart, pid, &pending);
        return {result, pending};
    }

    // Members are destroyed in reverse order: the watch goes first, before the fake servers and
    // host it calls. The servers go before security, which they point to, and runtime goes last.
    test::ScopedRuntime runtime;
    fakeHost host;
    pipeSecurity security;  // the servers keep a pointer to it
    fakeClient client;
    fakeApps apps;
    std::unique_ptr<processWatch> watch;
};

TEST_F(ProcessWatchTest, OnlyLoginAccountsStartsArePutToTheRules) {
    struct row {
        const char* what;
        uid_t real, effective;
        const char* path;
        int32_t result, pending;
    };
    // The setuid row shows the real id decides: real 1000 with effective 0 is still held. Running
    // the dynamic loader directly is refused at once for every account but root, rather than asked
    // about.
    const row rows[] = {
        {"root", 0, 0, "/games/blocked", 1, 0},
        {"a system account", 998, 998, "/games/blocked", 1, 0},
        {"nobody", 65534, 65534, "/games/blocked", 1, 0},
        {"a login account", 1000, 1000, "/games/blocked", 0, 1},
        {"a setuid start by a login account", 1000, 0, "/games/blocked", 0, 1},
        {"the dynamic loader by a login account", 1000, 1000, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", 0, 0},
        {"the dynamic loader by a system account", 998, 998, "/lib/ld-linux.so.2", 0, 0},
        {"the dynamic loader by root", 0, 0, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", 1, 0},
    };
    client.reply = msg::kBlocked;
    uint32_t pid = 100;
    size_t held = 0;
    for (const auto& r : rows) {
        // Pids start at 101, and each row's ids are stored before its start is reported.
        host.uids[++pid] = {r.real, r.effective};
        EXPECT_EQ(start(r.path, pid), std::make_pair(r.result, r.pending)) << r.what;
        if (r.pending) {
            // Each held start must get its decision before the next row, so the held count is the
            // running total of decisions.
            ASSERT_TRUE(host.waitForDecisions(++held)) << r.what;
        }
    }
    // A deleted program file keeps its name.
    host.uids[150] = {1000, 1000};
    EXPECT_EQ(start("/home/kid/blocked (deleted)", 150), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(++held));
    // The service's own launches pass at once, whoever they run as.
    host.own.insert(200);
    EXPECT_EQ(start("/games/blocked", 200), std::make_pair(1, 0));
}

TEST_F(ProcessWatchTest, TheClientsReplyDecidesAControlledStart) {
    struct row {
        const char16_t* reply;
        uint32_t code;
        bool verifiedAfterwards;
    };
    const row rows[] = {
        {msg::kAllowed, kAllowedCode, true},
        {msg::kPermitted, kAllowedCode, true},
        {msg::kBlocked, kDeniedCode, false},
        {u"", kDeniedCode, false},  // the client closed without a reply
    };
    uint32_t pid = 300;
    for (const auto& r : rows) {
        client.reply = r.reply;
        // Without this, the previous row's verified "asked" would let the next start through
        // without a question.
        watch->forgetVerified();
        const size_t before = host.decisions.size();
        EXPECT_EQ(start("/games/asked", ++pid), std::make_pair(0, 1));
        ASSERT_TRUE(host.waitForDecisions(before + 1));
        EXPECT_EQ(host.decisions.back(), r.code) << toUtf8(r.reply);
        const auto terminated = host.terminatedNow();
        // A refused pid is terminated exactly once; an allowed one never is.
        EXPECT_EQ(std::count(terminated.begin(), terminated.end(), pid), r.verifiedAfterwards ? 0 : 1);
        EXPECT_EQ(watch->verifiedCountForTest(), r.verifiedAfterwards ? 1u : 0u);
    }
    // front is the first row's request, pid 301: b carries the path, d the rule name and e the
    // pid.
    const auto request = client.requests().front();
    EXPECT_EQ(request.messageId, msg::kApplicationCheck);
    EXPECT_EQ(request.b, u"/games/asked");
    EXPECT_EQ(request.d, u"asked");
    EXPECT_EQ(request.e, 301u);

    // While the verified process runs, its name asks nobody.
    client.reply = msg::kAllowed;
    watch->forgetVerified();
    start("/games/asked", 400);
    // The four rows sent four decisions, so five means this start's decision has arrived.
    ASSERT_TRUE(host.waitForDecisions(5));
    const size_t asked = client.requests().size();
    EXPECT_EQ(start("/games/asked", 401), std::make_pair(1, 0));
    EXPECT_EQ(client.requests().size(), asked);
    // Once it ended, the next start is asked again.
    watch->onProcessExit(400);
    // Pid 402 is asked and held again, and the decision it adds is the sixth.
    EXPECT_EQ(start("/games/asked", 402), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(6));
}

TEST_F(ProcessWatchTest, TheProtectedBrowserIsAskedAsTheBrowserAndNotRemembered) {
    client.reply = msg::kPermitted;
    EXPECT_EQ(start("/usr/lib/chromium/chromium", 500), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(1));
    EXPECT_EQ(host.decisions.back(), kAllowedCode);
    const auto request = client.requests().front();
    EXPECT_EQ(request.messageId, msg::kBrowserStartCheck);
    // For the browser, d carries a fixed name instead of the rule name.
    EXPECT_EQ(request.d, u"iexplore.exe");
    // The start was allowed, yet the verified list stays empty.
    EXPECT_EQ(watch->verifiedCountForTest(), 0u);
}

TEST_F(ProcessWatchTest, AtMostOneStartIsHeldAndAnotherControlledStartEndsAtOnce) {
    client.hold = true;
    EXPECT_EQ(start("/games/asked", 600), std::make_pair(0, 1));
    // Waiting until the client has the request ensures the question is open before the next starts
    // arrive.
    ASSERT_TRUE(servicetest::eventually([&] { return client.requests().size() == 1; }));
    // A second controlled start, whichever program: refused without a hold.
    EXPECT_EQ(start("/games/blocked", 601), std::make_pair(0, 0));
    EXPECT_EQ(host.terminatedNow(), std::vector<uint32_t>{601});
    // An uncontrolled start is not held up by the open question.
    EXPECT_EQ(start("/games/unlisted", 602), std::make_pair(1, 0));
    client.release();
    ASSERT_TRUE(host.waitForDecisions(1));
    // Only one decision was sent: pid 601 was refused by termination alone, and the uncontrolled
    // start sent none.
    EXPECT_EQ(host.decisions, std::vector<uint32_t>{kAllowedCode});
    // The open question is cleared once its decision is sent.
    EXPECT_FALSE(watch->askingForTest());
}

TEST_F(ProcessWatchTest, AClientThatHangsOrCannotBeReachedRefusesTheStart) {
    makeWatch(300ms);
    client.hold = true;
    EXPECT_EQ(start("/games/asked", 700), std::make_pair(0, 1));
    // The 5s wait is far longer than the 300ms limit, so the refusal comes from the limit and not
    // from the client.
    ASSERT_TRUE(host.waitForDecisions(1, 5s));
    EXPECT_EQ(host.decisions.back(), kDeniedCode);
    EXPECT_EQ(host.unresponsive, 1);
    EXPECT_EQ(host.terminatedNow(), std::vector<uint32_t>{700});
    // Lets the held handler finish; the watch has already given up on its answer.
    client.release();

    host.clientAvailable = false;
    // Even with no client, the start is first held and then refused through a decision, not
    // refused on the spot.
    EXPECT_EQ(start("/games/asked", 701), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(2));
    EXPECT_EQ(host.decisions.back(), kDeniedCode);
    EXPECT_EQ(host.terminatedNow().back(), 701u);
}

TEST_F(ProcessWatchTest, AQuestionCutShortByTheStopEndsNoProgram) {
    client.hold = true;
    EXPECT_EQ(start("/games/asked", 750), std::make_pair(0, 1));
    ASSERT_TRUE(servicetest::eventually([&] { return client.requests().size() == 1; }));
    // The kernel services ended (every held start was let go), then the watch stops.
    watch->kernelServicesEnded();
    watch->stop();
    EXPECT_TRUE(host.terminatedNow().empty());
    ASSERT_EQ(host.decisions.size(), 1u);
    // The one decision sent is allowed, so the program cut short this way keeps running.
    EXPECT_EQ(host.decisions.back(), kAllowedCode);
}

TEST_F(ProcessWatchTest, ARepeatedStartOfTheAskedProcessReusesTheAnswer) {
    // The browser is never remembered as verified, so its process's next
    // start meets the last answer.
    client.reply = msg::kPermitted;
    start("/usr/lib/chromium/chromium", 800);
    ASSERT_TRUE(host.waitForDecisions(1));
    start("/usr/lib/chromium/chromium", 800);
    ASSERT_TRUE(host.waitForDecisions(2));
    // Both starts of pid 800 were allowed, yet the client heard only one question.
    EXPECT_EQ(client.requests().size(), 1u);
    EXPECT_EQ(host.decisions, (std::vector<uint32_t>{kAllowedCode, kAllowedCode}));
    // A refusal is not reused: the next start of that process is asked again.
    client.reply = msg::kBlocked;
    start("/games/blocked", 801);
    ASSERT_TRUE(host.waitForDecisions(3));
    start("/games/blocked", 801);
    ASSERT_TRUE(host.waitForDecisions(4));
    // The browser's one question plus two for pid 801 make three.
    EXPECT_EQ(client.requests().size(), 3u);
    EXPECT_EQ(host.terminatedNow(), (std::vector<uint32_t>{801, 801}));
}

TEST_F(ProcessWatchTest, UncontrolledStartsAreVerifiedAndReportedExceptSystemPrograms) {
    EXPECT_EQ(start("/home/kid/unlisted", 900), std::make_pair(1, 0));
    EXPECT_EQ(start("/games/allowed", 901), std::make_pair(1, 0));
    EXPECT_EQ(start("/usr/libexec/helper/agent", 902), std::make_pair(1, 0));
    EXPECT_EQ(start("/usr/sbin/daemon", 903), std::make_pair(1, 0));
    EXPECT_EQ(watch->verifiedCountForTest(), 4u);
    // The test waits for the two expected reports, then pauses so that any report of the system
    // programs would also have arrived before the exact comparison.
    ASSERT_TRUE(servicetest::eventually([&] { return apps.reported().size() >= 2; }));
    std::this_thread::sleep_for(100ms);
    const std::vector<std::pair<wstr, wstr>> expected{{u"unlisted", u"/home/kid/unlisted"},
                                                      {u"allowed", u"/games/allowed"}};
    EXPECT_EQ(apps.reported(), expected);
    EXPECT_TRUE(client.requests().empty());
    watch->onProcessExit(900);
    // Exit of pid 900 takes it off the verified list, leaving the other three.
    EXPECT_EQ(watch->verifiedCountForTest(), 3u);
}

TEST_F(ProcessWatchTest, ARuleChangeWhileTheRulesAreBusyReloadsAtTheNextStart) {
    EXPECT_EQ(start("/games/newly", 1000), std::make_pair(1, 0));
    ASSERT_TRUE(servicetest::writeUserRules({{"newly", kBlock | applicationEntry}}));
    {
        // The test holds the rule lock itself. rulesChanged returns without taking it and only
        // marks a reload as pending.
        std::lock_guard busy(watch->ruleLockForTest());
        watch->rulesChanged();  // answered at once, without the lock
        EXPECT_TRUE(watch->reloadPendingForTest());
    }
    client.reply = msg::kBlocked;
    // The next start performs the pending reload, so "newly" is now controlled and held.
    EXPECT_EQ(start("/games/newly", 1001), std::make_pair(0, 1));
    EXPECT_FALSE(watch->reloadPendingForTest());
    ASSERT_TRUE(host.waitForDecisions(1));
}

TEST_F(ProcessWatchTest, MissingOrDamagedRuleFilesLeaveTheOtherFilesRules) {
    // The portal's file blocks "portalblocked"; the user's file is damaged.
    {
        protectionDB portal;
        portal.load(dataFolder(), kPortalProtectionFile);
        portal.add(u"portalblocked", new protectedEntry(u"portalblocked", u"", u"", 0, kBlock | applicationEntry));
        ASSERT_TRUE(portal.save());
    }
    // Replaces the user's rule file with plain text that cannot be read as an encrypted file.
    std::ofstream(dataFolder() + kUserProtectionFile, std::ios::trunc) << "not an encrypted file";
    watch->loadRules();
    EXPECT_TRUE(watch->isControlled(u"portalblocked"));
    EXPECT_FALSE(watch->isControlled(u"blocked"));  // its rule was in the damaged file
    // No files at all: nothing is controlled, every start is verified and reported.
    std::filesystem::remove(dataFolder() + kUserProtectionFile);
    std::filesystem::remove(dataFolder() + kPortalProtectionFile);
    watch->loadRules();
    EXPECT_FALSE(watch->isControlled(u"portalblocked"));
    // With no rule files, a name the portal once blocked starts at once.
    EXPECT_EQ(start("/games/portalblocked", 1100), std::make_pair(1, 0));
}

TEST(scriptInterpreter, TheFirstLineIsReadAsTheKernelReadsIt) {
    struct row {
        std::string head;
        std::optional<std::string> interpreter;
    };
    // Spaces and tabs after "#!" are skipped, and arguments after the name are dropped. A relative
    // name is kept as written. A newline straight after "#!", only spaces, or a missing "!" give
    // no interpreter, and a NUL ends the name. The last row expects "/" followed by 253 "a", 254
    // characters in all.
    const row rows[] = {
        {"#!/bin/sh\necho", "/bin/sh"},
        {"#! \t/usr/games/x -a -b\n", "/usr/games/x"},
        {"#!games/x", "games/x"},
        {"#!\n/bin/sh", std::nullopt},
        {"#!   ", std::nullopt},
        {"#/bin/sh", std::nullopt},
        {std::string("#!/bin/a\0b", 11), "/bin/a"},
        {"\x7f"
         "ELF",
         std::nullopt},
        // The kernel reads 255 bytes after "#!": a longer name is cut there.
        {"#!/" + std::string(300, 'a'), "/" + std::string(253, 'a')},
    };
    for (const auto& r : rows) EXPECT_EQ(platform::parseInterpreterLine(r.head), r.interpreter) << r.head;
}

TEST_F(ProcessWatchTest, AScriptIsAskedAboutAsTheControlledProgramItsFirstLineNames) {
    const std::string folder = runtime.dir().path();
    // outer names inner, and inner names /games/blocked, so two levels of first lines are
    // followed.
    std::ofstream(folder + "/outer") << "#!" << folder << "/inner -x\n";
    std::ofstream(folder + "/inner") << "#! /games/blocked\n";
    std::ofstream(folder + "/plain") << "#!/bin/sh\necho\n";
    // An empty file named "blocked", reached only through the link "innocent".
    std::ofstream(folder + "/blocked") << "";
    std::filesystem::create_symlink(folder + "/blocked", folder + "/innocent");
    std::ofstream(folder + "/linked") << "#!" << folder << "/innocent\n";
    // A named pipe: opening it to read a first line would block until a writer appeared.
    ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
    std::ofstream(folder + "/piped") << "#!" << folder << "/fifo\n";
    client.reply = msg::kBlocked;
    EXPECT_EQ(start(folder + "/outer", 1200), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(1));
    // The question names the program at the end of the chain, not the script that was started.
    EXPECT_EQ(client.requests().at(0).d, u"blocked");
    EXPECT_EQ(client.requests().at(0).b, u"/games/blocked");
    // A link to a controlled program is that program.
    EXPECT_EQ(start(folder + "/linked", 1201), std::make_pair(0, 1));
    ASSERT_TRUE(host.waitForDecisions(2));
    EXPECT_EQ(client.requests().at(1).d, u"blocked");
    // /bin/sh has no rule, so the script is let through at once.
    EXPECT_EQ(start(folder + "/plain", 1202), std::make_pair(1, 0));
    // A pipe named as interpreter is not waited on.
    EXPECT_EQ(start(folder + "/piped", 1203), std::make_pair(1, 0));
}

TEST_F(ProcessWatchTest, ABurstOfStartsAndExitsHoldsNothing) {
    // Four threads report 300 starts each. The names cycle through prog0 to prog49 under
    // /home/kid, none of which has a rule, so nothing should be held. Every third pid exits right
    // after its start.
    constexpr uint32_t kPerThread = 300;
    std::vector<std::thread> threads;
    std::atomic<int> held{0};
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                // Each thread gets its own pid range, from 10000 + t * 300 up to 10000 + t * 300 +
                // 299. For t = 3 that is 10900 to 11199, so no two threads share a pid.
                const uint32_t pid = 10000 + t * kPerThread + i;
                const auto [result, pending] = start("/home/kid/prog" + std::to_string(i % 50), pid);
                if (result == 0 && pending == 1) ++held;
                if (i % 3 == 0) watch->onProcessExit(pid);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(held, 0);
    ASSERT_TRUE(servicetest::eventually([&] { return !apps.reported().empty(); }));
    watch.reset();  // ends the workers while reports may still be on their way
}

}  // namespace
}  // namespace vel
