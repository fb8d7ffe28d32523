// The velClient program as a separate process: single instance, exit on
// "velEvent" and on the service's stop message, and the sweep at start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/clientNames.h"
#include "client/portal/portalItem.h"
#include "client/rules/protectionDB.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "tests/support/TempDir.h"
#include "tests/support/browserAccount.h"
#include "tests/support/childProcess.h"
#include "tests/support/portalProcess.h"

// environ is passed to posix_spawn so each client inherits the test's environment at that moment,
// including the VEL_ variables that SetUp and the tests set just before starting it.
extern char** environ;

namespace vel {
namespace {

using namespace std::chrono_literals;

// Stands in for the service on "velServicePipe" and keeps the ids it was sent.
class fakeService : public slPipeServer {
public:
    // Stopping in the derived destructor ends serving while lock_ and received_ still exist, since
    // handleRequest writes to them.
    ~fakeService() override { stop(); }
    // Returns a copy taken under the lock, so a test can poll it while handleRequest may still be
    // appending.
    std::vector<wstr> received() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

protected:
    // Only the message id of each request is read. A failed read records nothing, and requestDone
    // is called on both paths.
    void handleRequest() override {
        wstr id;
        if (readMessageId(stream().file(), id)) {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(id);
        }
        requestDone();
    }

private:
    // Mutable so that the const received() can take the lock.
    mutable std::mutex lock_;
    std::vector<wstr> received_;
};

class clientProcess {
public:
    // Runs velClient from the program folder with the given arguments, and appends its standard
    // output to `output`, which is created with mode 0644 if absent. Standard input and error stay
    // the test's own. If the spawn fails, pid_ stays -1 and the destructor does nothing.
    explicit clientProcess(std::vector<std::string> arguments, const std::string& output) {
        std::vector<std::string> words{test::programFolder() + "/velClient"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The char pointers point into `words`, which outlives the posix_spawn call below. argv
        // must end with the null pointer that posix_spawn requires.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child before velClient runs, so only the child's standard
        // output is redirected. O_APPEND keeps earlier text in the same file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~clientProcess() {
        // A client that exitCodeWithin has not reaped is killed and waited for, so a failing test
        // leaves no process or zombie behind.
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once the process ended within `limit`; -1 while it runs.
    int exitCodeWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // Polls without blocking every 5 ms. A normal exit gives its status; a signal gives
            // 128 plus the signal number, as a shell reports it, so SIGKILL (9) gives 137.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // done_ keeps the destructor from killing a pid that has already been reaped.
                done_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The deadline is checked only after a poll, so even a zero limit looks once.
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

// Checks `condition` at once and then every 10 ms until it holds or `limit` (10 s by default) has
// passed. It returns false only when the deadline passed with the condition still false.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class VelClientTest : public ::testing::Test {
protected:
    // The fixture's portal is the default. Tests that need other poll answers start their own
    // portalProcess and set VEL_PORTAL_URL again before starting a client.
    void SetUp() override {
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        ::setenv("VEL_PORTAL_URL", portal.address().c_str(), 1);
    }
    // Unset so the values don't reach later tests run in the same process.
    void TearDown() override {
        ::unsetenv("VEL_SYSTEMCTL");
        ::unsetenv("VEL_PORTAL_URL");
    }
    // Defaults to --no-sweep; only the sweep test passes an empty list. Output goes to client.out
    // in the runtime folder.
    std::unique_ptr<clientProcess> startClient(std::vector<std::string> arguments = {"--no-sweep"}) {
        auto client = std::make_unique<clientProcess>(std::move(arguments), runtime.dir() / "client.out");
        // Up once its pipes answer.
        const std::string ie = platform::pipePath(toUtf8(msg::kPipeClientIE));
        // EXPECT rather than ASSERT, so the client is returned even when its pipe never answers:
        // the caller's checks still run and the destructor still kills it.
        EXPECT_TRUE(eventually([&] { return platform::SeqPacketSocket::probe(ie); }));
        return client;
    }

    test::ScopedRuntime runtime;
    test::portalProcess portal;
};

TEST_F(VelClientTest, ASecondInstanceEndsAtOnceAndLeavesTheFirstRunning) {
    auto first = startClient();
    EXPECT_TRUE(platform::NamedMutex::exists(msg::kClientMutexName));
    clientProcess second({}, runtime.dir() / "second.out");
    EXPECT_EQ(second.exitCodeWithin(5s), 0);
    // -1 means the first client is still running 200 ms after the second one ended.
    EXPECT_EQ(first->exitCodeWithin(200ms), -1);
    clientProcess exitCommand({"--exit"}, runtime.dir() / "exit.out");
    EXPECT_EQ(exitCommand.exitCodeWithin(5s), 0);
    EXPECT_EQ(first->exitCodeWithin(5s), 0);
    EXPECT_FALSE(platform::NamedMutex::exists(msg::kClientMutexName));
}

TEST_F(VelClientTest, VelEventEndsTheClientWhichTellsTheService) {
    fakeService service;
    pipeSecurity security;
    // The fake service is listening before the client starts, so the stop message the client sends
    // on exit has somewhere to go.
    ASSERT_TRUE(service.start(&security, msg::kPipeService, msg::kServiceEventSuffix));
    auto client = startClient();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform::NamedEvent::signal(kExitEventName));
    EXPECT_EQ(client->exitCodeWithin(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The id is recorded on the server's side, so it is waited for before the exact list is
    // compared.
    ASSERT_TRUE(eventually([&] { return !service.received().empty(); }));
    EXPECT_EQ(service.received(), std::vector<wstr>{msg::kStop});
    EXPECT_EQ(platform::registryGetValue(platform::RegistryRoot::clientShared, kClientRegistryKey, kShutdownValue),
              std::string(kShutdownMarker));
    EXPECT_FALSE(platform::NamedMutex::exists(msg::kClientMutexName));
}

TEST_F(VelClientTest, TheServicesStopMessageEndsTheClient) {
    auto client = startClient();
    const auto t0 = std::chrono::steady_clock::now();
    pipeConnection service;
    // The test plays the service: it connects to the client's service pipe, and connect reports
    // success as 0.
    ASSERT_EQ(service.connect(msg::kPipeClient), 0);
    ASSERT_TRUE(writeStandardRequest(service.file(), {msg::kStop, u"", u"", u"", u"", 0}));
    service.close();
    EXPECT_EQ(client->exitCodeWithin(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Without a service to tell, the marker is not written.
    EXPECT_FALSE(platform::registryGetValue(platform::RegistryRoot::clientShared, kClientRegistryKey, kShutdownValue));
}

// On a first run the PC id comes with the first poll; the browser helper
// reads it from "pcID" and must not wait for the next start.
TEST_F(VelClientTest, ThePcIdIsPublishedWhenThePortalSetsIt) {
    // This portal's first poll answers with a pcId setting of pc-42. Setting VEL_PORTAL_URL
    // afterwards points the client below at this portal instead of the fixture's.
    test::portalProcess first(
        test::polls({{"<items><setting id=\"pcId\" value=\"pc-42\" type=\"string\"/></items>", {}}}));
    ::setenv("VEL_PORTAL_URL", first.address().c_str(), 1);
    auto client = startClient({"--no-sweep", "--first-poll-delay-ms", "0"});
    EXPECT_TRUE(eventually([] {
        return platform::registryGetValue(platform::RegistryRoot::clientShared, kClientRegistryKey, kPcIdValue) ==
               std::optional<std::string>("pc-42");
    }));
    ASSERT_TRUE(platform::NamedEvent::signal(kExitEventName));
    EXPECT_EQ(client->exitCodeWithin(5s), 0);
}

// The uninstaller runs from the client's own folder, whatever folder the
// client was started from.
TEST_F(VelClientTest, AConfirmedUninstallStartsTheUninstallerInTheClientsFolder) {
    // The uninstaller here is a shell script written into the program folder. It writes its
    // physical working folder (pwd -P) to the file named by VEL_TEST_UNINSTALL_MARK.
    const std::string uninstaller = test::programFolder() + "/" + kUninstallerFileName;
    const std::string mark = runtime.dir() / "uninstaller-ran-in";
    {
        std::ofstream script(uninstaller);
        script << "#!/bin/sh\npwd -P > \"$VEL_TEST_UNINSTALL_MARK\"\n";
    }
    ::chmod(uninstaller.c_str(), 0755);
    ::setenv("VEL_TEST_UNINSTALL_MARK", mark.c_str(), 1);
    // The portal's first poll carries an uninstall element whose authorisation is kUninstallCode.
    test::portalProcess confirming(
        test::polls({{std::string("<items><uninstall authorisation=\"") + kUninstallCode + "\"/></items>", {}}}));
    ::setenv("VEL_PORTAL_URL", confirming.address().c_str(), 1);
    // It may be gone before its pipes could be probed, so it is not waited for.
    clientProcess client({"--no-sweep", "--first-poll-delay-ms", "0"}, runtime.dir() / "client.out");
    EXPECT_EQ(client.exitCodeWithin(10s), 0);
    // The script may finish after the client has exited, so its mark is waited for.
    EXPECT_TRUE(eventually([&] { return !test::fileBytes(mark).empty(); }));
    ::unsetenv("VEL_TEST_UNINSTALL_MARK");
    // Removed so that later tests find no uninstaller in the program folder.
    std::filesystem::remove(uninstaller);
    // pwd -P resolves links, so the expected folder is canonicalised too, followed by the newline
    // that pwd prints.
    EXPECT_EQ(test::fileBytes(mark), std::filesystem::canonical(test::programFolder()).string() + "\n");
}

TEST_F(VelClientTest, StartSweepEndsABlockedProgramThatRanBeforeTheClient) {
    // Both names carry this test process's pid, so they differ from names used by other test
    // processes.
    const std::string blocked = "velswept-" + std::to_string(::getpid());
    const std::string allowed = "velkept-" + std::to_string(::getpid());
    {
        // Both rules go into the user protection file and are saved before the client starts, so
        // the sweep at start finds them: one name is blocked, one allowed, both as applications.
        protectionDB user;
        user.load(dataFolder(), kUserProtectionFile);
        user.add(fromUtf8(blocked), new protectedEntry(fromUtf8(blocked), u"", u"", 0, kBlock | applicationEntry));
        user.add(fromUtf8(allowed), new protectedEntry(fromUtf8(allowed), u"", u"", 0, kAllow | applicationEntry));
        ASSERT_TRUE(user.save());
    }
    // Both children run /bin/sleep 30 and start before the client, so they are already running
    // when it sweeps.
    test::ChildProcess blockedChild("/bin/sleep", runtime.dir().path(), blocked, {"30"});
    test::ChildProcess allowedChild("/bin/sleep", runtime.dir().path(), allowed, {"30"});
    // An empty list drops --no-sweep, so this client sweeps at start.
    auto client = startClient({});
    EXPECT_TRUE(blockedChild.killedWithin(10s));
    EXPECT_TRUE(allowedChild.running());
    ASSERT_TRUE(platform::NamedEvent::signal(kExitEventName));
    EXPECT_EQ(client->exitCodeWithin(5s), 0);
}

// The client program's monitor, end to end: the real browser started by an
// account of its own, not by the helper, is ended; with no window to ask the
// parent, the challenge counts as refused and the log says so.
TEST_F(VelClientTest, ABrowserStartedWithoutTheHelperIsEnded) {
    test::BrowserAccount account;
    if (!account.skipReason().empty()) GTEST_SKIP() << account.skipReason();
    auto client = startClient();
    // The account itself runs chromium with its "direct" switches, so the helper is not the
    // browser's parent.
    std::vector<std::string> words{"/usr/bin/chromium"};
    for (auto& w : account.browserSwitches("direct")) words.push_back(w);
    const pid_t started = account.run(words);
    ASSERT_GT(started, 0);
    const std::string out = runtime.dir() / "client.out";
    // Rereads the whole of client.out on each call, since the client keeps appending to it.
    auto logged = [&](const std::string& line) {
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(line) != std::string::npos;
    };
    EXPECT_TRUE(
        eventually([&] { return logged("In Private or No Addons instance of Internet Explorer terminated"); }, 60s));
    EXPECT_TRUE(logged("challenge refused: no window to ask the parent"));
    // The browser's program is gone from the account's processes.
    EXPECT_TRUE(eventually([&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code ec;
            // With an error code, read_symlink returns an empty path for a process that vanished
            // or can't be read. That never equals the program, so such entries are skipped.
            if (std::filesystem::read_symlink(entry.path() / "exe", ec) != test::kChromiumProgram) continue;
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("Uid:", 0) == 0 && std::stoul(line.substr(4)) == account.uid()) return false;
        }
        return true;
    }));
    // --exit, run from another process, ends the running client.
    clientProcess exitCommand({"--exit"}, runtime.dir() / "exit.out");
    EXPECT_EQ(exitCommand.exitCodeWithin(5s), 0);
    EXPECT_EQ(client->exitCodeWithin(10s), 0);
}

}  // namespace
}  // namespace vel
