/*
 * Finds a script's interpreter by opening the file, reading one block of at most kHeaderSize bytes
 * and handing it to parseInterpreterLine. That function yields the first word after "#!" on the
 * first line. A relative interpreter is then joined to baseDir and resolved with realpath.
 */
#include "platform/ScriptInterpreter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/FileDescriptor.h"

namespace platform {
namespace {

// The kernel reads this much of a script's first line.
constexpr size_t kHeaderSize = 256;

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Only the kHeaderSize - 2 bytes after "#!" are considered. Example: "#!  /bin/sh -e\n" skips two
// blanks and yields "/bin/sh".
std::optional<std::string> parseInterpreterLine(std::string_view head) {
    if (head.size() < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
    head = head.substr(2, kHeaderSize - 2);
    const auto lineEnd = head.find('\n');
    if (lineEnd != std::string_view::npos) head = head.substr(0, lineEnd);
    size_t i = 0;
    while (i < head.size() && blank(head[i])) ++i;
    const size_t start = i;
    while (i < head.size() && !blank(head[i]) && head[i] != '\0') ++i;
    if (i == start) return std::nullopt;
    return std::string(head.substr(start, i - start));
}

std::optional<std::string> scriptInterpreterOf(const std::string& path, const std::string& baseDir) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO or a device; non-regular
    // files are refused right after.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    FileDescriptor file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char head[kHeaderSize];
    ssize_t got;
    do got = ::read(fd, head, sizeof head);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    auto interpreter = parseInterpreterLine(std::string_view(head, static_cast<size_t>(got)));
    if (!interpreter) return std::nullopt;
    const std::string full = (*interpreter)[0] == '/' ? *interpreter : baseDir + "/" + *interpreter;
    char resolved[PATH_MAX];
    // When realpath fails, for example because the interpreter is missing, the joined but
    // unresolved path is returned.
    if (::realpath(full.c_str(), resolved)) return std::string(resolved);
    return full;
}

}  // namespace platform
