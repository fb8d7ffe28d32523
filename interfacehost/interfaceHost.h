#pragma once
// The interface host's own logic, apart from any toolkit: it loads the page
// library by name and serves its resources, builds the "res://" address of a
// page, keeps the navigation-failure flag, names the page of a finished load
// and routes the browser's events to the event handler. The browser engine
// behind it is anything that can navigate.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "interfacehost/webUIEventHandler.h"
#include "platform/SharedLibrary.h"

namespace vel {

// An address keeps within this many characters.
inline constexpr size_t kAddressMaxLength = 259;

class browserEngine {
public:
    virtual ~browserEngine() = default;
    virtual void navigate(const std::string& address) = 0;
};

struct resourceBytes {
    const unsigned char* data = nullptr;
    size_t size = 0;
    const char* contentType = nullptr;
};

class interfaceHost {
public:
    interfaceHost();

    // Loads the page library ("veli.dll" names libveli.so). A library that
    // does not load leaves the name empty, so addresses name no library.
    void startInterface(const std::string& resourceLibrary, browserEngine* engine);
    void stopInterface();
    bool started() const { return engine_ != nullptr; }
    const std::string& resourceLibraryName() const { return resourceDllName_; }

    // Both do nothing before startInterface and after stopInterface. A null
    // handler keeps the current one.
    void showPage(const std::string& page, webUIEventHandler* handler = nullptr);
    void navigate(const std::string& address, webUIEventHandler* handler = nullptr);
    std::string addressOf(const std::string& page) const;

    // The browser's notifications.
    void onNavigateError(const std::string& address);
    void onNavigateComplete(const std::string& address);
    void onDocumentComplete(const std::string& address);
    // A page event by slot (0 to 6).
    void onPageEvent(uint32_t slot, const pageEvent& event);

    // A resource of the loaded library for "res://LIBRARY/NAME"; nothing for
    // another library, an unknown name or before start.
    bool resource(std::string_view host, std::string_view path, resourceBytes& out) const;

    bool navigationFailed() const { return navigationFailed_; }

    // The page name of an address: after the last '/' of the part before the first '?'.
    static std::string pageNameOf(std::string_view address);

private:
    using resourceFunction = int (*)(const char*, const unsigned char**, size_t*, const char**);

    platform::SharedLibrary library_;
    resourceFunction lookup_ = nullptr;
    std::string resourceDllName_;
    browserEngine* engine_ = nullptr;
    webUIEventHandler defaultHandler_;
    webUIEventHandler* handler_ = &defaultHandler_;
    bool navigationFailed_ = false;
};

// What the window does with a key before the page sees it.
enum class keyVerdict { pass, swallow };
// `key` is an X keysym; `control` whether Ctrl is held.
keyVerdict filterKey(uint32_t key, bool control);

}  // namespace vel
