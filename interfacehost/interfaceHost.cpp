/*
 * Holds the toolkit-free part of the window. filterKey decides which keys reach the page, and
 * interfaceHost serves the page library's resources through its "veliResource" function, matched
 * by library file name. startInterface must come before showPage or navigate take effect; the
 * library name it records feeds both addressOf and resource. The browser's notifications share
 * navigationFailed_: an error sets it, onNavigateComplete reports failure again while it is set,
 * and onDocumentComplete either reports the loaded page or nothing, then clears it. Page events
 * are dispatched to the current handler by slot number.
 */
#include "interfacehost/interfaceHost.h"

#include <array>

namespace vel {
namespace {

// X keysyms of the keys the filter knows.
constexpr uint32_t kKeyF1 = 0xFFBE;
// F1 to F12 are twelve consecutive keysyms, so a single range check covers them.
constexpr uint32_t kKeyF12 = 0xFFC9;
constexpr uint32_t kKeyControlL = 0xFFE3;
constexpr uint32_t kKeyControlR = 0xFFE4;

}  // namespace

keyVerdict filterKey(uint32_t key, bool control) {
    // Function keys are swallowed whether or not Ctrl is held.
    if (key >= kKeyF1 && key <= kKeyF12) return keyVerdict::swallow;
    if (!control) return keyVerdict::pass;
    // The Ctrl key itself passes, so that Ctrl+C, Ctrl+V and Ctrl+X can follow.
    if (key == kKeyControlL || key == kKeyControlR) return keyVerdict::pass;
    // Latin letter keysyms equal their ASCII codes. With Ctrl held, only c, v and x in either case
    // pass, so Ctrl+A is swallowed.
    switch (key) {
    case 'c':
    case 'C':
    case 'v':
    case 'V':
    case 'x':
    case 'X':
        return keyVerdict::pass;
    default:
        return keyVerdict::swallow;
    }
}

interfaceHost::interfaceHost() = default;

void interfaceHost::startInterface(const std::string& resourceLibrary, browserEngine* engine) {
    // Reset first so that a failed load leaves no name and no lookup from an earlier start.
    resourceDllName_.clear();
    lookup_ = nullptr;
    auto loaded = platform::SharedLibrary::load(resourceLibrary);
    if (loaded) {
        library_ = loaded.release();
        // A missing symbol leaves lookup_ null, and resource then returns false for every request.
        lookup_ = library_.function<resourceFunction>("veliResource");
        const size_t slash = resourceLibrary.find_last_of("/\\");
        // Takes the part after the last '/' or '\\', up to 259 characters. For example,
        // "/opt/v/libveli.so" gives "libveli.so".
        resourceDllName_ = resourceLibrary.substr(slash == std::string::npos ? 0 : slash + 1, 259);
    }
    engine_ = engine;
}

void interfaceHost::stopInterface() {
    engine_ = nullptr;
    // lookup_ is cleared before the library object is replaced, so it does not point into a
    // library the host no longer holds.
    lookup_ = nullptr;
    resourceDllName_.clear();
    library_ = platform::SharedLibrary();
}

std::string interfaceHost::addressOf(const std::string& page) const {
    return ("res://" + resourceDllName_ + "/" + page).substr(0, kAddressMaxLength);
}

void interfaceHost::showPage(const std::string& page, webUIEventHandler* handler) {
    // The handler is stored even before start, and it takes effect for later events.
    if (handler) handler_ = handler;
    if (!engine_) return;
    engine_->navigate(addressOf(page));
}

void interfaceHost::navigate(const std::string& address, webUIEventHandler* handler) {
    if (handler) handler_ = handler;
    if (!engine_) return;
    engine_->navigate(address);
}

void interfaceHost::onNavigateError(const std::string& address) {
    // A failed navigation is reported here and again at onNavigateComplete, so the handler can
    // hear of it twice.
    navigationFailed_ = true;
    handler_->navigationFailed(address);
}

void interfaceHost::onNavigateComplete(const std::string& address) {
    if (navigationFailed_) handler_->navigationFailed(address);
}

void interfaceHost::onDocumentComplete(const std::string& address) {
    // The error page after a failure is not a page of ours that loaded.
    if (!navigationFailed_) handler_->pageLoaded(pageNameOf(address));
    // Cleared after every finished document, so the next navigation starts without the flag.
    navigationFailed_ = false;
}

void interfaceHost::onPageEvent(uint32_t slot, const pageEvent& event) {
    switch (slot) {
    case 0:
        handler_->click(event);
        break;
    case 1:
        handler_->doubleClick(event);
        break;
    case 2:
        handler_->mouseOver(event);
        break;
    case 3:
        handler_->mouseOut(event);
        break;
    case 4:
        handler_->selectStart(event);
        break;
    case 5:
        handler_->keyDown(event);
        break;
    case 6:
        handler_->documentEvent(event);
        break;
    default:
        break;  // a page cannot name another slot
    }
}

std::string interfaceHost::pageNameOf(std::string_view address) {
    // The query goes first: a '/' inside it must not decide the name.
    const std::string_view beforeQuery = address.substr(0, address.find('?'));
    const size_t slash = beforeQuery.rfind('/');
    // Without a '/', the whole address is returned, query included: "page?x" stays "page?x".
    if (slash == std::string_view::npos) return std::string(address);
    return std::string(beforeQuery.substr(slash + 1));
}

bool interfaceHost::resource(std::string_view host, std::string_view path, resourceBytes& out) const {
    // The host must equal the recorded library name exactly.
    if (!lookup_ || resourceDllName_.empty() || host != resourceDllName_) return false;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    path = path.substr(0, path.find('?'));
    const std::string name(path);
    return lookup_(name.c_str(), &out.data, &out.size, &out.contentType) == 1;
}

}  // namespace vel
