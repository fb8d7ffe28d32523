#include "kservices/mountMarks.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace vel::kservices {
namespace {

// Filesystems that cannot hold programs, or whose superblock fanotify must not mark.
bool isPseudoFilesystem(const std::string& type) {
    static const std::set<std::string> pseudo = {
        "proc",        "sysfs",  "cgroup",   "cgroup2",  "devpts",     "debugfs",   "tracefs",
        "securityfs",  "pstore", "bpf",      "configfs", "mqueue",     "hugetlbfs", "fusectl",
        "binfmt_misc", "autofs", "efivarfs", "nsfs",     "rpc_pipefs", "selinuxfs", "devtmpfs"};
    return pseudo.count(type) != 0;
}

// A FUSE filesystem served for an account other than root. The gate reads
// the start of every program it holds; on such a mount that read is
// answered by the account's own process, which could leave it unanswered
// and so hold every program start of the machine. Programs there are left
// to the client's sweep of running processes.
bool isAccountsOwnFuse(const std::string& type, const std::string& superOptions) {
    if (type != "fuse" && type != "fuseblk" && type.rfind("fuse.", 0) != 0) return false;
    std::stringstream options(superOptions);
    std::string option;
    while (std::getline(options, option, ','))
        if (option.rfind("user_id=", 0) == 0) return option != "user_id=0";
    return true;  // no owner stated: not known to be root's
}

// Mountinfo escapes blanks and a few other bytes as \ooo.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::vector<mountMarks::mountPoint> mountMarks::candidates(std::string_view mountinfo) {
    std::vector<mountPoint> found;
    std::istringstream lines{std::string(mountinfo)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPath, options, word;
        fields >> id >> parent >> device >> root >> mountPath >> options;
        while (fields >> word && word != "-") {
        }
        std::string type, source, superOptions;
        fields >> type >> source >> superOptions;
        if (type.empty() || isPseudoFilesystem(type) || isAccountsOwnFuse(type, superOptions)) continue;
        std::stringstream optionList(options);
        bool noexec = false;
        while (std::getline(optionList, word, ','))
            if (word == "noexec") noexec = true;
        if (noexec) continue;
        found.push_back({unescapeMountField(mountPath), device});
    }
    return found;
}

size_t mountMarks::place(int group, const std::vector<std::string>& watchFolders, std::string& why) {
    size_t placed = 0;
    int lastError = 0;
    if (!watchFolders.empty()) {
        for (const auto& folder : watchFolders) {
            if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD,
                                AT_FDCWD, folder.c_str()) == 0)
                ++placed;
            else
                lastError = errno;
        }
    } else {
        std::ifstream file("/proc/self/mountinfo");
        const std::string mountinfo{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        std::set<std::string> devices;
        for (const auto& mount : candidates(mountinfo)) {
            // One superblock mark covers every mount of that filesystem.
            if (devices.count(mount.device)) continue;
            if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                mount.path.c_str()) == 0 ||
                ::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                                mount.path.c_str()) == 0) {
                devices.insert(mount.device);
                ++placed;
            } else {
                lastError = errno;
            }
        }
    }
    if (placed == 0)
        why = std::string("no fanotify mark could be placed: ") + std::strerror(lastError ? lastError : ENOENT);
    return placed;
}

}  // namespace vel::kservices
