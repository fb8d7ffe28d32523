#pragma once
// The interface host's event handler: every page event, each load and each
// failure goes to the client as a "velClientUI" message. The host decides
// nothing about a page; the client does.
#include <functional>

#include "foundation/uiMessage.h"
#include "interfacehost/webUIEventHandler.h"

namespace vel {

class eventForwarder : public webUIEventHandler {
public:
    explicit eventForwarder(std::function<bool(const ui::uiMessage&)> send) : send_(std::move(send)) {}

    void click(const pageEvent& e) override { forward(ui::kSlotClick, e); }
    void doubleClick(const pageEvent& e) override { forward(ui::kSlotDoubleClick, e); }
    void mouseOver(const pageEvent& e) override { forward(ui::kSlotMouseOver, e); }
    void mouseOut(const pageEvent& e) override { forward(ui::kSlotMouseOut, e); }
    void selectStart(const pageEvent& e) override { forward(ui::kSlotSelectStart, e); }
    void keyDown(const pageEvent& e) override { forward(ui::kSlotKeyDown, e); }
    void documentEvent(const pageEvent& e) override { forward(ui::kSlotDocumentEvent, e); }
    void pageLoaded(const std::string& pageName) override {
        send_({ui::kind::pageLoaded, 0, 0, cut(pageName, ui::kNameCapacity), {}});
    }
    void navigationFailed(const std::string& address) override {
        send_({ui::kind::navigateError, 0, 0, cut(address, ui::kAddressCapacity), {}});
    }

private:
    // A page's ids and names longer than a field are cut rather than dropped.
    static wstr cut(const std::string& text, size_t capacity) { return fromUtf8(text).substr(0, capacity - 1); }
    void forward(uint32_t slot, const pageEvent& e) {
        send_({ui::kind::pageEvent, slot, e.keyCode, cut(e.elementId, ui::kNameCapacity),
               cut(e.tagName, ui::kNameCapacity)});
    }

    std::function<bool(const ui::uiMessage&)> send_;
};

}  // namespace vel
