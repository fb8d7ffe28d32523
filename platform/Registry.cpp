/*
 * Keeps each registry root in one text file, read whole by readStore and rewritten whole by
 * writeStore. Readers parse the file without a lock, because a write only ever replaces it by
 * rename. Every change goes through changeStore, which takes StoreLock, reads the current keys,
 * applies the change to them and writes them back only when the change reports that something
 * differs. Keys and value names are matched with ASCII case folded, through sameName and
 * isSameOrBelow.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/FileDescriptor.h"

namespace platform {
namespace {

// The lock sits in its own file beside the store, because the store itself is replaced on every
// write and a lock held on it would be lost.
constexpr char kStoreName[] = "registry";
constexpr char kLockName[] = "registry.lock";
constexpr auto kLockWait = std::chrono::seconds(2);
// The store is a handful of lines; anything larger is not ours.
constexpr size_t kMaxStoreSize = 1 << 20;

// One "[path]" section of the file, with its values in file order; a name appears once per key
// when written through registrySetValue.
struct Key {
    std::string path;
    std::vector<std::pair<std::string, std::string>> values;
};

// Equal length first, so that strncasecmp compares every byte and "Key" matches "KEY" but never
// "Keys".
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// "a\b" is below "a" (but "ab" is not).
bool isSameOrBelow(const std::string& path, const std::string& top) {
    // The prefix must match with case folded, and the next byte must be the end or a backslash.
    // For top "a": "a" and "a\b" pass, while "ab" fails on its second byte.
    if (path.size() < top.size() || ::strncasecmp(path.c_str(), top.c_str(), top.size()) != 0) return false;
    return path.size() == top.size() || path[top.size()] == '\\';
}

// The store's file name, placed inside the root's folder.
std::string storePath(RegistryRoot root) { return registryDir(root) + "/" + kStoreName; }

// A missing or unreadable file gives no keys, so reads then find nothing and the next change
// starts an empty store.
std::vector<Key> readStore(RegistryRoot root) {
    std::vector<Key> keys;
    auto fd = openFileForReading(storePath(root));
    if (!fd) return keys;
    // At most kMaxStoreSize bytes are read; any text past them is not parsed.
    std::string text(kMaxStoreSize, '\0');
    auto got = readUpTo(fd.value().get(), text.data(), text.size());
    if (!got) return keys;
    text.resize(got.value());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // Stepping past the line break; on the last line without one this passes the end and ends
        // the loop.
        at = end + 1;
        // A line such as "[]" yields a key with an empty path.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            keys.push_back(Key{line.substr(1, line.size() - 2), {}});
        } else if (size_t eq = line.find('='); eq != std::string::npos && eq > 0 && !keys.empty()) {
            // Split at the first "=", so a value may itself hold "=". Lines with no name before
            // "=" are dropped, and so are values that come before any key.
            keys.back().values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return keys;
}

// Writes the keys in vector order, so the file keeps the order in which keys and values were first
// added.
Status writeStore(RegistryRoot root, const std::vector<Key>& keys) {
    std::string text;
    for (const Key& key : keys) {
        text += "[" + key.path + "]\n";
        for (const auto& [name, value] : key.values) text += name + "=" + value + "\n";
    }
    const std::string target = storePath(root);
    auto temp = createTemporaryBeside(target, 0644);
    if (!temp) return temp.error();
    // Write, sync and rename run in turn; each runs only if the steps before it succeeded. The
    // sync comes before the rename so the new name never points at unwritten data.
    Status written = writeAll(temp.value().fd.get(), text.data(), text.size());
    if (written) written = syncFile(temp.value().fd.get());
    if (written) written = renameFile(temp.value().path, target);
    // On any failure the temporary file is removed and the old store stays as it was.
    if (!written) removeFile(temp.value().path);
    return written;
}

// Holds the store's lock file for one read-change-write. Readers take no
// lock (a write replaces the file whole), so only the store's writer needs
// the lock file: it is the owner's alone, since anyone who can open it can
// hold it. A lock still held after kLockWait fails the write instead of
// stalling the writer.
class StoreLock {
public:
    // When it fails, fd_ is left empty and the cause is kept as an errno value in error_, which
    // changeStore reports.
    explicit StoreLock(RegistryRoot root) {
        const std::string dir = registryDir(root);
        if (!makeDirectories(dir, 0755)) {
            error_ = errno;
            return;
        }
        // Never through a link: whoever could plant one would choose what gets created.
        fd_.reset(::open((dir + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_.valid()) {
            error_ = errno;
            return;
        }
        struct stat st {};
        // Narrowed only when this process owns the file; fchmod on another user's file would fail
        // anyway.
        if (::fstat(fd_.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
            ::fchmod(fd_.get(), 0600);  // made readable by an older version
        const auto until = std::chrono::steady_clock::now() + kLockWait;
        // Polled without blocking, at 5 ms steps, so the 2 s limit is kept without a timer.
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
                // Running out of time while interrupted is still reported as a busy lock.
                error_ = errno == EINTR ? EWOULDBLOCK : errno;
                fd_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool held() const { return fd_.valid(); }
    int error() const { return error_; }

private:
    FileDescriptor fd_;  // closing it releases the lock
    int error_ = 0;
};

// Linear search that returns the first key whose path matches with case folded; the pointer is
// only good until the vector next grows.
Key* findKey(std::vector<Key>& keys, const std::string& path) {
    for (Key& key : keys)
        if (sameName(key.path, path)) return &key;
    return nullptr;
}

// These characters would break the "[path]" line form or start a new line.
bool validKeyPath(const std::string& path) {
    return !path.empty() && path.find_first_of("[]\n\r") == std::string::npos;
}

// The change returns true when it altered the keys; false skips the write. The lock is held until
// writeStore has returned.
template <typename Change>
Status changeStore(RegistryRoot root, Change change) {
    StoreLock lock(root);
    if (!lock.held()) return Error{lock.error(), "registry lock in " + registryDir(root)};
    std::vector<Key> keys = readStore(root);
    if (!change(keys)) return Ok{};
    return writeStore(root, keys);
}

}  // namespace

std::string registryDir(RegistryRoot root) {
    // Any value not listed falls through to the user's config folder, just as currentUser does.
    switch (root) {
    case RegistryRoot::localMachine:
        return machineConfigDir();
    case RegistryRoot::clientShared:
        return commonAppDataDir() + "/velmora";
    case RegistryRoot::currentUser:
        break;
    }
    return userConfigDir();
}

bool registryKeyExists(RegistryRoot root, const std::string& keyPath) {
    std::vector<Key> keys = readStore(root);
    return findKey(keys, keyPath) != nullptr;
}

std::optional<std::string> registryGetValue(RegistryRoot root, const std::string& keyPath,
                                            const std::string& valueName) {
    std::vector<Key> keys = readStore(root);
    Key* key = findKey(keys, keyPath);
    if (!key) return std::nullopt;
    for (auto& [name, value] : key->values)
        if (sameName(name, valueName)) return value;
    return std::nullopt;
}

Status registryCreateKey(RegistryRoot root, const std::string& keyPath) {
    if (!validKeyPath(keyPath)) return Error{EINVAL, "registry key path"};
    // An existing key counts as success with no write.
    return changeStore(root, [&](std::vector<Key>& keys) {
        if (findKey(keys, keyPath)) return false;
        keys.push_back(Key{keyPath, {}});
        return true;
    });
}

Status registrySetValue(RegistryRoot root, const std::string& keyPath, const std::string& valueName,
                        const std::string& value) {
    // A name starting with "[" is refused because a line "[x=y]" would be read back as a key
    // header.
    if (!validKeyPath(keyPath) || valueName.empty() || valueName.find_first_of("=\n\r") != std::string::npos ||
        valueName.front() == '[' || value.find_first_of("\n\r") != std::string::npos)
        return Error{EINVAL, "registry value"};
    return changeStore(root, [&](std::vector<Key>& keys) {
        Key* key = findKey(keys, keyPath);
        // The key is created on demand, at the end of the file.
        if (!key) key = &keys.emplace_back(Key{keyPath, {}});
        for (auto& [name, old] : key->values) {
            if (sameName(name, valueName)) {
                old = value;
                return true;
            }
        }
        key->values.emplace_back(valueName, value);
        return true;
    });
}

Status registryDeleteKey(RegistryRoot root, const std::string& keyPath) {
    if (!validKeyPath(keyPath)) return Error{EINVAL, "registry key path"};
    return changeStore(root, [&](std::vector<Key>& keys) {
        const size_t before = keys.size();
        // Removes the key and every key below it, case folded; nothing removed means no write.
        std::erase_if(keys, [&](const Key& key) { return isSameOrBelow(key.path, keyPath); });
        return keys.size() != before;
    });
}

}  // namespace platform
