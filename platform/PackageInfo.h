#pragma once
// What the package database says about an installed file: the Linux stand-in
// for an executable's version resource. The summary plays the file
// description and the maintainer the company name.
#include <optional>
#include <string>

namespace platform {

struct PackageInfo {
    std::string package;  // without its ":arch" suffix
    std::string summary;  // first line of the package description
    std::string maintainer;
};

// $VEL_DPKG_DIR, default "/var/lib/dpkg": the package database ("info/*.list"
// file lists and the "status" file).
std::string packageDatabaseDir();

// The installed package that lists `path` among its files, or nullopt when no
// package does (or the database cannot be read). Paths are compared as the
// database writes them; on a merged-/usr system "/usr/bin/x" and "/bin/x" are
// the same file and both forms are tried.
std::optional<PackageInfo> packageOwning(const std::string& path,
                                         const std::string& databaseDir = packageDatabaseDir());

}  // namespace platform
