// "velService install" and the run without systemd, as separate processes.
// Service control is off ($VEL_SYSTEMCTL=none) and the unit goes to a
// temporary folder, so the machine's systemd is never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/pipeMessages.h"
#include "platform/Environment.h"
#include "platform/SeqPacketSocket.h"
#include "tests/service/serviceTestSupport.h"
#include "tests/support/TempDir.h"

namespace vel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string programFolder() { return fs::canonical("/proc/self/exe").parent_path(); }

// Runs a command line and gives back its standard output and error.
std::pair<int, std::string> capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, out};
    std::array<char, 512> buffer{};
    while (size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

constexpr const char* kBrowserFolders[] = {"VEL_CHROMIUM_POLICY_DIR", "VEL_APPLICATIONS_DIR", "VEL_XDG_CONFIG_DIR"};

class ServiceInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        units = runtime.dir() / "units";
        fs::create_directory(units);
        ::setenv("VEL_SYSTEMD_UNIT_DIR", units.c_str(), 1);
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        // The browser policy and the helper's desktop entry land in the sandbox too.
        for (const char* name : kBrowserFolders) {
            const fs::path folder = fs::path(runtime.dir().path()) / name;
            fs::create_directories(folder);
            ::setenv(name, folder.c_str(), 1);
        }
        // The invoking account stands for the service account: nothing is created.
        ::setenv("VEL_SERVICE_ACCOUNT", ::getenv("USER") && *::getenv("USER") ? ::getenv("USER") : "root", 1);
    }
    void TearDown() override {
        for (const char* name : {"VEL_SYSTEMD_UNIT_DIR", "VEL_SYSTEMCTL", "VEL_SERVICE_ACCOUNT"}) ::unsetenv(name);
        for (const char* name : kBrowserFolders) ::unsetenv(name);
    }
    std::pair<int, std::string> install(const std::string& argument) {
        return capture(programFolder() + "/velService " + argument);
    }

    test::ScopedRuntime runtime;
    std::string units;
};

TEST_F(ServiceInstallTest, InstallInAnyCaseWritesTheUnitOnceAndTheFolders) {
    for (const char* argument : {"INSTALL", "install", "Install"}) {
        const auto [code, output] = install(argument);
        EXPECT_EQ(code, 0) << argument;
        // Only the first install writes; a second changes and prints nothing.
        EXPECT_EQ(output, std::string(argument) == "INSTALL" ? "Service installed successfully\n" : "") << argument;
    }
    const std::string unit = units + "/velService.service";
    std::ifstream in(unit);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const char* line : {"Description=Velmora Blocker Service Manager\n", "RefuseManualStop=yes\n", "Type=notify\n",
                             "Restart=always\n", "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("ExecStart=" + programFolder() + "/velService\n"), std::string::npos);

    struct folder {
        std::string path;
        unsigned mode;
    };
    for (const auto& f : {folder{platform::runtimeDir() + "/pipe", 0755}, folder{platform::mutexDir(), 0700},
                          folder{platform::commonAppDataDir() + "/velmora/tamberly", 0700}}) {
        struct stat info {};
        ASSERT_EQ(::lstat(f.path.c_str(), &info), 0) << f.path;
        EXPECT_EQ(info.st_mode & 07777, f.mode) << f.path;
    }
    // The browser's managed policy and the helper's desktop entry come with the service.
    const fs::path root = runtime.dir().path();
    for (const fs::path& written :
         {root / "VEL_CHROMIUM_POLICY_DIR" / "velmora.json", root / "VEL_APPLICATIONS_DIR" / "velBHO.desktop"})
        EXPECT_TRUE(fs::is_regular_file(written)) << written;
}

TEST_F(ServiceInstallTest, TheWrittenUnitPassesSystemdsCheckWithoutAWarning) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    // A setting whose text systemd would otherwise read differently.
    ::setenv("VEL_DEMO_NOTE", "50% \"quoted\" back\\slash", 1);
    ASSERT_EQ(install("install").first, 0);
    ::unsetenv("VEL_DEMO_NOTE");
    const auto [code, output] = capture("/usr/bin/systemd-analyze verify " + units + "/velService.service");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, "");
}

TEST_F(ServiceInstallTest, AnUnreachableUnitFolderIsReported) {
    ::setenv("VEL_SYSTEMD_UNIT_DIR", (units + "/missing").c_str(), 1);
    EXPECT_EQ(install("install"), std::make_pair(1, std::string("OpenSCManager failed (2)\n")));
}

TEST_F(ServiceInstallTest, ARunWithoutSystemdEndsOnSigterm) {
    // The gate, when it connects, watches an empty folder only.
    ::setenv("VEL_KSERVICES_WATCH", (runtime.dir() / "units").c_str(), 1);
    servicetest::serviceProcess service(runtime.dir() / "service.out");
    const std::string pipe = platform::pipePath(toUtf8(msg::kPipeService));
    ASSERT_TRUE(servicetest::eventually([&] { return platform::SeqPacketSocket::probe(pipe); }));
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.exitCodeWithin(5s), 0);
    EXPECT_FALSE(platform::SeqPacketSocket::probe(pipe));
    ::unsetenv("VEL_KSERVICES_WATCH");
    // The service launched the client at its start; it outlives the service.
    if (pid_t client = servicetest::findProcess("velClient"); client > 0) ::kill(client, SIGKILL);
}

}  // namespace
}  // namespace vel
