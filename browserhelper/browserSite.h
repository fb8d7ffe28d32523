#pragma once
// What the filtering logic needs of one browser tab, and no more: its
// documents, navigation, ready state and the tab's dialogs. The DevTools
// side implements it over Chromium; tests implement it with a fake.
//
// Frames are named by an id; windowFrame() is the tab's top document. A
// document the helper cannot read (a frame that is gone, a page that does
// not answer in time) reads as absent, never as something it is not.
#include <string>

#include "foundation/WideString.h"

namespace vel::bho {

struct documentInfo {
    wstr url;
    wstr title;
};

class browserSite {
public:
    virtual ~browserSite() = default;

    virtual std::string windowFrame() const = 0;
    // The document shown in `frame`, false when there is none to act on
    // (the tab has shown nothing yet, or the document has no body).
    virtual bool documentOf(const std::string& frame, documentInfo& out) = 0;
    virtual bool hasElement(const std::string& frame, wstr_view id) = 0;
    // Sets the inner HTML of element `id`; false when it is missing.
    virtual bool setElementHtml(const std::string& frame, wstr_view id, wstr_view html) = 0;
    virtual bool setBodyHtml(const std::string& frame, wstr_view html) = 0;
    virtual bool bodyText(const std::string& frame, wstr& text) = 0;
    // Text and address of the document in the frame element `id` of `frame`;
    // false when there is no such frame.
    virtual bool embeddedFrameText(const std::string& frame, wstr_view id, wstr& text, wstr& url) = 0;
    // Replaces the document of `frame` with `html` (write, then close). While
    // that frame's navigation is held, the held navigation shows `html` instead.
    virtual void writeDocument(const std::string& frame, wstr_view html) = 0;
    // Navigates the tab's top document.
    virtual void navigate(wstr_view url) = 0;
    // The top document's ready state, 4 when complete.
    virtual int readyState() = 0;

    // The text fields of the document shown in `frame` and of the frames
    // inside it, as the pages last reported them; false at the end.
    virtual bool firstTextInput(const std::string& frame, wstr& buffer, size_t capacity) = 0;
    virtual bool nextTextInput(const std::string& frame, wstr& buffer, size_t capacity) = 0;

    // Dialogs in the tab.
    virtual void showMessage(wstr_view text, wstr_view caption) = 0;
    virtual bool askYesNo(wstr_view text, wstr_view caption) = 0;
    // The browser's start page; empty when it cannot be read.
    virtual wstr startPage() = 0;
};

}  // namespace vel::bho
