#pragma once
// A temporary folder for one test, removed afterwards, and helpers that point
// the stack's environment variables into it.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vel::test {

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "veltest-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points every runtime path of the stack into a fresh temporary folder for
// as long as the object lives.
class ScopedRuntime {
public:
    ScopedRuntime() {
        ::setenv("VEL_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("VEL_COMMON_APPDATA", (dir_ / "appdata").c_str(), 1);
        ::setenv("VEL_ETC_DIR", (dir_ / "etc").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace vel::test
