// The adapter as its callers see it: loaded by name, bound by name, gating
// real program starts of this test's child processes.
//
// The default marks cover every filesystem of the machine, so the callbacks
// see other processes' starts too: every policy here touches only files in the
// test's own folder and allows everything else at once.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kservices/velkservices.h"
#include "platform/SharedLibrary.h"
#include "tests/kservices/spawnHelper.h"

namespace {

using namespace std::chrono_literals;
using vel::kservicestest::runFromMemoryFileAs;
using vel::kservicestest::runProgram;
using vel::kservicestest::runProgramAs;
using vel::kservicestest::spawnProgram;
using vel::kservicestest::tempFolder;
using vel::kservicestest::waitExit;

// Binds the library's exports by name. bind succeeds only when the library loads and all ten
// lookups give a function.
struct exports {
    platform::SharedLibrary library;
    startKernelServicesFn start = nullptr;
    driverConnectedFn connected = nullptr;
    sendDriverMessageFn send = nullptr;
    terminateDriverFn terminate = nullptr;
    endKernelServicesFn end = nullptr;
    startingProcessUidFn startingUid = nullptr;
    openDriverPortFn openPort = nullptr;
    startFileAccessFn startFiles = nullptr;
    endFileAccessFn endFiles = nullptr;
    closeDriverPortFn closePort = nullptr;

    bool bind() {
        auto loaded = platform::SharedLibrary::load("velkservices.dll");
        if (!loaded) return false;
        library = loaded.release();
        start = library.function<startKernelServicesFn>("startKernelServices");
        connected = library.function<driverConnectedFn>("driverConnected");
        send = library.function<sendDriverMessageFn>("sendDriverMessage");
        terminate = library.function<terminateDriverFn>("terminateDriver");
        end = library.function<endKernelServicesFn>("endKernelServices");
        startingUid = library.function<startingProcessUidFn>("startingProcessUid");
        openPort = library.function<openDriverPortFn>("openDriverPort");
        startFiles = library.function<startFileAccessFn>("startFileAccess");
        endFiles = library.function<endFileAccessFn>("endFileAccess");
        closePort = library.function<closeDriverPortFn>("closeDriverPort");
        return start && connected && send && terminate && end && startingUid && openPort && startFiles && endFiles &&
               closePort;
    }
};

// Each UTF-16 unit from 0x80 up, surrogate halves included, becomes one '?'. The test's own paths
// are ASCII, so they compare exactly.
std::string utf8(const char16_t* text) {
    std::string out;
    for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

// What the callbacks saw, and the policy the image-event callback applies to
// files in the test folder.
struct imageEvent {
    std::string path;
    int32_t type;
    uint32_t pid;
};

// Shared between the callback threads and the tests under lock. changed is notified after each
// record, so waitFor rechecks its predicate.
struct observed {
    std::mutex lock;
    std::condition_variable changed;
    std::string folder;
    std::vector<imageEvent> images;       // starts of files in the folder
    // Each list stops growing at 100000 entries.
    std::vector<imageEvent> everyImage;   // every start, capped
    std::vector<uint32_t> exits, starts;  // all of them, capped
    // path, pid -> result; may set *pending. Null: allow.
    std::function<int32_t(const std::string&, uint32_t, int32_t*)> policy;

    void reset(const std::string& testFolder) {
        std::lock_guard guard(lock);
        // The trailing slash keeps a sibling folder whose name starts with the same text from
        // matching.
        folder = testFolder + "/";
        images.clear();
        everyImage.clear();
        exits.clear();
        starts.clear();
        policy = nullptr;
    }
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
        std::unique_lock guard(lock);
        // The lock is held while pred runs, so pred may read the lists directly. The result is
        // false when the limit passes with pred still false.
        return changed.wait_for(guard, limit, [&] { return pred(); });
    }
    size_t imagesNamed(const std::string& path) {
        return static_cast<size_t>(
            std::count_if(images.begin(), images.end(), [&](const imageEvent& e) { return e.path == path; }));
    }
};

// The callbacks take no context pointer, so they reach this state through one global.
observed seen;

// Every start is recorded, and a start outside the test folder, or any start while no folder is
// set, is allowed at once. For a folder file the policy runs on a copy taken under the lock but is
// called after the lock is released, so a slow policy blocks neither other callbacks nor
// setPolicy.
int32_t onImageEvent(const char16_t* path, int32_t type, uint32_t pid, uint32_t, int32_t* pending) {
    const std::string text = utf8(path);
    std::function<int32_t(const std::string&, uint32_t, int32_t*)> policy;
    {
        std::lock_guard guard(seen.lock);
        if (seen.everyImage.size() < 100000) seen.everyImage.push_back({text, type, pid});
        if (seen.folder.empty() || text.rfind(seen.folder, 0) != 0) return 1;
        seen.images.push_back({text, type, pid});
        policy = seen.policy;
    }
    seen.changed.notify_all();
    return policy ? policy(text, pid, pending) : 1;
}

void onProcessExit(uint32_t pid) {
    {
        std::lock_guard guard(seen.lock);
        if (seen.exits.size() < 100000) seen.exits.push_back(pid);
    }
    seen.changed.notify_all();
}

// Only starts whose flag is 1 are recorded.
void onProcessStart(uint32_t pid, int32_t flag) {
    {
        std::lock_guard guard(seen.lock);
        if (flag == 1 && seen.starts.size() < 100000) seen.starts.push_back(pid);
    }
    seen.changed.notify_all();
}

// Codes handed from the callback to a deciding thread, as the service's
// question threads do.
class decider {
public:
    void post(uint32_t code) {
        // Notified under the lock: the code may end the test, and with it this
        // decider, before an unlocked notify would have returned.
        std::lock_guard guard(lock_);
        codes_.push_back(code);
        ready_.notify_one();
    }
    // The thread sends codes oldest first and sends each one outside the lock, so post does not
    // wait on send. Once stopped, it still sends any queued codes before it returns.
    void run(sendDriverMessageFn send) {
        thread_ = std::thread([this, send] {
            std::unique_lock guard(lock_);
            for (;;) {
                ready_.wait(guard, [this] { return stop_ || !codes_.empty(); });
                if (codes_.empty()) return;
                const uint32_t code = codes_.front();
                codes_.pop_front();
                guard.unlock();
                send(code);
                guard.lock();
            }
        });
    }
    // Setting stop_ under the lock and then notifying wakes the thread. It drains what is queued
    // and ends, and is joined before the members go.
    ~decider() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<uint32_t> codes_;
    bool stop_ = false;
    std::thread thread_;
};

// Only bound, not started: each call must return quietly. openPort(0) gives 0, openPort(1) gives
// -22, and startingUid reports this process's uid with 1, but gives 0 for pid 0 or a null output.
TEST(kernelServicesLibrary, loadsByNameWithEveryExport) {
    exports lib;
    ASSERT_TRUE(lib.bind()) << "libvelkservices.so or one of its exports is missing";
    EXPECT_EQ(lib.connected(), 0);
    // Nothing started: these must be harmless.
    lib.send(velDecisionAllowed);
    lib.terminate();
    lib.end();
    EXPECT_EQ(lib.openPort(0), 0);
    lib.startFiles();
    lib.endFiles();
    lib.closePort();
    EXPECT_EQ(lib.openPort(1), -22);
    // The uid is filled in beforehand so the check shows it was overwritten.
    uint32_t uid = 12345;
    EXPECT_EQ(lib.startingUid(static_cast<uint32_t>(::getpid()), &uid), 1);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(lib.startingUid(0, &uid), 0);
    EXPECT_EQ(lib.startingUid(static_cast<uint32_t>(::getpid()), nullptr), 0);
}

class kernelServicesGate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.bind());
        // Bounds every wait of this fixture even if something goes wrong.
        ::setenv("VEL_KSERVICES_DECISION_LIMIT_MS", "10000", 1);
        ::setenv("VEL_KSERVICES_CALLBACK_LIMIT_MS", "10000", 1);
        ::unsetenv("VEL_KSERVICES_WATCH");
        ::unsetenv("VEL_KSERVICES_MAX_HELD");
        // With the folder set, the callback applies the policy only to this test's files.
        seen.reset(folder_.path());
        staticHelper_ = platform::programDirectory() + "velks_static_helper";
    }
    void TearDown() override {
        // The services end before the folder is cleared, and any later callback then allows at
        // once.
        lib_.end();
        ::unsetenv("VEL_KSERVICES_DECISION_LIMIT_MS");
        ::unsetenv("VEL_KSERVICES_CALLBACK_LIMIT_MS");
        ::unsetenv("VEL_KSERVICES_WATCH");
        ::unsetenv("VEL_KSERVICES_MAX_HELD");
        seen.reset("");
    }
    // Starts the services; false (the test then skips) where the gate cannot run.
    bool startGate() {
        // Polls up to 50 × 20 ms, one second, for the driver connection.
        lib_.start(onImageEvent, onProcessExit, onProcessStart);
        for (int i = 0; i < 50 && !lib_.connected(); ++i) std::this_thread::sleep_for(20ms);
        if (lib_.connected()) return true;
        // Ended so nothing started stays running when the test skips.
        lib_.end();
        return false;
    }
    void setPolicy(std::function<int32_t(const std::string&, uint32_t, int32_t*)> policy) {
        std::lock_guard guard(seen.lock);
        seen.policy = std::move(policy);
    }

    exports lib_;
    tempFolder folder_;
    std::string staticHelper_;
};

// Skips unless the test runs as root and the gate connects. The do/while(0) makes the macro one
// statement, and GTEST_SKIP returns from the test body.
#define START_GATE_OR_SKIP()                                                                                    \
    do {                                                                                                        \
        if (::geteuid() != 0) GTEST_SKIP() << "the program-start gate needs root (fanotify permission events)"; \
        if (!startGate())                                                                                       \
            GTEST_SKIP() << "fanotify with FAN_OPEN_EXEC_PERM is not available here "                           \
                            "(kernel without fanotify permission events, or no CAP_SYS_ADMIN)";                 \
    } while (0)

TEST_F(kernelServicesGate, refusesACopyUnderATestNameWhileOthersRun) {
    START_GATE_OR_SKIP();
    // Two copies of one program differ only in path, so only the path decides the refusal.
    const std::string refused = folder_.copyProgram("/bin/true", "velks-refused");
    const std::string allowed = folder_.copyProgram("/bin/true", "velks-allowed");
    setPolicy([&](const std::string& path, uint32_t, int32_t*) { return path == refused ? 0 : 1; });

    EXPECT_EQ(runProgram(refused), -EPERM);
    EXPECT_EQ(runProgram(allowed), 0);
    EXPECT_EQ(runProgram("/bin/true"), 0);
    // Callbacks may still append, so the lists are read under the lock.
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.imagesNamed(refused), 1u);
    EXPECT_EQ(seen.imagesNamed(allowed), 1u);
}

// A filesystem mounted after the gate started (a login's runtime folder, a
// memory stick) is marked too: a program copied there is still held.
TEST_F(kernelServicesGate, holdsStartsFromAFilesystemMountedLater) {
    START_GATE_OR_SKIP();
    const std::string mountPoint = folder_.file("late");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    if (::mount("velks-late", mountPoint.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Runs on every way out of the test, early returns included, and MNT_DETACH detaches the mount
    // even while it is busy.
    struct unmount {
        std::string path;
        ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmountAtEnd{mountPoint};
    const std::string refused = mountPoint + "/velks-late";
    {
        std::ifstream in("/bin/true", std::ios::binary);
        std::ofstream out(refused, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod(refused.c_str(), 0755), 0);
    setPolicy([refused](const std::string& path, uint32_t, int32_t*) { return path == refused ? 0 : 1; });
    // The gate marks it once it has seen the mount appear.
    int result = 0;
    // Retries up to 100 × 20 ms, since the refusal shows only once the gate has marked the new
    // mount.
    for (int i = 0; i < 100 && (result = runProgram(refused)) != -EPERM; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(result, -EPERM) << "a program on a filesystem mounted after the gate started was not held";
    EXPECT_EQ(runProgram("/bin/true"), 0);
}

TEST_F(kernelServicesGate, reportsAScriptsInterpreterButNotTheLoader) {
    START_GATE_OR_SKIP();
    // A dynamic program: the kernel opens ld.so for execution too.
    const std::string dynamicCopy = folder_.copyProgram("/bin/true", "velks-dynamic");
    // A script whose interpreter lives in the folder, where the policy can refuse it.
    const std::string interpreter = folder_.copyProgram(staticHelper_, "velks-interpreter");
    const std::string script = folder_.writeExecutable("velks-script", "#!" + interpreter + "\n");
    // The policy holds its own copies: the kernel's answer to a start does not
    // order the callback's reads before the test's end.
    auto refuseInterpreter = std::make_shared<std::atomic<bool>>(false);
    setPolicy([interpreter, refuseInterpreter](const std::string& path, uint32_t, int32_t*) {
        return path == interpreter && refuseInterpreter->load() ? 0 : 1;
    });

    const auto dynamicStart = spawnProgram(dynamicCopy);
    ASSERT_EQ(dynamicStart.error, 0);
    EXPECT_EQ(waitExit(dynamicStart.pid), 0);
    const auto scriptStart = spawnProgram(script);
    ASSERT_EQ(scriptStart.error, 0);
    EXPECT_EQ(waitExit(scriptStart.pid), 0);
    refuseInterpreter->store(true);
    EXPECT_EQ(runProgram(script), -EPERM) << "the script ran an interpreter the rules refuse";

    std::lock_guard guard(seen.lock);
    // Five events: the dynamic copy, then the script and its interpreter under the script's pid
    // twice, once allowed and once with the interpreter refused.
    ASSERT_EQ(seen.images.size(), 5u);
    EXPECT_EQ(seen.images[0].path, dynamicCopy);
    EXPECT_EQ(seen.images[0].pid, static_cast<uint32_t>(dynamicStart.pid));
    EXPECT_EQ(seen.images[0].type, velEventProcessStart);
    // The script's start, then its interpreter's, both of the script's process.
    EXPECT_EQ(seen.images[1].path, script);
    EXPECT_EQ(seen.images[1].pid, static_cast<uint32_t>(scriptStart.pid));
    EXPECT_EQ(seen.images[2].path, interpreter);
    EXPECT_EQ(seen.images[2].pid, static_cast<uint32_t>(scriptStart.pid));
    EXPECT_EQ(seen.images[3].path, script);
    EXPECT_EQ(seen.images[4].path, interpreter);
    // ld.so does not show up under the dynamic program's pid.
    const auto reports = std::count_if(seen.everyImage.begin(), seen.everyImage.end(), [&](const imageEvent& e) {
        return e.pid == static_cast<uint32_t>(dynamicStart.pid);
    });
    EXPECT_EQ(reports, 1);
}

// A copy of `program` whose ELF interpreter entry names `interpreter`
// instead of the loader; empty when the name does not fit in place.
std::string withInterpreter(const std::string& program, const std::string& interpreter, const std::string& to) {
    std::ifstream in(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return {};
    std::memcpy(&header, bytes.data(), sizeof header);
    // Reads the program headers with the 64-bit layout and gives up on any header that lies past
    // the end of the file.
    for (size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr entry;
        const size_t at = header.e_phoff + i * sizeof entry;
        if (at + sizeof entry > bytes.size()) return {};
        std::memcpy(&entry, bytes.data() + at, sizeof entry);
        if (entry.p_type != PT_INTERP) continue;
        // The new name and its terminating zero must fit in the existing entry, which must itself
        // lie inside the file.
        if (interpreter.size() + 1 > entry.p_filesz || entry.p_offset + entry.p_filesz > bytes.size()) return {};
        // The whole entry is zeroed first, so the shorter name stays terminated and the entry
        // keeps its size.
        std::memset(bytes.data() + entry.p_offset, 0, entry.p_filesz);
        std::memcpy(bytes.data() + entry.p_offset, interpreter.data(), interpreter.size());
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        ::chmod(to.c_str(), 0755);
        return to;
    }
    return {};
}

TEST_F(kernelServicesGate, childCannotRunAControlledProgramAroundTheGate) {
    START_GATE_OR_SKIP();
    constexpr uid_t child = 65534;  // nobody
    constexpr gid_t childGroup = 65534;
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << loader << " on this machine";
    folder_.openToEveryone();
    // Two controlled programs: one the loader can run, and one short-named
    // enough to be written over /bin/true's interpreter entry.
    const std::string game = folder_.copyProgram("/bin/true", "velks-game");
    const std::string staticGame = folder_.copyProgram(staticHelper_, "g");
    const std::string script = folder_.writeExecutable("velks-s1", "#!" + game + "\n");
    const std::string spacedScript = folder_.writeExecutable("velks-s2", "#! \t" + game + " -x\n");
    const std::string nestedScript = folder_.writeExecutable("velks-s3", "#!" + script + "\n");
    const std::string loaderScript = folder_.writeExecutable("velks-s4", "#!" + loader + " " + game + "\n");
    const std::string loaderCopy = folder_.copyProgram(loader, "velks-ld");
    const std::string loaderLink = folder_.file("velks-ldlink");
    ASSERT_EQ(::symlink(loader.c_str(), loaderLink.c_str()), 0);
    const std::string fakeLoader = withInterpreter("/bin/true", staticGame, folder_.file("velks-fake"));
    ASSERT_FALSE(fakeLoader.empty()) << "could not write the interpreter entry";

    // As the service would: root passes at once, the child's starts of the games are refused.
    setPolicy([this, game, staticGame](const std::string& path, uint32_t pid, int32_t*) {
        uint32_t uid = 0;
        if (lib_.startingUid(pid, &uid) && uid == 0) return 1;
        return path == game || path == staticGame ? 0 : 1;
    });
    // Root's run of the program whose interpreter entry names the static game need only start, so
    // any exit status of 0 or more passes.
    constexpr int anyExit = 1000;  // started; what the program then does is beside the point
    const struct {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        int rootStatus;
    } cases[] = {
        {"the game itself", game, {}, 0},
        {"a script whose #! line names the game", script, {}, 0},
        {"the same after blanks, with an argument", spacedScript, {}, 0},
        {"a script naming such a script", nestedScript, {}, 0},
        {"the loader running the game", loader, {game}, 0},
        {"a copy of the loader", loaderCopy, {game}, 0},
        {"a link to the loader", loaderLink, {game}, 0},
        {"a script whose #! line runs the loader", loaderScript, {}, 0},
        {"a program whose interpreter entry names a game", fakeLoader, {}, anyExit},
    };
    // Each way in must be refused to the child with -EPERM, while root gets the stated status.
    for (const auto& c : cases) {
        EXPECT_EQ(runProgramAs(child, childGroup, c.program, c.args), -EPERM) << c.what << ", as the child";
        const int asRoot = runProgram(c.program, c.args);
        if (c.rootStatus == anyExit)
            EXPECT_GE(asRoot, 0) << c.what << ", as root";
        else
            EXPECT_EQ(asRoot, c.rootStatus) << c.what << ", as root";
    }
    // An allowed start whose exec then fails (here: its file is open for
    // writing) must not leave the loader it named expected for the next exec
    // of the same process.
    const std::string failing = folder_.copyProgram("/bin/true", "velks-busy");
    ::chmod(failing.c_str(), 0777);
    // execfail keeps bash running after a failed exec. Holding the file open for writing on fd 3
    // makes its exec fail. The child must then be refused the loader running the game and so reach
    // exit 77, while root's loader run exits 0.
    const std::string trick =
        "shopt -s execfail; exec 3>>" + failing + "; exec " + failing + "; exec " + loader + " " + game + "; exit 77";
    EXPECT_EQ(runProgramAs(child, childGroup, "/bin/bash", {"-c", trick}), 77)
        << "the loader ran the game after a failed exec";
    EXPECT_EQ(runProgram("/bin/bash", {"-c", trick}), 0) << "root's loader start was refused";

    // Started from a memory file the program itself passes unseen (there is
    // no filesystem to mark), but a dynamic program's loader is then opened
    // inside no start the gate let through, which to the gate is the loader
    // started by hand: refused to anyone but root.
    EXPECT_EQ(runFromMemoryFileAs(child, childGroup, game), -EPERM) << "a dynamic program ran from a memory file";
    // The same memory-file start as root must run and exit 0.
    EXPECT_EQ(runFromMemoryFileAs(0, 0, game), 0) << "root's program from a memory file was refused";

    // Not every start by the child is refused: an allowed program still runs.
    EXPECT_EQ(runProgramAs(child, childGroup, "/bin/true"), 0);
    EXPECT_EQ(runProgramAs(child, childGroup, folder_.copyProgram("/bin/true", "velks-allowed")), 0);
}

TEST_F(kernelServicesGate, neverHoldsItsOwnProcess) {
    START_GATE_OR_SKIP();
    // Opens for execution, then fails as no known format: the open is the event.
    const std::string garbage = folder_.writeExecutable("velks-garbage", "not a program\n");
    setPolicy([](const std::string&, uint32_t, int32_t*) { return 0; });

    // execv in the test's own process returns only on failure. ENOEXEC shows the open passed and
    // then failed on format, where the gate's refusal would show as EPERM.
    char* const argv[] = {const_cast<char*>(garbage.c_str()), nullptr};
    errno = 0;
    EXPECT_EQ(::execv(garbage.c_str(), argv), -1);
    EXPECT_EQ(errno, ENOEXEC) << "the adapter's own process was held or refused";
    // The same file started by a child is refused, so the policy does apply to other processes.
    EXPECT_EQ(runProgram(garbage), -EPERM);
    std::lock_guard guard(seen.lock);
    for (const auto& e : seen.images) EXPECT_NE(e.pid, static_cast<uint32_t>(::getpid()));
}

// Four starts hold every callback at once, and the adapter's own exec must still finish within 5
// s.
TEST_F(kernelServicesGate, ownProcessPassesWhileEveryCallbackIsBusy) {
    START_GATE_OR_SKIP();
    const std::string blocked = folder_.copyProgram(staticHelper_, "velks-blocked");
    const std::string garbage = folder_.writeExecutable("velks-garbage", "not a program\n");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    setPolicy([&, released](const std::string& path, uint32_t, int32_t*) {
        // Every other folder path is refused, the garbage file included, so its ENOEXEC shows the
        // own process was never asked.
        if (path != blocked) return 0;
        ++asked;
        // Bounded at 20 s, so a release that never comes cannot hang the callback for good.
        released.wait_for(20s);
        return 1;
    });
    // As many starts as the adapter runs callbacks at once.
    constexpr int slots = 4;
    std::vector<std::future<int>> results;
    for (int i = 0; i < slots; ++i)
        results.push_back(std::async(std::launch::async, [&] { return runProgram(blocked); }));
    const bool allAsked = seen.waitFor([&] { return asked.load() == slots; });

    const auto before = std::chrono::steady_clock::now();
    char* const argv[] = {const_cast<char*>(garbage.c_str()), nullptr};
    errno = 0;
    const int result = ::execv(garbage.c_str(), argv);
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - before;
    // Released before the asserts, so the blocked starts end even when an assertion stops the
    // test.
    release.set_value();
    ASSERT_TRUE(allAsked) << "the blocked starts were not all asked about";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOEXEC);
    EXPECT_LT(took, 5s) << "the adapter's own start waited for busy callbacks";
    for (auto& started : results) {
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(started.get(), 0);
    }
}

// Each case marks the start pending and sends its code either from the callback itself before
// returning or from the deciding thread afterwards. An unknown code refuses like Denied.
TEST_F(kernelServicesGate, pendingDecisionsFromAnotherThread) {
    START_GATE_OR_SKIP();
    const std::string held = folder_.copyProgram(staticHelper_, "velks-pending");
    const struct {
        uint32_t code;
        bool decideBeforeReturning;  // the code arrives before the callback returns
        int expected;
    } cases[] = {
        {velDecisionAllowed, false, 0},     {velDecisionAllowedClientStopped, false, 0},
        {velDecisionDenied, false, -EPERM}, {12345, false, -EPERM},
        {velDecisionAllowed, true, 0},      {velDecisionDenied, true, -EPERM},
    };
    for (const auto& c : cases) {
        // Declared inside the loop: its destructor sends what is left and joins the thread at the
        // end of each case.
        decider questions;
        questions.run(lib_.send);
        setPolicy([&](const std::string&, uint32_t, int32_t* pending) {
            *pending = 1;
            if (c.decideBeforeReturning)
                lib_.send(c.code);
            else
                questions.post(c.code);
            return 0;
        });
        EXPECT_EQ(runProgram(held), c.expected) << "code " << c.code << (c.decideBeforeReturning ? " (early)" : "");
    }
}

TEST_F(kernelServicesGate, pendingStartWithoutDecisionIsRefusedAtTheLimitAndItsLateCodeDropped) {
    ::setenv("VEL_KSERVICES_DECISION_LIMIT_MS", "300", 1);
    START_GATE_OR_SKIP();
    const std::string held = folder_.copyProgram(staticHelper_, "velks-undecided");
    setPolicy([](const std::string&, uint32_t, int32_t* pending) {
        *pending = 1;
        return 0;
    });
    EXPECT_EQ(runProgram(held), -EPERM);
    // The late code of the timed-out start must not answer the next one.
    lib_.send(velDecisionAllowed);
    decider questions;
    questions.run(lib_.send);
    setPolicy([&](const std::string&, uint32_t, int32_t* pending) {
        *pending = 1;
        questions.post(velDecisionDenied);
        return 0;
    });
    EXPECT_EQ(runProgram(held), -EPERM);
}

TEST_F(kernelServicesGate, stuckCallbackDoesNotHoldTheStartPastItsLimit) {
    ::setenv("VEL_KSERVICES_CALLBACK_LIMIT_MS", "300", 1);
    START_GATE_OR_SKIP();
    const std::string stuck = folder_.copyProgram(staticHelper_, "velks-stuck");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The callback stays stuck for up to 20 s, yet the start is allowed once the 300 ms callback
    // limit passes.
    setPolicy([released](const std::string&, uint32_t, int32_t*) {
        released.wait_for(20s);
        return 0;
    });
    EXPECT_EQ(runProgram(stuck), 0);
    // Lets the stuck callback return before the services end.
    release.set_value();
}

TEST_F(kernelServicesGate, reportsStartsAndExitsWithTheirProcessIds) {
    START_GATE_OR_SKIP();
    // The static helper loads no interpreter, so it gives exactly one image event under its pid.
    const std::string program = folder_.copyProgram(staticHelper_, "velks-static");
    const auto started = spawnProgram(program);
    ASSERT_EQ(started.error, 0);
    ASSERT_EQ(waitExit(started.pid), 0);
    const auto pid = static_cast<uint32_t>(started.pid);
    auto has = [](const std::vector<uint32_t>& list, uint32_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    // Start and exit reports come through other callbacks, possibly after waitExit returns, so
    // each is waited for.
    EXPECT_TRUE(seen.waitFor([&] { return has(seen.starts, pid); })) << "no start reported for " << pid;
    EXPECT_TRUE(seen.waitFor([&] { return has(seen.exits, pid); })) << "no exit reported for " << pid;
    std::lock_guard guard(seen.lock);
    ASSERT_EQ(seen.images.size(), 1u);
    EXPECT_EQ(seen.images[0].pid, pid);
}

TEST_F(kernelServicesGate, burstOfStartsAllAnswered) {
    START_GATE_OR_SKIP();
    constexpr int burst = 300;
    const std::string program = folder_.copyProgram(staticHelper_, "velks-burst");
    decider questions;
    questions.run(lib_.send);
    std::atomic<int> asked{0};
    // fetch_add returns the earlier count, so even counts allow at once and odd counts wait for a
    // posted Allowed: 150 of each for a burst of 300.
    setPolicy([&](const std::string& path, uint32_t, int32_t* pending) {
        if (path != program) return 1;
        // Every other start waits for a decision from the deciding thread.
        if (asked.fetch_add(1) % 2 == 0) return 1;
        *pending = 1;
        questions.post(velDecisionAllowed);
        return 0;
    });
    // The shell starts the program burst times in the background, waits for each, and exits
    // nonzero if any of them failed; "$0" is the program passed after the script.
    const std::string script = "i=0; pids=''; while [ $i -lt " + std::to_string(burst) +
                               " ]; do \"$0\" & pids=\"$pids $!\"; i=$((i+1)); done; "
                               "fails=0; for p in $pids; do wait $p || fails=$((fails+1)); done; [ $fails -eq 0 ]";
    EXPECT_EQ(runProgram("/bin/sh", {"-c", script, program}), 0);
    EXPECT_EQ(asked.load(), burst);
}

TEST_F(kernelServicesGate, fullTableRefusesTheChildButLetsRootPass) {
    // Only the test's folder is marked: a full table refuses other accounts' starts.
    ::setenv("VEL_KSERVICES_WATCH", folder_.path().c_str(), 1);
    ::setenv("VEL_KSERVICES_MAX_HELD", "2", 1);
    START_GATE_OR_SKIP();
    constexpr uid_t child = 65534;
    folder_.openToEveryone();
    const std::string waiting = folder_.copyProgram(staticHelper_, "velks-waiting");
    const std::string other = folder_.copyProgram(staticHelper_, "velks-other");
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The policy holds copies of what it reads, since it may still run after the test's locals are
    // gone.
    setPolicy([waiting, asked](const std::string& path, uint32_t, int32_t* pending) {
        if (path != waiting) return 1;
        *pending = 1;  // a parent's decision that does not come
        ++*asked;
        // asked is not part of seen, so waitFor is woken explicitly to recheck it.
        seen.changed.notify_all();
        return 0;
    });
    std::vector<std::future<int>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [waiting] { return runProgramAs(child, child, waiting); }));
    ASSERT_TRUE(seen.waitFor([&] { return asked->load() == 2; })) << "the waiting starts were not all asked about";

    EXPECT_EQ(runProgramAs(child, child, other), -EPERM) << "a full table let the child's start pass unasked";
    EXPECT_EQ(runProgram(other), 0) << "root's start was refused";
    // Ending the services releases both waiting starts as allowed, so each run returns 0.
    lib_.end();
    for (auto& result : held) {
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(kernelServicesGate, endingTheServicesReleasesHeldStarts) {
    START_GATE_OR_SKIP();
    const std::string held = folder_.copyProgram(staticHelper_, "velks-held");
    std::atomic<int> asked{0};
    // Every start waits for a code that never comes, so the three stay held until the services
    // end.
    setPolicy([&](const std::string&, uint32_t, int32_t* pending) {
        ++asked;
        *pending = 1;  // never decided
        return 0;
    });
    constexpr int starts = 3;
    std::vector<std::future<int>> results;
    for (int i = 0; i < starts; ++i)
        results.push_back(std::async(std::launch::async, [&] { return runProgram(held); }));
    ASSERT_TRUE(seen.waitFor([&] { return asked.load() == starts; })) << "starts were not all asked about";
    for (auto& result : results)
        EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "a start was not held";

    const auto before = std::chrono::steady_clock::now();
    // Ending must release the held starts promptly and drop the driver connection.
    lib_.end();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(lib_.connected(), 0);
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
    }
}

TEST_F(kernelServicesGate, repeatedStartKeepsTheGateAndTerminateReleasesIt) {
    START_GATE_OR_SKIP();
    const std::string refused = folder_.copyProgram(staticHelper_, "velks-refused");
    setPolicy([](const std::string&, uint32_t, int32_t*) { return 0; });
    // A second start while running keeps the same gate connected, and the policy still refuses.
    lib_.start(onImageEvent, onProcessExit, onProcessStart);  // as the service's 100 ms retry does
    EXPECT_EQ(lib_.connected(), 1);
    EXPECT_EQ(runProgram(refused), -EPERM);
    // After terminate starts are no longer gated, but start and exit reports continue until the
    // services end.
    lib_.terminate();
    EXPECT_EQ(lib_.connected(), 0);
    EXPECT_EQ(runProgram(refused), 0);
    // Reports go on until the services end.
    const auto started = spawnProgram(refused);
    ASSERT_EQ(started.error, 0);
    ASSERT_EQ(waitExit(started.pid), 0);
    const auto pid = static_cast<uint32_t>(started.pid);
    EXPECT_TRUE(seen.waitFor([&] { return std::find(seen.exits.begin(), seen.exits.end(), pid) != seen.exits.end(); }));
}

}  // namespace
