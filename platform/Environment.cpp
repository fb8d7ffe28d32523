/*
 * Resolves the stack's folders from environment variables with fixed fallbacks, sets the collation
 * locale, and creates chains of folders. Every lookup goes through fromEnv, so a variable that is
 * set but empty counts as unset and takes the fallback.
 */
#include "platform/Environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

namespace platform {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string runtimeDir() { return fromEnv("VEL_RUNTIME_DIR", "/run/velmora"); }
std::string pipePath(const std::string& name) { return runtimeDir() + "/pipe/" + name; }
std::string mutexDir() { return runtimeDir() + "/mutex"; }
std::string commonAppDataDir() { return fromEnv("VEL_COMMON_APPDATA", "/var/lib"); }
std::string machineConfigDir() { return fromEnv("VEL_ETC_DIR", "/etc/velmora"); }

std::string userConfigDir() {
    // XDG_CONFIG_HOME wins when set and non-empty; otherwise HOME (or /root) plus
    // "/.config/velmora", e.g. HOME=/home/u gives /home/u/.config/velmora.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::string(xdg) + "/velmora";
    return fromEnv("HOME", "/root") + "/.config/velmora";
}

void useEnvironmentCollation() { std::setlocale(LC_COLLATE, ""); }

std::string environmentValue(const char* name) { return fromEnv(name, ""); }

std::string temporaryDir() {
    std::string dir = fromEnv("TMPDIR", "/tmp");
    // dir is never empty here, because fromEnv returns "/tmp" for an unset or empty TMPDIR, so
    // back() always has a character.
    if (dir.back() != '/') dir += '/';
    return dir;
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    // Each slash after the first character, and the end, closes a prefix: "/a/b" tries "/a" then
    // "/a/b". The root itself is never created, and an existing prefix (EEXIST) is passed over.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), mode) == 0) {
            // The umask must not narrow a shared folder. Set through the
            // folder itself, never a path that could have been swapped.
            const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, mode);
                ::close(fd);
            }
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
