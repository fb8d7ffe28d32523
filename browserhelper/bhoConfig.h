#pragma once
// Deployment values of the helper, with built-in defaults. They may be
// changed only in the machine's registry store (key kConfigKey, values
// "PortalHost", "HomePage1", "HomePage2"),
// which only root writes: an environment variable would let the child name
// any site as the portal, which is never checked.
#include "foundation/WideString.h"

namespace vel::bho {

inline constexpr char kConfigKey[] = "Software\\Velmora\\Tamberly\\BrowserHelper";

struct bhoConfig {
    wstr portalHost = u"www.tamberly.example";  // the form with "www."; the other form is derived
    wstr childFriendlyHomePages[2] = {u"http://www.tamberly.example/kids/", u"http://kids.tamberly.example/"};

    // The portal host in its other form (with "www." dropped or added).
    wstr portalHostOtherForm() const;
    static bhoConfig load();
};

}  // namespace vel::bho
