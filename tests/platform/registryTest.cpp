/*
 * Tests the file-backed registry, which keeps values under a key path matched without regard to
 * case, in three separate roots. Each root is a text file named registry in registryDir, made of
 * [key] headers and name=value lines, with a registry.lock file beside it. Writes take that lock
 * file. It must not be a link, and it stays 0600. A write fails with EWOULDBLOCK rather than
 * waiting when another descriptor holds the lock. Damaged lines are skipped and the rest of the
 * file still serves values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/Registry.h"
#include "tests/support/TempDir.h"

using namespace platform;

namespace {

// The key path shared by the tests. Backslashes separate its parts.
constexpr char kKey[] = "Software\\Velmora\\Tamberly";

TEST(RegistryTest, ValuesByKeyPathIgnoringCase) {
    vel::test::ScopedRuntime runtime;
    EXPECT_FALSE(registryKeyExists(RegistryRoot::currentUser, kKey));
    EXPECT_FALSE(registryGetValue(RegistryRoot::currentUser, kKey, "pcID"));

    ASSERT_TRUE(registrySetValue(RegistryRoot::currentUser, kKey, "pcID", "abc=1"));
    // The second set spells the key and the value name in other cases, so it overwrites "abc=1"
    // instead of adding a value. That is why a read with a third spelling returns "xyz".
    ASSERT_TRUE(registrySetValue(RegistryRoot::currentUser, "software\\velmora\\TAMBERLY", "PCID", "xyz"));
    EXPECT_TRUE(registryKeyExists(RegistryRoot::currentUser, "SOFTWARE\\VELMORA\\TAMBERLY"));
    EXPECT_EQ(registryGetValue(RegistryRoot::currentUser, kKey, "pcid"), "xyz");
    // The roots are separate stores.
    EXPECT_FALSE(registryKeyExists(RegistryRoot::localMachine, kKey));
    EXPECT_FALSE(registryKeyExists(RegistryRoot::clientShared, kKey));

    // Refused texts change nothing.
    EXPECT_FALSE(registrySetValue(RegistryRoot::currentUser, kKey, "a=b", "1"));
    // A value name with "=" and a value with a newline and a section header would break the line
    // format, so both sets fail. A key name with "]" is refused for the same reason, and the check
    // on "Other" shows that no section was added.
    EXPECT_FALSE(registrySetValue(RegistryRoot::currentUser, kKey, "line", "1\n[Other]"));
    EXPECT_FALSE(registryCreateKey(RegistryRoot::currentUser, "bad]key"));
    EXPECT_FALSE(registryKeyExists(RegistryRoot::currentUser, "Other"));
}

// Deleting "a\\b" removes A\\B and its subkey A\\B\\C, but keeps A\\BC, whose text merely starts
// the same. Deleting a missing key still reports success.
TEST(RegistryTest, DeletingAKeyTakesItsSubkeysButNotItsNamesakes) {
    vel::test::ScopedRuntime runtime;
    ASSERT_TRUE(registryCreateKey(RegistryRoot::localMachine, "A\\B"));
    ASSERT_TRUE(registrySetValue(RegistryRoot::localMachine, "A\\B\\C", "v", "1"));
    ASSERT_TRUE(registryCreateKey(RegistryRoot::localMachine, "A\\BC"));
    ASSERT_TRUE(registryDeleteKey(RegistryRoot::localMachine, "a\\b"));
    EXPECT_FALSE(registryKeyExists(RegistryRoot::localMachine, "A\\B"));
    EXPECT_FALSE(registryKeyExists(RegistryRoot::localMachine, "A\\B\\C"));
    EXPECT_TRUE(registryKeyExists(RegistryRoot::localMachine, "A\\BC"));
    EXPECT_TRUE(registryDeleteKey(RegistryRoot::localMachine, "Missing"));
}

TEST(RegistryTest, DamagedLinesAreSkipped) {
    vel::test::ScopedRuntime runtime;
    ASSERT_TRUE(registryCreateKey(RegistryRoot::currentUser, "First"));
    // Replaces the whole file. It now holds a value before any section, a line without "=", a line
    // with an empty name and an unclosed section header, next to one good value under [Key].
    std::ofstream(registryDir(RegistryRoot::currentUser) + "/registry")
        << "orphan=1\n[Key]\nnoequals\n=empty\nname=value\n[broken\n\0\n";
    EXPECT_EQ(registryGetValue(RegistryRoot::currentUser, "Key", "name"), "value");
    // "First" was only in the replaced content, so it is gone: reads go by the file as it is now.
    EXPECT_FALSE(registryKeyExists(RegistryRoot::currentUser, "First"));
    ASSERT_TRUE(registrySetValue(RegistryRoot::currentUser, "Key", "other", "2"));
    // A later write keeps the good value that was read out of the damaged file.
    EXPECT_EQ(registryGetValue(RegistryRoot::currentUser, "Key", "name"), "value");
}

// A link planted as the lock file is not followed: nothing is created or
// changed where it points, and the write fails instead.
TEST(RegistryTest, ALinkPlantedAsTheLockFileIsNotFollowed) {
    vel::test::ScopedRuntime runtime;
    ASSERT_TRUE(registryCreateKey(RegistryRoot::currentUser, "First"));
    const std::string lock = registryDir(RegistryRoot::currentUser) + "/registry.lock";
    const std::string target = runtime.dir() / "elsewhere";
    // Removes the lock file that the create just made, so a link can take its place.
    std::remove(lock.c_str());
    ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    EXPECT_FALSE(registrySetValue(RegistryRoot::currentUser, "First", "v", "1"));
    // The link's target must not be created by the write.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(registryGetValue(RegistryRoot::currentUser, "First", "v"));
}

// Whoever holds the lock file can hold up every writer: only the owner can
// open it, and a writer that cannot take it in time fails instead of
// waiting for ever.
TEST(RegistryTest, TheLockFileIsTheOwnersAndAHeldLockFailsTheWrite) {
    vel::test::ScopedRuntime runtime;
    ASSERT_TRUE(registrySetValue(RegistryRoot::clientShared, kKey, "pcID", "7"));
    const std::string lock = registryDir(RegistryRoot::clientShared) + "/registry.lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((registryDir(RegistryRoot::clientShared) + "/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // every user reads the client's values

    // A second descriptor takes an exclusive flock on the lock file, acting as another holder. The
    // write must then fail with EWOULDBLOCK and leave "7" stored.
    const int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    auto changed = registrySetValue(RegistryRoot::clientShared, kKey, "pcID", "8");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, EWOULDBLOCK);
    EXPECT_EQ(registryGetValue(RegistryRoot::clientShared, kKey, "pcID"), "7");
    ::close(holder);
    // Once the holder is closed, the same write succeeds and the new value can be read back.
    EXPECT_TRUE(registrySetValue(RegistryRoot::clientShared, kKey, "pcID", "8"));
    EXPECT_EQ(registryGetValue(RegistryRoot::clientShared, kKey, "pcID"), "8");
}

}  // namespace
