#pragma once
// The activity log the status page shows: HTML lines, newest first. Any
// thread may log (pipe threads, the monitor, the portal thread, the window),
// so the lines are kept under a lock of their own, and the page is updated
// with the whole text under that same lock: two threads logging at once
// never lose a line, and the page never shows an older text after a newer one.
//
// The log lives in the client, not in the page: a page that is reloaded, or
// a view that the interface host dropped while hidden, is filled again from here.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "foundation/WideString.h"
#include "platform/Clock.h"

namespace vel {

inline constexpr char16_t kLogLineFormat[] = u"<div><span class='logText'>%02d/%02d/%02d %02d:%02d %s</span></div>";
// A message is cut to this many characters before it is put in a line.
inline constexpr size_t kLogMessageCapacity = 1023;
// The client runs for months: the oldest lines go beyond this many.
inline constexpr size_t kLogMaxLines = 500;

class activityLog {
public:
    explicit activityLog(const platform::Clock& clock = platform::systemClock());

    // Appends a line; the message is shown as text (a name a peer sent cannot
    // add markup to the page). `body` is HTML the client built itself.
    void log(wstr_view message);
    void log(wstr_view message, wstr_view body);

    // The whole log, newest line first.
    wstr text() const;

    // While attached, every change hands the whole text to `show`, under the
    // log's lock (so `show` must not log). Attaching shows the text at once.
    void attach(std::function<void(const wstr& html)> show);
    void detach();

    // The line of one message at the clock's current time.
    wstr lineFor(wstr_view message, wstr_view body) const;

private:
    wstr joined() const;

    const platform::Clock& clock_;
    mutable std::mutex lock_;
    std::deque<wstr> lines_;  // newest first
    std::function<void(const wstr&)> show_;
};

}  // namespace vel
