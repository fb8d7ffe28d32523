#pragma once
// How the helper asks the client: one website check per call, over
// "velClientIE" (pipeClientChannel) or a fake in tests.
#include <functional>

#include "foundation/WideString.h"

namespace vel::bho {

struct clientAnswer {
    bool connected = false;  // false: the client could not be reached
    wstr reply;              // empty: the client dropped the request
    wstr redirectTarget;     // the second string of a redirect reply
};

class clientChannel {
public:
    virtual ~clientChannel() = default;
    // Asks the service manager to start the service; every failure is ignored.
    virtual void ensureServiceRunning() = 0;
    // Sends one website check for `host` (lower-cased by the sender).
    // `askContinue` puts the Yes/No question after failed connection attempts.
    virtual clientAnswer askWebsite(wstr_view host, const std::function<bool(wstr_view text)>& askContinue) = 0;
    // Sends one payment-card entry check: the card's digits and the title
    // and address (lower-cased by the sender) of the page that holds them.
    virtual clientAnswer askCardEntry(wstr_view digits, wstr_view title, wstr_view url,
                                      const std::function<bool(wstr_view text)>& askContinue) = 0;
};

}  // namespace vel::bho
