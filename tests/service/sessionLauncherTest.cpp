// The launcher in a sandbox (everything as the invoking user): the client's
// environment holds only the VEL_* settings and the basics, a client that
// ends before taking its mutex is a failed launch, and the interface host
// joins the invoking user's display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "service/sessionLauncher.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<std::string> environmentIn(const std::string& file) {
    std::set<std::string> names;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('=')));
    return names;
}

class SessionLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        programs = runtime.dir() / "programs";
        fs::create_directory(programs);
        ::setenv("VEL_ENV_DUMP", (runtime.dir() / "client.env").c_str(), 1);
        ::setenv("VEL_SERVICE_ACCOUNT", "velservice-test-nobody", 1);
        ::setenv("SECRET_OF_THE_SERVICE", "1", 1);
        ::setenv("DISPLAY", ":77", 1);
    }
    void TearDown() override {
        for (const char* name : {"VEL_ENV_DUMP", "VEL_SERVICE_ACCOUNT", "SECRET_OF_THE_SERVICE", "DISPLAY"})
            ::unsetenv(name);
    }
    void writeProgram(const std::string& name, const std::string& body) {
        const std::string path = programs + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    test::ScopedRuntime runtime;
    std::string programs;
};

TEST_F(SessionLauncherTest, AClientThatEndsFirstFailsAndSeesACleanEnvironment) {
    writeProgram("velClient", "env > \"$VEL_ENV_DUMP\"; pwd >> \"$VEL_ENV_DUMP\"");
    // Run as root, a sandbox is only what $VEL_SERVICE_ACCOUNT names; as
    // anyone else it always is one.
    if (::geteuid() == 0) ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
    sessionLauncher launcher(sessionLauncherOptions{programs + "/", 5s, 20ms});
    ASSERT_TRUE(launcher.sandbox());
    EXPECT_FALSE(launcher.launchClient());
    const auto names = environmentIn(runtime.dir() / "client.env");
    EXPECT_TRUE(names.count("VEL_RUNTIME_DIR"));
    EXPECT_TRUE(names.count("VEL_ENV_DUMP"));
    EXPECT_TRUE(names.count("PATH"));
    EXPECT_FALSE(names.count("SECRET_OF_THE_SERVICE"));
    EXPECT_FALSE(names.count("DISPLAY"));
    // The working folder is the service's own.
    EXPECT_TRUE(names.count(programs));
}

TEST_F(SessionLauncherTest, AClientThatNeverTakesItsMutexIsEndedAtTheLimit) {
    writeProgram("velClient", "exec sleep 30");
    if (::geteuid() == 0) ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
    sessionLauncher launcher(sessionLauncherOptions{programs + "/", 300ms, 20ms});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(launcher.launchClient());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(SessionLauncherTest, TheRealClientIsLaunchedWithTheInterfaceHostOnTheUsersDisplay) {
    fs::copy_file(fs::canonical("/proc/self/exe").parent_path() / "velClient", programs + "/velClient");
    writeProgram("velci", "env > \"$VEL_ENV_DUMP.velci\"");
    if (::geteuid() == 0) ::setenv("VEL_SERVICE_ACCOUNT", "root", 1);
    ::setenv("VEL_SYSTEMCTL", "none", 1);
    ::setenv("VEL_PORTAL_URL", "http://127.0.0.1:9", 1);
    {
        sessionLauncher launcher(sessionLauncherOptions{programs + "/"});
        EXPECT_TRUE(launcher.launchClient());
        EXPECT_TRUE(sessionLauncher::clientRunning());
        EXPECT_TRUE(launcher.launchClient());  // running already: nothing more is started
        // The host writes its environment as it starts.
        EXPECT_TRUE(servicetest::eventually(
            [&] { return environmentIn(runtime.dir() / "client.env.velci").count("DISPLAY") == 1; }));
        launcher.endClient();
    }
    EXPECT_TRUE(servicetest::eventually([] { return !sessionLauncher::clientRunning(); }));
    ::unsetenv("VEL_SYSTEMCTL");
    ::unsetenv("VEL_PORTAL_URL");
}

}  // namespace
}  // namespace vel
