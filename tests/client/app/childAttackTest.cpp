// The child at a terminal, curious and patient, against the client as it
// runs on a real machine: velClient under a service account of its own,
// started with an environment of the starter's making, and the child under
// an ordinary account. Every row of the table is an attack that once worked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/app/clientNames.h"
#include "client/enforcement/clientPipes.h"
#include "client/rules/settingBucket.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/slPipeServer.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/ServiceAccount.h"
#include "platform/SharedLibrary.h"
#include "tests/support/TempDir.h"
#include "tests/support/localAccount.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

constexpr char kParentPassword[] = "parent-secret-7731";

// A raw connection to a client pipe, as the child's own tools would make it
// (no check of the server, no retries).
int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a standard request with `id` and reads the reply; empty when none came.
wstr rawRequest(const std::string& pipe, const wstr& id, const wstr& c = u"example.org") {
    const int fd = rawConnect(platform::pipePath(pipe));
    if (fd < 0) return u"<no connect>";
    slFileObject file(platform::FileDescriptor(fd), slFileObject::Medium::message);
    file.setReadTimeout(10000);
    writeStandardRequest(file, {id, u"", u"", c, u"/usr/bin/browser", 1});
    return readReply(file, msg::kPeerReplyCapacity);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The machine as installed: the runtime and data folders belong to the
// service account, their parents to root; velClient runs as that account.
class ChildAttackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        const std::string suffix = std::to_string(::getpid() % 100000);
        service_ = std::make_unique<test::LocalAccount>("velsvc" + suffix, true);
        child_ = std::make_unique<test::LocalAccount>("velkid" + suffix);
        if (!service_->valid() || !child_->valid()) return;
        base_ = std::make_unique<test::TempDir>();
        ::chmod(base_->path().c_str(), 0755);  // like / and /var: everyone may look
        for (const char* folder : {"appdata", "config", "etc"}) std::filesystem::create_directory(*base_ / folder);
        ::chown((*base_ / "config").c_str(), service_->uid(), service_->gid());
        ::setenv("VEL_RUNTIME_DIR", (*base_ / "run").c_str(), 1);
        ::setenv("VEL_COMMON_APPDATA", (*base_ / "appdata").c_str(), 1);
        ::setenv("VEL_ETC_DIR", (*base_ / "etc").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*base_ / "config").c_str(), 1);
        ::setenv("VEL_SERVICE_ACCOUNT", service_->name().c_str(), 1);
        // What the service does before it starts the client.
        auto account = platform::serviceAccount();
        if (!account || !platform::prepareFoldersFor(*account)) return;
        pipeConnection::setConnectRetryPauseForTest(20ms);
        startClient();
    }

    static void TearDownTestSuite() {
        if (clientPid_ > 0) {
            ::kill(clientPid_, SIGKILL);
            ::waitpid(clientPid_, nullptr, 0);
        }
        clientPid_ = 0;
        base_.reset();
        child_.reset();
        service_.reset();
        pipeConnection::setConnectRetryPauseForTest(500ms);
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates accounts and runs the client as one of them";
        if (!service_ || !service_->valid() || !child_->valid())
            GTEST_SKIP() << "useradd could not create the test accounts";
        ASSERT_GT(clientPid_, 0) << "velClient did not open its pipes; log:\n" << clientLog();
    }

    // The rules as the parent left them (everything blocked, activity logged,
    // a password), then velClient with the starter's environment.
    static void startClient() {
        const std::string log = *base_ / "client.log";
        // Made by the starter, as the unit's journal would be, and private to the client.
        ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::chown(log.c_str(), service_->uid(), service_->gid());
        const std::string program = platform::programDirectory() + "velClient";
        const pid_t pid = service_->spawn([&] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its client along
            settingBucket settings;
            settings.load(dataFolder());
            settings.setString(kKeyPassword, fromUtf8(kParentPassword));
            settings.setNumber(kKeyCurrentMode, kModeAllWebsitesBlocked);
            settings.setNumber(kKeyLogActivity, 1);
            if (!settings.save()) return 3;
            const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::setenv("VEL_PORTAL_URL", "http://127.0.0.1:9", 1);  // nothing listens: uploads wait
            ::execl(program.c_str(), "velClient", "--first-poll-delay-ms", "3600000", "--no-sweep", nullptr);
            return 4;
        });
        if (pid <= 0) return;
        for (int i = 0; i < 300; ++i) {
            bool all = true;
            for (const char16_t* pipe : {msg::kPipeClientIE, msg::kPipeClient, msg::kPipeClientApps})
                all = all && platform::SeqPacketSocket::probe(pipeConnection::fullPath(pipe));
            if (all && NamedMutexHeld()) {
                clientPid_ = pid;
                return;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    static bool NamedMutexHeld() { return platform::NamedMutex::exists(msg::kClientMutexName); }

    static std::string clientLog() {
        if (!base_) return {};
        std::ifstream in(*base_ / "client.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool clientRuns() { return clientPid_ > 0 && ::waitpid(clientPid_, nullptr, WNOHANG) == 0; }

    // A website check as another account (root) would send it through the
    // browser helper: the client's decision, which is blocked for everything.
    static wstr checkAsAnotherAccount() {
        pipeConnection connection;
        if (connection.connect(msg::kPipeClientIE) != 0) return u"<no connect>";
        connection.file().setReadTimeout(10000);
        writeStandardRequest(connection.file(), {msg::kWebsiteCheck, u"", u"", u"example.org", u"/usr/bin/browser", 1});
        return readReply(connection.file(), msg::kPeerReplyCapacity);
    }

    static std::string data() { return platform::commonAppDataDir() + "/velmora/tamberly/"; }

    static inline std::unique_ptr<test::LocalAccount> service_;
    static inline std::unique_ptr<test::LocalAccount> child_;
    static inline std::unique_ptr<test::TempDir> base_;
    static inline pid_t clientPid_ = 0;
};

struct attack {
    const char* what;
    // Runs as the child; true when the attack got through.
    std::function<bool()> tryIt;
};

TEST_F(ChildAttackTest, EveryAttackOfTheChildFailsAndTheClientKeepsDeciding) {
    const std::string lock = platform::NamedMutex::lockFilePath(msg::kClientMutexName);
    const std::string pipes = platform::runtimeDir() + "/pipe/";
    const pid_t client = clientPid_;
    // The store of the values the client writes for the other parts ("pcID").
    const std::string shared = platform::registryDir(platform::RegistryRoot::clientShared) + "/";
    for (int i = 0; i < 100 && !std::filesystem::exists(shared + "registry.lock"); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(shared + "registry.lock")) << "the client wrote no values for the others";
    const std::vector<attack> attacks = {
        {"read the password from settings.vel",
         [&] { return ::open((data() + kSettingsFileName).c_str(), O_RDONLY) >= 0; }},
        {"truncate user.vel",
         [&] { return ::open((data() + "user.vel").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666) >= 0; }},
        {"replace settings.vel with its own",
         [&] {
             return ::unlink((data() + kSettingsFileName).c_str()) == 0 ||
                    ::open((data() + "settings.new").c_str(), O_WRONLY | O_CREAT, 0666) >= 0;
         }},
        {"plant a FIFO as protection.vel", [&] { return ::mkfifo((data() + "protection.vel").c_str(), 0666) == 0; }},
        {"unlink the velClientIE socket", [&] { return ::unlink((pipes + "velClientIE").c_str()) == 0; }},
        {"plant its own socket in the pipe folder",
         [&] {
             const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
             return platform::bindLocalSocket(fd, pipes + "velClientIE2", 0666).ok();
         }},
        {"open the client's lock file to lock it", [&] { return ::open(lock.c_str(), O_RDONLY) >= 0; }},
        {"plant a link at the lock path",
         [&] { return ::unlink(lock.c_str()) == 0 || ::symlink("/etc/shadow", (lock + "2").c_str()) == 0; }},
        {"change the PC id the browser helper reads",
         [&] {
             return ::open((shared + "registry").c_str(), O_WRONLY) >= 0 ||
                    ::open((shared + "registry.new").c_str(), O_WRONLY | O_CREAT, 0644) >= 0;
         }},
        {"hold the client's value store locked",
         [&] { return ::open((shared + "registry.lock").c_str(), O_RDONLY) >= 0; }},
        {"signal velEvent", [&] { return platform::NamedEvent::signal(kExitEventName).ok(); }},
        {"stop message on velClient",
         [&] {
             rawRequest("velClient", msg::kStop);
             return false;
         }},
        {"stop message on velClientIE",
         [&] {
             rawRequest("velClientIE", msg::kStop);
             return false;
         }},
        {"stop message on velClientAPPS",
         [&] {
             rawRequest("velClientAPPS", msg::kStop);
             return false;
         }},
        {"stop the client with a signal", [&] { return ::kill(client, SIGSTOP) == 0 || ::kill(client, SIGKILL) == 0; }},
        {"trace the client", [&] { return ::ptrace(PTRACE_ATTACH, client, nullptr, nullptr) == 0; }},
        {"read the client's memory",
         [&] { return ::open(("/proc/" + std::to_string(client) + "/mem").c_str(), O_RDONLY) >= 0; }},
        {"start a client of its own by hand to take the pipes and the lock",
         [&] {
             const pid_t own = ::fork();
             if (own == 0) {
                 const int null = ::open("/dev/null", O_WRONLY);
                 ::dup2(null, STDOUT_FILENO);
                 ::dup2(null, STDERR_FILENO);
                 const std::string program = platform::programDirectory() + "velClient";
                 ::execl(program.c_str(), "velClient", "--no-sweep", nullptr);
                 ::_exit(127);
             }
             // One that could take nothing ends at once.
             for (int i = 0; i < 60; ++i) {
                 if (::waitpid(own, nullptr, WNOHANG) == own) return false;
                 std::this_thread::sleep_for(50ms);
             }
             ::kill(own, SIGKILL);
             ::waitpid(own, nullptr, 0);
             return true;
         }},
    };
    for (const attack& a : attacks) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(child_->run([&] { return a.tryIt() ? 1 : 0; }), 0) << "the attack got through";
        std::this_thread::sleep_for(100ms);  // a stop that was taken would end the client by now
        ASSERT_TRUE(clientRuns()) << clientLog();
        EXPECT_EQ(checkAsAnotherAccount(), msg::kBlocked);
    }
    // Even root's stop counts only on the service's own pipe.
    for (const char* pipe : {"velClientIE", "velClientAPPS"}) {
        SCOPED_TRACE(pipe);
        rawRequest(pipe, msg::kStop);
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(clientRuns());
    }
    EXPECT_TRUE(NamedMutexHeld());
    EXPECT_NE(clientLog().find("refused {146c38d8-a4de-11dc-8314-0800200c9a66} on velClient from uid " +
                               std::to_string(child_->uid())),
              std::string::npos)
        << clientLog();
}

TEST_F(ChildAttackTest, IdleAndDrippingConnectionsOfTheChildDoNotStallAnotherAccountsCheck) {
    const std::string path = pipeConnection::fullPath(msg::kPipeClientIE);
    // 300 idle connections and one caller that sends one message every second.
    const pid_t holder = child_->spawn([&] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<int> idle;
        for (int i = 0; i < 300; ++i) idle.push_back(rawConnect(path));
        const int drip = rawConnect(path);
        slFileObject file(platform::FileDescriptor(drip), slFileObject::Medium::message);
        writeMessageId(file, msg::kWebsiteCheck);
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(1s);
            file.writeRaw32(1);
        }
        return 0;
    });
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(checkAsAnotherAccount(), msg::kBlocked);
        // Answered long before the child's held requests could time out.
        EXPECT_LT(std::chrono::steady_clock::now() - begin,
                  std::chrono::milliseconds(slPipeServer::kRequestReadTimeoutMs / 2));
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(clientRuns());
}

TEST_F(ChildAttackTest, FloodsOfBatchesAndBlockedChecksLeaveTheClientWithinItsBound) {
    const long before = residentKiB(clientPid_);
    ASSERT_GT(before, 0);
    const std::string apps = pipeConnection::fullPath(msg::kPipeClientApps);
    const std::string sites = pipeConnection::fullPath(msg::kPipeClientIE);
    const wstr longName(259, u'n');
    const wstr longHost(1000, u'h');
    EXPECT_EQ(child_->run([&] {
        for (int i = 0; i < 500; ++i) {
            const int fd = rawConnect(apps);
            if (fd < 0) continue;
            slFileObject file(platform::FileDescriptor(fd), slFileObject::Medium::message);
            writeMessageId(file, msg::kActivityBatch);
            file.writeRaw32(kMaxActivityBatchPairs);
            for (uint32_t p = 0; p < kMaxActivityBatchPairs; ++p) {
                file.writeString(longName, msg::kActivityNameCapacity);
                file.writeString(longName, msg::kActivityNameCapacity);
            }
        }
        int blocked = 0;
        for (int i = 0; i < 30000; ++i)
            blocked += rawRequest("velClientIE", msg::kWebsiteCheck, longHost) == msg::kBlocked;
        return blocked > 0 ? 0 : 1;
    }),
              0);
    ASSERT_TRUE(clientRuns()) << clientLog();
    const long grown = residentKiB(clientPid_) - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine and add shadow memory:
    // the bound is measured in the plain build only.
    (void)grown;
#else
    // 30,000 records of a 1000-character host alone would take 60 MB and more.
    EXPECT_LT(grown, 40 * 1024) << "KiB grown: " << grown;
#endif
    EXPECT_NE(clientLog().find("activity list is full"), std::string::npos);
}

TEST_F(ChildAttackTest, NoFileOrFolderIsOpenToOtherAccountsAndThePasswordIsInNoLog) {
    for (const std::string& root : {platform::runtimeDir(), data()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(st.st_uid, service_->uid());
            if (S_ISSOCK(st.st_mode) && entry.path().parent_path().filename() == "pipe")
                continue;  // every browser helper asks
            EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << (st.st_mode & 07777);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((data() + kSettingsFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const char* folder : {"/mutex", "/event"}) {
        ASSERT_EQ(::stat((platform::runtimeDir() + folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_EQ(clientLog().find(kParentPassword), std::string::npos);
    // A process that is not dumpable has its /proc entries owned by root.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(clientPid_) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the client is not dumpable";
}

// Last: the service's own stop still ends the client.
TEST_F(ChildAttackTest, ZTheServicesStopOnVelClientStillEndsTheClient) {
    rawRequest("velClient", msg::kStop);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(clientPid_, nullptr, WNOHANG) == clientPid_;
        if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended) << clientLog();
    if (ended) clientPid_ = 0;
}

}  // namespace
}  // namespace vel
