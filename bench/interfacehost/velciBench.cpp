// velci's costs as the user meets them, on a display of its own (Xvfb) with
// the real velClient: the time from a website check that needs the parent
// to the challenge page loaded with its title (the view created on demand),
// velci's CPU while the countdown runs, and the resident memory of velci
// with its engine processes while hidden and while shown.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "client/enforcement/requestHandler.h"
#include "client/rules/protectedEntry.h"
#include "client/rules/protectionDB.h"
#include "client/rules/settingBucket.h"
#include "foundation/slEncryptedFileObject.h"
#include "platform/SharedLibrary.h"
#include "tests/interfacehost/desktopSession.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
// Program names are appended to this string directly, as in kBin + "velci".
const std::string kBin = platform::programDirectory();

// One stack for every benchmark: a display, a bus, the client and velci.
class stack {
public:
    // A single stack is built on first use and shared by all three benchmarks. A failed start is
    // recorded in why_ rather than thrown.
    static stack& get() {
        static stack s;
        return s;
    }
    // why_ stays empty only when every start step succeeded.
    bool up() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    pid_t velci() const { return velci_.pid(); }

    // Re-reads the whole of client.log on every call, so each count sees everything logged so far.
    std::string log() const {
        std::ifstream in(runtime_.dir() / "client.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The next search starts one past the previous match, so overlapping matches count too: "aa"
    // occurs twice in "aaa". Callers compare against a count taken beforehand, so older lines
    // cannot satisfy a new wait.
    int seen(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    // Polls every millisecond; returns false once limit (20 s by default) passes without count
    // matches.
    bool waitSeen(const std::string& line, int count, std::chrono::milliseconds limit = 20s) const {
        const auto end = clock_type::now() + limit;
        while (clock_type::now() < end) {
            if (seen(line) >= count) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Starts velci again with the view kept `seconds` after the window hid.
    bool keepView(int seconds) {
        // The constructor starts velci with 0 and keepSeconds_ starts at 0, so asking for 0 first
        // does not restart velci.
        if (seconds == keepSeconds_) return true;
        // The count is taken before velci ends, so its next connection shows up as one more line.
        const int connections = seen("interface host connected");
        velci_.end();
        velci_ = vel::test::program({kBin + "velci", "--keep-view-seconds", std::to_string(seconds)},
                                    runtime_.dir() / "velci.log");
        keepSeconds_ = seconds;
        return waitSeen("interface host connected", connections + 1);
    }
    // velCheck runs on its own thread, so the caller can wait for the page and answer the
    // challenge while it runs. The future yields its output.
    std::future<std::string> check(const std::string& what) const {
        return std::async(std::launch::async, [what] { return vel::test::output(kBin + "velCheck " + what); });
    }
    // Types the password into the shown challenge page.
    void answer(const std::string& password) const {
        // search --sync waits for a visible window with that title, and timeout bounds the wait at
        // 20 s. The first line of the output is used as the window id.
        const std::string ids =
            vel::test::output("timeout 20 xdotool search --sync --onlyvisible --name 'Velmora Tamberly'");
        const std::string window = ids.substr(0, ids.find('\n'));
        // After a 200 ms pause the window is focused, the password is typed with 10 ms between
        // keys, and Return is pressed.
        std::this_thread::sleep_for(200ms);
        vel::test::output("xdotool windowfocus --sync " + window + " type --delay 10 '" + password + "'");
        vel::test::output("xdotool windowfocus --sync " + window + " key Return");
    }

private:
    // The session comes up first; on failure the constructor returns with why_ set. The rule and
    // settings files are then written, before velClient starts, so the client loads them. velci
    // starts last, and its connection is awaited in the client log.
    stack() {
        why_ = session_.start();
        if (!why_.empty()) return;
        ::setenv("VEL_SERVICE_ACCOUNT", ::getpwuid(::geteuid())->pw_name, 1);
        ::setenv("VEL_SYSTEMCTL", "none", 1);
        // The data folder must exist before the rule and settings files are written into it.
        std::filesystem::create_directories(vel::dataFolder());
        vel::protectionDB user;
        user.load(vel::dataFolder(), vel::kUserProtectionFile);
        // A single challenge rule, with rating 0, for the host that the challenge benchmarks
        // check.
        user.add(u"challenge.example",
                 new vel::protectedEntry(u"challenge.example", u"", u"", 0, vel::kChallenge | vel::siteEntry));
        user.save();
        vel::settingBucket settings;
        settings.load(vel::dataFolder());
        settings.setNumber(vel::kKeyCurrentMode, vel::kModeProtectionOn | vel::kModeUnlistedAllowed);
        settings.setString(vel::kKeyPassword, u"parent123");
        settings.setString(vel::kKeyBeepsOff, u"1");
        settings.save();
        // The client's output goes to client.log, which seen and waitSeen read.
        client_ = vel::test::program({kBin + "velClient", "--no-sweep"}, runtime_.dir() / "client.log");
        // The view goes as soon as the window hides: every challenge creates it anew.
        velci_ = vel::test::program({kBin + "velci", "--keep-view-seconds", "0"}, runtime_.dir() / "velci.log");
        if (!waitSeen("interface host connected", 1)) why_ = "velci did not connect";
    }

    // The first start failure; empty while everything is running.
    std::string why_;
    vel::test::ScopedRuntime runtime_;
    vel::test::desktopSession session_;
    vel::test::program client_;
    vel::test::program velci_;
    // The keep-view argument velci was last started with.
    int keepSeconds_ = 0;
};

// velci and every process below it (the engine's web and network processes).
std::vector<pid_t> family(pid_t root) {
    // out grows while it is scanned, so the children of children are found as well. Each pass
    // scans all of /proc for processes whose parent is out[i].
    std::vector<pid_t> out{root};
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // Skips entries of /proc that are not process ids, such as "self".
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // Fields are read after the last ')' so that a command name containing spaces or
            // parentheses cannot shift them. For "123 (Web Content) S 100 ...", for example, state
            // is S and parent is 100.
            const size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state;
            pid_t parent;
            rest >> state >> parent;
            if (parent == out[i]) out.push_back(std::stoi(name));
        }
    }
    return out;
}

// rfind(field, 0) == 0 tests for a line starting with field. stol skips the spaces and stops at "
// kB". A missing file or field gives 0, as for a process that exited between listing and reading.
long fieldKb(pid_t pid, const char* file, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// RSS counts shared pages in every process that maps them; PSS divides them among the sharers, so
// the PSS sum does not double-count. Both are converted from kB to MB.
void memory(benchmark::State& state, pid_t root) {
    long rss = 0, pss = 0;
    const auto processes = family(root);
    for (pid_t pid : processes) {
        rss += fieldKb(pid, "status", "VmRSS:");
        pss += fieldKb(pid, "smaps_rollup", "Pss:");
    }
    state.counters["rss_MB"] = rss / 1024.0;
    state.counters["pss_MB"] = pss / 1024.0;
    state.counters["processes"] = static_cast<double>(processes.size());
}

// utime and stime are in clock ticks and are divided by _SC_CLK_TCK; for example, 250 ticks at 100
// per second is 2.5 s.
double cpuSeconds(pid_t root) {
    double total = 0;
    for (pid_t pid : family(root)) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
        long utime = 0, stime = 0;
        rest >> utime >> stime;
        total += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// Manual time covers only the interval from the check to the page-loaded line. Answering the
// challenge and the pause afterwards are left out.
void BM_RequestToChallengePage(benchmark::State& state) {
    stack& s = stack::get();
    if (!s.up()) return state.SkipWithError(s.why().c_str());
    // 0: the window program and its view are made for every challenge; 30:
    // a challenge soon after another finds them still there.
    if (!s.keepView(static_cast<int>(state.range(0)))) return state.SkipWithError("velci did not come back");
    std::vector<double> samples;
    for (auto _ : state) {
        // The count of earlier loads; the wait below needs one more.
        const int before = s.seen("page loaded: challenge.htm");
        const auto t0 = clock_type::now();
        auto reply = s.check("site challenge.example");
        if (!s.waitSeen("page loaded: challenge.htm", before + 1)) return state.SkipWithError("no challenge page");
        const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1000);
        s.answer("parent123");
        if (reply.get() != "permitted") return state.SkipWithError("the challenge was not permitted");
        std::this_thread::sleep_for(300ms);  // the window hides and the view goes
    }
    std::sort(samples.begin(), samples.end());
    // With 20 iterations, p50 is sample 10 and p99 is index min(19, 19), the slowest sample.
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_RequestToChallengePage)
    ->ArgName("keepViewSeconds")
    ->Arg(0)
    ->Arg(30)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// keepView(0) makes the view go as soon as the window hides.
void BM_ResidentMemory(benchmark::State& state) {
    stack& s = stack::get();
    if (!s.up()) return state.SkipWithError(s.why().c_str());
    // Hidden means the window program has gone.
    if (!s.keepView(0)) return state.SkipWithError("velci did not come back");
    // Argument 1 measures with a challenge on screen, 0 with none.
    const bool shown = state.range(0) != 0;
    if (shown) {
        // A challenge brings the window and the view up; it is answered after the measurement.
        const int before = s.seen("page loaded: challenge.htm");
        auto reply = s.check("site challenge.example");
        if (!s.waitSeen("page loaded: challenge.htm", before + 1)) return state.SkipWithError("no challenge page");
        // A 1.5 s pause lets the processes settle before their memory is read.
        std::this_thread::sleep_for(1500ms);
        for (auto _ : state) {
            memory(state, s.velci());
            // One manual second per iteration; the counters carry the actual result.
            state.SetIterationTime(1);
        }
        s.answer("parent123");
        // Waits for velCheck to finish, so its challenge does not carry into the next benchmark.
        reply.get();
    } else {
        std::this_thread::sleep_for(1500ms);
        for (auto _ : state) {
            memory(state, s.velci());
            state.SetIterationTime(1);
        }
    }
}
BENCHMARK(BM_ResidentMemory)->ArgName("shown")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();

// Grants the temporary access time so that the countdown runs (ticks twice a second).
bool countdownRuns(stack& s) {
    // A grant already in the log means the countdown is running, so no second challenge is raised.
    if (s.seen("Challenged OK Enable 20 Minute Access Time") > 0) return true;
    const int before = s.seen("page loaded: challenge.htm");
    auto reply = s.check("site accessTimeOn");
    if (!s.waitSeen("page loaded: challenge.htm", before + 1)) return false;
    s.answer("parent123");
    return reply.get() == "permitted";
}

void BM_IdleCpuWithCountdown(benchmark::State& state) {
    stack& s = stack::get();
    if (!s.up()) return state.SkipWithError(s.why().c_str());
    if (!countdownRuns(s)) return state.SkipWithError("no temporary access time");
    // Waits one second before the first CPU reading.
    std::this_thread::sleep_for(1s);
    for (auto _ : state) {
        const double before = cpuSeconds(s.velci());
        const auto t0 = clock_type::now();
        // CPU time over a 10 s window. For example, 0.3 s of CPU over 10.0 s of wall time reports
        // 3 percent of one core.
        std::this_thread::sleep_for(10s);
        const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * (cpuSeconds(s.velci()) - before) / wall;
    }
}
BENCHMARK(BM_IdleCpuWithCountdown)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
