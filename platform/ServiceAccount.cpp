#include "platform/ServiceAccount.h"

#include <pwd.h>

#include <vector>

#include "platform/Environment.h"

namespace platform {
namespace {

std::optional<Account> fromEntry(const passwd* entry) {
    if (!entry) return std::nullopt;
    return Account{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir ? entry->pw_dir : ""};
}

}  // namespace

std::string serviceAccountName() {
    std::string name = environmentValue("VEL_SERVICE_ACCOUNT");
    return name.empty() ? std::string("velmora") : name;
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
    auto account = serviceAccount();
    return account && account->uid == uid;
}

}  // namespace platform
