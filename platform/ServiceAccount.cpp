#include "platform/ServiceAccount.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/Environment.h"
#include "platform/FileDescriptor.h"
#include "platform/OwnedFolder.h"

namespace platform {
namespace {

constexpr char kServiceAccount[] = "velmora";

std::optional<Account> fromEntry(const passwd* entry) {
    if (!entry) return std::nullopt;
    return Account{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir ? entry->pw_dir : ""};
}

}  // namespace

std::string serviceAccountName() {
    std::string name = environmentValue("VEL_SERVICE_ACCOUNT");
    if (name.empty() || name == kServiceAccount) return kServiceAccount;
    // Where the stack is installed, an ordinary account could otherwise name
    // itself here and have its own programs trusted as parts of the system.
    if (::geteuid() != 0 && findAccount(std::string(kServiceAccount))) return kServiceAccount;
    return name;
}

std::optional<Account> findAccount(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
    return fromEntry(found);
}

std::optional<Account> findAccount(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
    return fromEntry(found);
}

std::optional<Account> serviceAccount() { return findAccount(serviceAccountName()); }

bool isSystemPart(uid_t uid) {
    if (uid == 0) return true;
    // Asked for every connection: the account database is read once per name,
    // and again only while the account is missing (installed later).
    static std::mutex lock;
    static std::string knownName;
    static uid_t knownUid = 0;
    const std::string name = serviceAccountName();
    {
        std::lock_guard guard(lock);
        if (knownUid != 0 && knownName == name) return knownUid == uid;
    }
    auto account = findAccount(name);
    if (!account) return false;
    std::lock_guard guard(lock);
    knownName = name;
    knownUid = account->uid;
    return account->uid == uid;
}

}  // namespace platform

namespace platform {
Status prepareFoldersFor(const Account& account) {
    if (!makeDirectories(runtimeDir(), 0755)) return Error::fromErrno("create " + runtimeDir());
    if (!makeDirectories(commonAppDataDir(), 0755)) return Error::fromErrno("create " + commonAppDataDir());
    if (auto runtime = ensureOwnedFolder(runtimeDir(), 0755, account.uid, account.gid); !runtime) return runtime;
    return ensureOwnedFolder(commonAppDataDir() + "/velmora", 0755, account.uid, account.gid);
}

}  // namespace platform
