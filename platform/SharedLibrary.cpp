#include "platform/SharedLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace platform {

std::string programDirectory() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/') + 1);
}

std::string SharedLibrary::fileNameFor(const std::string& dllName) {
    constexpr std::string_view suffix = ".dll";
    if (dllName.size() > suffix.size() && dllName.compare(dllName.size() - suffix.size(), suffix.size(), suffix) == 0)
        return "lib" + dllName.substr(0, dllName.size() - suffix.size()) + ".so";
    return dllName;
}

ErrorOr<SharedLibrary> SharedLibrary::load(const std::string& dllName) {
    const std::string file = fileNameFor(dllName);
    void* handle = nullptr;
    if (file.find('/') == std::string::npos)
        handle = ::dlopen((programDirectory() + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return Error{ENOENT, why ? why : ("cannot load " + file)};
    }
    SharedLibrary lib;
    lib.handle_ = handle;
    return lib;
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        if (handle_) ::dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace platform
