#pragma once
// Loading a library by its other-OS name: "X.dll" means libX.so beside the
// running program (then the usual library path). Functions are bound by name;
// a missing library or symbol is a defined failure, never a crash.
#include <string>

#include "platform/ErrorOr.h"

namespace platform {

class SharedLibrary {
public:
    SharedLibrary() = default;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    ~SharedLibrary();

    static ErrorOr<SharedLibrary> load(const std::string& dllName);
    // "velc.dll" -> "libvelc.so"; other names pass unchanged.
    static std::string fileNameFor(const std::string& dllName);

    bool loaded() const { return handle_ != nullptr; }
    // Null when the library lacks the symbol.
    void* symbol(const char* name) const;
    template <typename Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    void* handle_ = nullptr;
};

// Folder of the running program, with a trailing '/'.
std::string programDirectory();

}  // namespace platform
