/*
 * Finds the installed package that owns a file by reading the dpkg-style database directly.
 * packageOwning tries each spelling of the path against every "*.list" file under info and splits
 * the list's name into package and architecture. It then scans the status file for that package's
 * stanza and keeps it only when its status ends in "installed". Files are read whole and searched
 * as text, and any read failure gives nullopt.
 */
#include "platform/PackageInfo.h"

#include <dirent.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Environment.h"
#include "platform/File.h"

namespace platform {
namespace {

// Whole file, or nullopt when it cannot be read. The database files are small
// (the largest lists hold a few hundred kilobytes).
std::optional<std::string> readWhole(const std::string& path) {
    auto fd = openFileForReading(path);
    if (!fd) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        auto got = readUpTo(fd.value().get(), buffer, sizeof buffer);
        if (!got) return std::nullopt;
        content.append(buffer, got.value());
        // A read shorter than the buffer is taken as the end of the file.
        if (got.value() < sizeof buffer) return content;
    }
}

// Matches only a whole line. For example, "/bin/x" occurs inside "/usr/bin/x" at position 4, but
// the character before it is 'r', so the search moves on to the next occurrence.
bool listsLine(std::string_view content, const std::string& line) {
    for (size_t pos = content.find(line); pos != std::string_view::npos; pos = content.find(line, pos + 1)) {
        const bool startsLine = pos == 0 || content[pos - 1] == '\n';
        const size_t end = pos + line.size();
        const bool endsLine = end == content.size() || content[end] == '\n';
        if (startsLine && endsLine) return true;
    }
    return false;
}

// "/usr/bin/x" adds "/bin/x", and "/bin/x" adds "/usr/bin/x". A relative path is tried only as
// given.
std::vector<std::string> candidates(const std::string& path) {
    std::vector<std::string> forms{path};
    if (path.rfind("/usr/", 0) == 0)
        forms.push_back(path.substr(4));
    else if (!path.empty() && path[0] == '/')
        forms.push_back("/usr" + path);
    return forms;
}

// "name" or "name:arch" of the list file that holds one of `forms`.
std::optional<std::string> owningListName(const std::string& infoDir, const std::vector<std::string>& forms) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(infoDir.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        constexpr std::string_view suffix = ".list";
        // Only names longer than ".list" that end in it count. The first list in directory order
        // that holds any form wins.
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        auto content = readWhole(infoDir + "/" + std::string(name));
        if (!content) continue;
        for (const auto& form : forms)
            if (listsLine(*content, form)) return std::string(name.substr(0, name.size() - suffix.size()));
    }
    return std::nullopt;
}

std::string_view fieldValue(std::string_view line, std::string_view field) {
    // Only a line beginning with exactly "Field:" counts, so indented continuation lines are
    // skipped, and so are fields whose names merely start the same way. An empty value looks the
    // same as a missing field.
    if (line.size() <= field.size() || line.substr(0, field.size()) != field || line[field.size()] != ':') return {};
    std::string_view value = line.substr(field.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    return value;
}

// The stanza of `package` (and `arch`, when given) in the status file.
std::optional<PackageInfo> statusEntry(std::string_view status, const std::string& package, const std::string& arch) {
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find("\n\n", pos);
        if (end == std::string_view::npos) end = status.size();
        std::string_view stanza = status.substr(pos, end - pos);
        // Stanzas are separated by a blank line. pos may step past the end, which ends the loop.
        pos = end + 2;

        PackageInfo info;
        std::string architecture;
        bool installed = false;
        size_t linePos = 0;
        while (linePos < stanza.size()) {
            size_t lineEnd = stanza.find('\n', linePos);
            if (lineEnd == std::string_view::npos) lineEnd = stanza.size();
            std::string_view line = stanza.substr(linePos, lineEnd - linePos);
            linePos = lineEnd + 1;
            if (auto v = fieldValue(line, "Package"); !v.empty())
                info.package = v;
            else if (auto a = fieldValue(line, "Architecture"); !a.empty())
                architecture = a;
            else if (auto m = fieldValue(line, "Maintainer"); !m.empty())
                info.maintainer = m;
            else if (auto d = fieldValue(line, "Description"); !d.empty())
                info.summary = d;
            else if (auto s = fieldValue(line, "Status"); !s.empty())
                installed = s.substr(s.rfind(' ') + 1) == "installed";
        }
        // An empty arch accepts any architecture.
        if (info.package == package && (arch.empty() || architecture == arch) && installed) return info;
    }
    return std::nullopt;
}

}  // namespace

std::string packageDatabaseDir() {
    std::string dir = environmentValue("VEL_DPKG_DIR");
    return dir.empty() ? std::string("/var/lib/dpkg") : dir;
}

std::optional<PackageInfo> packageOwning(const std::string& path, const std::string& databaseDir) {
    // A newline in the path would let one search match across two lines of a list.
    if (path.empty() || path.find('\n') != std::string::npos) return std::nullopt;
    auto listName = owningListName(databaseDir + "/info", candidates(path));
    if (!listName) return std::nullopt;
    std::string package = *listName;
    std::string arch;
    // "libfoo:amd64" splits at the first colon into package "libfoo" and arch "amd64".
    if (size_t colon = package.find(':'); colon != std::string::npos) {
        arch = package.substr(colon + 1);
        package.resize(colon);
    }
    auto status = readWhole(databaseDir + "/status");
    if (!status) return std::nullopt;
    return statusEntry(*status, package, arch);
}

}  // namespace platform
