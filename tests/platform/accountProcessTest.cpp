// Starting a program as another account: what it keeps of root's powers.
#include "platform/AccountProcess.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

// The "CapEff:" and "CapAmb:" lines the started program writes of itself.
std::string capabilityLines(const std::string& file) {
    // Reads whatever the started shell wrote. A file that was never written yields empty text,
    // which mask then turns into the all-ones value.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Finds "name:" and parses the hex digits after it, skipping the tab first, so
// "CapEff:\t0000000000000020" gives 0x20, bit CAP_KILL. A missing line returns ~0, which matches
// no expected mask, so a missing file fails the test instead of passing as 0.
uint64_t mask(const std::string& lines, const std::string& name) {
    const size_t at = lines.find(name + ":");
    if (at == std::string::npos) return ~0ull;
    return std::strtoull(lines.c_str() + at + name.size() + 1, nullptr, 16);
}

}  // namespace

TEST(AccountProcess, KeepsOnlyTheCapabilitiesItIsGivenAcrossTheChangeOfUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
    auto nobody = platform::findAccount("nobody");
    if (!nobody) GTEST_SKIP() << "no account 'nobody' on this machine";
    vel::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);

    // Each case lists the capabilities handed to the program and the mask it expects in both the
    // effective and ambient sets. An empty list must leave 0, so nothing of root's powers survives
    // the change to "nobody".
    struct Case {
        std::vector<int> capabilities;
        uint64_t expected;
    } cases[] = {
        {{}, 0},
        {{CAP_KILL}, 1ull << CAP_KILL},
        {{CAP_KILL, CAP_SYS_PTRACE}, (1ull << CAP_KILL) | (1ull << CAP_SYS_PTRACE)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case writes to its own file, caps0 to caps2, so an earlier case's output can never
        // be read as a later one's.
        const std::string out = dir.path() + "/caps" + std::to_string(n++);
        platform::LaunchRequest request;
        request.program = "/bin/sh";
        request.arguments = {"-c", "grep -E '^Cap(Eff|Amb):' /proc/self/status > " + out};
        request.account = *nobody;
        request.capabilities = c.capabilities;
        auto started = platform::launchProcess(request);
        ASSERT_TRUE(started.ok()) << started.error().message;
        // Polls up to 500 × 10 ms = 5 s for the shell to end before its output is read.
        for (int i = 0; i < 500 && !started.value().ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string lines = capabilityLines(out);
        SCOPED_TRACE(lines);
        EXPECT_EQ(mask(lines, "CapEff"), c.expected);
        EXPECT_EQ(mask(lines, "CapAmb"), c.expected);
    }
}
