#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/NamedMutex.h"
#include "platform/SharedLibrary.h"
#include "tests/support/TempDir.h"

using namespace platform;

namespace {
constexpr char kName[] = "Global\\VELCLIENT:479ED71B-20C8-4508-9870-DC843C6E2820";
}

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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto held = NamedMutex::create(kName);
        char byte = held.ok() ? 1 : 0;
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
    EXPECT_FALSE(NamedMutex::exists(kName));
    EXPECT_TRUE(NamedMutex::create(kName).ok());
    ::close(ready[0]);
    ::close(ready[1]);
}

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
