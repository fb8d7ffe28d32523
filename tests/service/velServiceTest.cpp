// velService as a separate process, as root with the real program-start gate:
// it launches velClient, asks it about the programs the rules control, ends
// refused ones and reports the others. The gate is limited to the test's own
// folder ($VEL_KSERVICES_WATCH), and the programs run as an unprivileged uid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client/rules/protectedEntry.h"
#include "foundation/pipeMessages.h"
#include "platform/Environment.h"
#include "platform/NamedMutex.h"
#include "platform/SeqPacketSocket.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/portalProcess.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
using namespace servicetest;
namespace fs = std::filesystem;

bool gateAvailable() {
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return false;
    const bool marked = ::fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, "/tmp") == 0;
    ::close(fd);
    return marked;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VelServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service's program-start gate needs root";
        if (!gateAvailable()) GTEST_SKIP() << "fanotify with FAN_OPEN_EXEC_PERM is not available here";
        // The unprivileged programs must reach their folder.
        fs::permissions(runtime.dir().path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        programs = runtime.dir() / "bin";
        fs::create_directory(programs);
        fs::permissions(programs, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const std::string suffix = "-" + std::to_string(::getpid());
        blocked = "velblocked" + suffix;
        asked = "velasked" + suffix;
        allowed = "velallowed" + suffix;
        unlisted = "velunlisted" + suffix;
        later = "vellater" + suffix;
        probe = "velprobe" + suffix;
        const fs::path helper = fs::canonical("/proc/self/exe").parent_path() / "velks_static_helper";
        for (const auto& name : {blocked, allowed, unlisted, later, probe}) copyProgram(helper, name);
        copyProgram(fs::canonical("/bin/sleep"), asked);

        ::setenv("VEL_SYSTEMCTL", "none", 1);
        // Everything runs as root here, the service account's part included.
        ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
        ::setenv("VEL_KSERVICES_WATCH", programs.c_str(), 1);
        ::setenv("VEL_PORTAL_URL", portal.address().c_str(), 1);
        ASSERT_TRUE(writeUserRules({{blocked, kBlock | applicationEntry},
                                    {probe, kBlock | applicationEntry},
                                    {asked, kAllow | kSilent | applicationEntry},
                                    {allowed, kAllow | applicationEntry}}));
        service = std::make_unique<serviceProcess>(runtime.dir() / "service.out");
        const std::string pipe = platform::pipePath(toUtf8(msg::kPipeService));
        ASSERT_TRUE(eventually([&] { return platform::SeqPacketSocket::probe(pipe); })) << output();
        // The gate is connected and the client answers once a blocked start is refused.
        ASSERT_TRUE(eventually([&] { return refused(runAs(kChildUid, path(probe))); }, 30s)) << output();
        ASSERT_TRUE(eventually([&] { return platform::NamedMutex::exists(msg::kClientMutexName); }, 20s)) << output();
    }
    void TearDown() override {
        service.reset();
        for (const char* name : {"VEL_SYSTEMCTL", "VEL_SERVICE_ACCOUNT", "VEL_KSERVICES_WATCH", "VEL_PORTAL_URL"})
            ::unsetenv(name);
        // The client the service launched stops with the service's stop
        // message only; after a test it is ended here.
        if (pid_t client = findProcess("velClient"); client > 0) ::kill(client, SIGKILL);
    }

    void copyProgram(const fs::path& from, const std::string& name) {
        fs::copy_file(from, fs::path(programs) / name);
        fs::permissions(fs::path(programs) / name,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    std::string path(const std::string& name) const { return programs + "/" + name; }
    std::string output() const { return fileText(runtime.dir() / "service.out"); }
    static bool refused(const runResult& r) { return (r.execError == EPERM) || (!r.exited && r.signal == SIGKILL); }

    test::ScopedRuntime runtime;
    test::portalProcess portal;
    std::string programs;
    std::string blocked, asked, allowed, unlisted, later, probe;
    std::unique_ptr<serviceProcess> service;
};

TEST_F(VelServiceTest, ProgramStartsFollowTheRules) {
    const runResult refusal = runAs(kChildUid, path(blocked));
    EXPECT_TRUE(refused(refusal)) << "exit " << refusal.exitStatus << " signal " << refusal.signal;
    EXPECT_TRUE(runAs(kChildUid, path(allowed)).ran());
    EXPECT_TRUE(runAs(kChildUid, path(asked), {"0"}).ran());
    EXPECT_TRUE(runAs(kChildUid, path(unlisted)).ran());
    // Root's starts are the system's own and pass whatever the rules say.
    EXPECT_TRUE(runAs(0, path(blocked)).ran());

    // While a verified program runs, a second start of it asks nobody: it
    // runs while the client cannot answer.
    const pid_t first = startAs(kChildUid, path(asked), {"30"});
    ASSERT_TRUE(eventually([&] { return findProcess(asked) == first; }));
    const pid_t client = findProcess("velClient");
    ASSERT_GT(client, 0);
    ::kill(client, SIGSTOP);
    const runResult again = runAs(kChildUid, path(asked), {"0"}, 5s);
    ::kill(client, SIGCONT);
    ::kill(first, SIGKILL);
    waitFor(first, 5s);
    EXPECT_TRUE(again.ran());

    // The unlisted start reached the client's activity list, which the client uploads.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& line : portal.records())
                if (line.find(unlisted) != std::string::npos) return true;
            return false;
        },
        40s))
        << "the portal saw:\n"
        <<
        [&] {
            std::string all;
            for (const auto& line : portal.records()) all += line + "\n";
            return all;
        }()
        << output();
}

TEST_F(VelServiceTest, RulesChangedReloadsForTheNextStart) {
    EXPECT_TRUE(runAs(kChildUid, path(later)).ran());
    ASSERT_TRUE(writeUserRules({{later, kBlock | applicationEntry}}));
    EXPECT_EQ(askService(msg::kRulesChanged), u"");
    EXPECT_TRUE(refused(runAs(kChildUid, path(later))));
}

TEST_F(VelServiceTest, PresenceCheckLaunchesAClientThatIsNotRunning) {
    const pid_t client = findProcess("velClient");
    ASSERT_GT(client, 0);
    ::kill(client, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !platform::NamedMutex::exists(msg::kClientMutexName); }));
    EXPECT_EQ(askService(msg::kEnsureClientRuns, true), msg::kPermitted);
    EXPECT_TRUE(platform::NamedMutex::exists(msg::kClientMutexName));
    EXPECT_NE(findProcess("velClient"), client);
}

TEST_F(VelServiceTest, ScriptAndDynamicLoaderBypassesAreRefused) {
    // A script whose "#!" line names the blocked program runs that program.
    const std::string script = path("velscript-" + std::to_string(::getpid()));
    std::ofstream(script) << "#!" << path(blocked) << "\n";
    fs::permissions(script,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec | fs::perms::others_read);
    EXPECT_TRUE(refused(runAs(kChildUid, script)));

    // The dynamic loader started as a program runs any program without an exec of it.
    const fs::path loader = fs::canonical("/lib64/ld-linux-x86-64.so.2");
    copyProgram(loader, loader.filename());
    const std::string dynamicProgram = "veldynamic-" + std::to_string(::getpid());
    copyProgram(fs::canonical("/bin/true"), dynamicProgram);
    EXPECT_TRUE(refused(runAs(kChildUid, path(loader.filename()), {path(dynamicProgram)})));
    // Root may (ldd does this).
    EXPECT_TRUE(runAs(0, path(loader.filename()), {path(dynamicProgram)}).ran());
}

TEST_F(VelServiceTest, StopMessageEndsTheServiceAndReleasesTheHeldStart) {
    // A client that cannot answer keeps the next question's start held.
    const pid_t client = findProcess("velClient");
    ASSERT_GT(client, 0);
    ::kill(client, SIGSTOP);
    copyProgram(fs::canonical("/proc/self/exe").parent_path() / "velks_static_helper", "velheld");
    ASSERT_TRUE(writeUserRules({{"velheld", kAllow | kSilent | applicationEntry}}));
    EXPECT_EQ(askService(msg::kRulesChanged), u"");
    const pid_t held = startAs(kChildUid, path("velheld"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(askService(msg::kStop), u"");
    EXPECT_TRUE(waitFor(held, 10s).ran());
    EXPECT_EQ(service->exitCodeWithin(10s), 0) << output();
    ::kill(client, SIGCONT);
}

}  // namespace
}  // namespace vel
