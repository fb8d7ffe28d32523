#pragma once
// Receives what happens in a page, one operation per kind of event, in the
// slot order the client knows them by. The interface host's own handler
// forwards each event to the client over "velClientUI"; the default
// operations ignore them.
#include <cstdint>
#include <string>

namespace vel {

struct pageEvent {
    std::string elementId;  // of the element the event happened on; empty for none
    std::string tagName;    // upper case, as the document reports it
    uint32_t keyCode = 0;   // key down only
};

class webUIEventHandler {
public:
    virtual ~webUIEventHandler() = default;
    virtual void click(const pageEvent&) {}                           // slot 0
    virtual void doubleClick(const pageEvent&) {}                     // slot 1
    virtual void mouseOver(const pageEvent&) {}                       // slot 2
    virtual void mouseOut(const pageEvent&) {}                        // slot 3
    virtual void selectStart(const pageEvent&) {}                     // slot 4
    virtual void keyDown(const pageEvent&) {}                         // slot 5
    virtual void documentEvent(const pageEvent&) {}                   // slot 6
    virtual void pageLoaded(const std::string& /*pageName*/) {}       // slot 7
    virtual void navigationFailed(const std::string& /*address*/) {}  // slot 8
};

}  // namespace vel
