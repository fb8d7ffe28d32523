/*
 * Tests the platform layer's named mutex, shared-library loader and file helpers. The mutex tests
 * check that a second holder is refused, that the name is freed when its holder dies, and that a
 * query never takes the lock. The file tests place a FIFO, links, a folder, a socket, or another
 * account's file where a private file belongs. Each such file must be refused without being
 * followed or waited on, and a socket must get exactly the mode it was asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/NamedMutex.h"
#include "platform/SeqPacketSocket.h"
#include "platform/SharedLibrary.h"
#include "tests/support/TempDir.h"

using namespace platform;

namespace {
// The one mutex name shared by every NamedMutex test below.
constexpr char kName[] = "Global\\VELCLIENT:479ED71B-20C8-4508-9870-DC843C6E2820";
}

// While the first holder is in scope, a second create of the same name fails with EEXIST. Once
// that holder is destroyed, exists reports false again.
TEST(NamedMutex, HeldUntilReleasedAndSecondHolderRefused) {
    vel::test::ScopedRuntime runtime;
    EXPECT_FALSE(NamedMutex::exists(kName));
    {
        auto held = NamedMutex::create(kName);
        ASSERT_TRUE(held.ok()) << held.error().message;
        EXPECT_TRUE(NamedMutex::exists(kName));
        auto second = NamedMutex::create(kName);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, EEXIST);
    }
    EXPECT_FALSE(NamedMutex::exists(kName));
}

TEST(NamedMutex, ReleasedWhenTheHolderDies) {
    vel::test::ScopedRuntime runtime;
    // The pipe tells the parent when the child has tried to take the mutex, so the exists check
    // below cannot run before the child's create. A byte of 1 means the create succeeded.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto held = NamedMutex::create(kName);
        char byte = held.ok() ? 1 : 0;
        // The child then pauses, still holding the mutex, until the parent kills it.
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_TRUE(NamedMutex::exists(kName));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // After the child is killed and reaped, the name must be free without any cleanup by its
    // holder, and a fresh create must succeed.
    EXPECT_FALSE(NamedMutex::exists(kName));
    EXPECT_TRUE(NamedMutex::create(kName).ok());
    ::close(ready[0]);
    ::close(ready[1]);
}

// fileNameFor turns "velc.dll" into "libvelc.so" and leaves "libm.so.6" as it is. Loading a
// missing library returns an error, looking up an unknown symbol gives null, and a
// default-constructed library gives null for any symbol.
TEST(SharedLibrary, MapsWindowsNamesAndFailsCleanly) {
    EXPECT_EQ(SharedLibrary::fileNameFor("velc.dll"), "libvelc.so");
    EXPECT_EQ(SharedLibrary::fileNameFor("libm.so.6"), "libm.so.6");
    auto missing = SharedLibrary::load("doesNotExist.dll");
    EXPECT_FALSE(missing.ok());
    auto libm = SharedLibrary::load("libm.so.6");
    ASSERT_TRUE(libm.ok());
    EXPECT_NE(libm.value().symbol("cos"), nullptr);
    EXPECT_EQ(libm.value().symbol("noSuchFunction"), nullptr);
    SharedLibrary empty;
    EXPECT_EQ(empty.symbol("cos"), nullptr);
}

// Whatever another account plants where a rule or lock file belongs is
// refused at once: never followed, never waited on.
TEST(PlantedFiles, AreRefusedWithoutFollowingOrWaiting) {
    vel::test::TempDir dir;
    const std::string real = dir / "real";
    ::close(::open(real.c_str(), O_WRONLY | O_CREAT, 0600));
    // Each case places one kind of entry at a fresh path. Both the read opener and the
    // private-file opener must then refuse it.
    struct planted {
        const char* what;
        std::function<bool(const std::string&)> plant;
    };
    const std::vector<planted> cases = {
        {"a FIFO (an open would wait for a writer)",
         [](const std::string& p) { return ::mkfifo(p.c_str(), 0666) == 0; }},
        {"a link to a real file", [&](const std::string& p) { return ::symlink(real.c_str(), p.c_str()) == 0; }},
        {"a dangling link", [&](const std::string& p) { return ::symlink((dir / "nowhere").c_str(), p.c_str()) == 0; }},
        {"a folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0777) == 0; }},
        {"a socket",
         [](const std::string& p) {
             const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
             return bindLocalSocket(fd, p, 0666).ok();
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("planted" + std::to_string(n++));
        // A FIFO would block an ordinary open until a writer came, so getting a refusal back at
        // all shows that the open did not wait.
        ASSERT_TRUE(c.plant(path));
        EXPECT_FALSE(openFileForReading(path).ok());
        EXPECT_FALSE(openPrivateFile(path, 0600).ok());
        // After every case the real file must still be 0600, which shows that no mode was changed
        // through a link pointing at it.
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "nothing was changed through a link";
    }
    // The real file still opens, so the refusals come from the placed entries and not from the
    // folder.
    EXPECT_TRUE(openFileForReading(real).ok());
}

// The file and folder are handed to uid 65534, which is not the test's account. openPrivateFile
// refuses that file with EPERM, and preparePrivateDirectory refuses that folder. Once the folder
// belongs to root again, the same call tightens its mode from 0777 to 0700.
TEST(PlantedFiles, AnotherAccountsFileOrFolderIsNotAdopted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
    vel::test::TempDir dir;
    const std::string file = dir / "lock";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0666));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto opened = openPrivateFile(file, 0600);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, EPERM);

    const std::string folder = dir / "mutex";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(preparePrivateDirectory(folder, 0700).ok());
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    EXPECT_TRUE(preparePrivateDirectory(folder, 0700).ok()) << "our own folder is made private";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// With umask 022, a socket asked for 0666 would come out as 0644 if the umask were left in force.
// So each mode must appear exactly on the socket file, checked with lstat.
TEST(LocalSocket, GetsExactlyItsModeWhateverTheUmask) {
    vel::test::TempDir dir;
    const mode_t saved = ::umask(022);
    for (unsigned mode : {0666u, 0600u}) {
        const std::string path = dir / ("socket" + std::to_string(mode));
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_TRUE(bindLocalSocket(fd, path, mode).ok());
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        ::close(fd);
    }
    EXPECT_EQ(::umask(saved), 022u) << "the process's umask is given back";
}

// A thread queries the name in a loop while the main thread creates and drops the mutex 2000
// times. A single refused create would mean that a query held the lock for a moment.
TEST(NamedMutex, IsPrivateToItsHolderAndAQueryNeverTakesIt) {
    vel::test::ScopedRuntime runtime;
    std::atomic<bool> done{false};
    // A query that took the lock even for a moment would turn some of these starts away.
    std::thread asker([&] {
        while (!done) (void)NamedMutex::query(kName);
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i) refused += !NamedMutex::create(kName).ok();
    done = true;
    asker.join();
    EXPECT_EQ(refused, 0);
    auto held = NamedMutex::create(kName);
    ASSERT_TRUE(held.ok());
    // While the mutex is held, its folder must be 0700 and its lock file 0600, so no other account
    // can reach them.
    struct stat st {};
    ASSERT_EQ(::stat(mutexDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(NamedMutex::lockFilePath(kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
