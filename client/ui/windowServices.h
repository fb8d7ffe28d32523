#pragma once
// What the window asks of the rest of the client. The program fills it from
// its scheduler; tests fill it with their own.
#include <cstdint>
#include <functional>
#include <string>

#include "client/portal/urlActivity.h"
#include "foundation/WideString.h"

namespace vel {

struct windowServices {
    // The parent's answer to the parked request (a reply id).
    std::function<void(wstr_view replyId)> answerPending;
    std::function<void()> startTemporaryAccess;
    std::function<void()> cancelTemporaryAccess;
    // The temporary access time's end in seconds since 1970; 0 when it is off.
    std::function<int64_t()> temporaryAccessEnd;
    std::function<void(urlActivity record)> addActivity;
    // Downloads and starts the update installer; true when it started.
    std::function<bool()> downloadUpdate;
    // Signals the exit event: the client ends.
    std::function<void()> signalExit;
    // A copy of every log line as text, for the program's standard output.
    std::function<void(const std::string& line)> print;
    // On the window's thread after the portal changed the settings.
    std::function<void()> statusChanged;
    // The bell of the challenge page when the interface host cannot ring it.
    std::function<void()> beep;
};

}  // namespace vel
