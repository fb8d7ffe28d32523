// The idle client and its memory: velClient runs as a separate process with
// an access-time window open (so the monitor ticks twice a second) and no
// requests; its CPU time over a measured period, and its resident memory
// with 1,000,000 portal rules loaded against an empty database.
//
// VEL_IDLE_SECONDS sets the idle period (default 10; the figure to report is
// a 60 s run: VEL_IDLE_SECONDS=60).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/rules/accessTimesDB.h"
#include "client/rules/protectionDB.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/slEncryptedFileObject.h"
#include "foundation/standardRequest.h"
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/SeqPacketSocket.h"

extern char** environ;

namespace vel {
namespace {

std::string programFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// A fresh set of the stack's folders for one client run.
struct runtimeFolders {
    std::string root;
    runtimeFolders() {
        std::string templ = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("VEL_COMMON_APPDATA", (root + "/appdata").c_str(), 1);
        ::setenv("VEL_ETC_DIR", (root + "/etc").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        ::setenv("VEL_PORTAL_URL", "http://127.0.0.1:9", 1);  // nothing listens; the first poll is far off anyway
    }
    ~runtimeFolders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

class clientRun {
public:
    clientRun() {
        std::string program = programFolder() + "/velClient";
        std::vector<char*> argv{program.data(), const_cast<char*>("--no-sweep"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once the pipes answer: the stores are loaded by then.
        const std::string ie = platform::pipePath(toUtf8(msg::kPipeClientIE));
        for (int i = 0; i < 60000 && pid_ > 0 && !platform::SeqPacketSocket::probe(ie); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~clientRun() {
        if (pid_ <= 0) return;
        platform::NamedEvent::signal("velEvent");
        int status = 0;
        for (int i = 0; i < 5000; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    bool ok() const { return pid_ > 0; }
    // User plus system CPU time so far, in seconds.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // VmRSS in kB.
    double residentKb() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
        return 0;
    }

private:
    pid_t pid_ = -1;
};

void openAccessWindow() {
    accessTimesDB times;
    times.load(dataFolder());
    times.addAccessTime(1, 0, 0, 23, 59, 127, kTokenAllWebsites | kTokenAllApplications, u"all day");
    times.save();
}

// With the all-day window open every website is allowed, unlisted ones too:
// proof that the client runs with the window the monitor ticks for.
bool windowIsOpen() {
    pipeConnection caller;
    if (caller.connect(msg::kPipeClientIE) != 0) return false;
    writeStandardRequest(caller.file(), {msg::kWebsiteCheck, u"", u"", u"unlisted.example", u"", 0});
    return msg::isMessage(readReply(caller.file(), msg::kPeerReplyCapacity), msg::kAllowed);
}

void BM_IdleClientCpu(benchmark::State& state) {
    const char* configured = std::getenv("VEL_IDLE_SECONDS");
    const int seconds = configured ? std::max(1, std::atoi(configured)) : 10;
    runtimeFolders folders;
    openAccessWindow();
    for (auto _ : state) {
        clientRun client;
        if (!client.ok()) {
            state.SkipWithError("velClient did not start");
            return;
        }
        if (!windowIsOpen()) {
            state.SkipWithError("the access-time window is not open in the client");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up work is not idle time
        const double before = client.cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double used = client.cpuSeconds() - before;
        state.SetIterationTime(wall);
        state.counters["idle_seconds"] = wall;
        state.counters["cpu_ms"] = used * 1000.0;
        state.counters["cpu_percent_of_one_core"] = 100.0 * used / wall;
        state.counters["rss_kB"] = client.residentKb();
    }
}
BENCHMARK(BM_IdleClientCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Site names like "s123456.example": the shape does not matter for the
// resident size of the database's packed entries much.
void writeRules(size_t count) {
    protectionDB db;
    db.load(dataFolder(), kPortalProtectionFile);
    for (size_t i = 0; i < count; ++i) {
        const wstr name = fromUtf8("s" + std::to_string(i) + ".rules-example.org");
        db.add(name, new protectedEntry(name, u"", u"", 0, kBlock | siteEntry));
    }
    db.save();
}

void BM_ClientResidentMemory(benchmark::State& state) {
    const size_t rules = static_cast<size_t>(state.range(0));
    runtimeFolders folders;
    if (rules) writeRules(rules);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        clientRun client;
        if (!client.ok()) {
            state.SkipWithError("velClient did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        state.counters["rules"] = static_cast<double>(rules);
        state.counters["rss_kB"] = client.residentKb();
    }
}
BENCHMARK(BM_ClientResidentMemory)->Arg(0)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vel

BENCHMARK_MAIN();
