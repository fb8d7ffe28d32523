#pragma once
// Who is a part of the system. The client runs under a service account of its
// own ("velmora"); root and that account are the only peers whose stop,
// batch, rules-changed and exit messages count, and the only servers a caller
// talks to. $VEL_SERVICE_ACCOUNT names another account: a sandbox (tests, the
// local demo) names the invoking user's own, since everything runs as that user.
// Where "velmora" exists (the stack is installed) only root may name another.
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/ErrorOr.h"

namespace platform {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// "velmora", or $VEL_SERVICE_ACCOUNT when it is set.
std::string serviceAccountName();
// The account database's entry for `name`; nothing when there is none.
std::optional<Account> findAccount(const std::string& name);
std::optional<Account> findAccount(uid_t uid);
// The service account's entry; nothing when it does not exist (not installed).
std::optional<Account> serviceAccount();
// Root, or the service account.
bool isSystemPart(uid_t uid);

// For the starter (root), before the client runs as `account`: the runtime
// folder ($VEL_RUNTIME_DIR) and the vendor data folder
// ($VEL_COMMON_APPDATA/velmora) exist, 0755, owned by the account, so that
// only it (and root) can create the pipes, locks, events and rule files in
// them. A link in their place is refused; parents are left as they are.
Status prepareFoldersFor(const Account& account);

}  // namespace platform
