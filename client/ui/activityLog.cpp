/*
 * Formats log messages as dated HTML lines and keeps the newest kLogMaxLines of them, newest
 * first. log() builds the line outside the lock. Then, all under lock_, it pushes the line, trims
 * the oldest and hands the whole joined text to the attached show callback.
 */
#include "client/ui/activityLog.h"

#include <ctime>

namespace vel {
namespace {

// Pads to two digits: 7 gives "07", and 12 stays "12".
wstr twoDigits(int value) {
    wstr out;
    if (value < 10) out += u'0';
    out += widen(std::to_string(value));
    return out;
}

}  // namespace

activityLog::activityLog(const platform::Clock& clock) : clock_(clock) {}

wstr activityLog::lineFor(wstr_view message, wstr_view body) const {
    const std::time_t now = clock_.now();
    std::tm local{};
    // tm_mon counts from 0 and tm_year from 1900, hence the +1 and the +1900 below.
    localtime_r(&now, &local);
    const wstr_view cut = message.substr(0, kLogMessageCapacity);
    // kLogLineFormat with its fields filled; the year prints all four digits.
    wstr line = u"<div><span class='logText'>" + twoDigits(local.tm_mday) + u"/" + twoDigits(local.tm_mon + 1) + u"/" +
                widen(std::to_string(local.tm_year + 1900)) + u" " + twoDigits(local.tm_hour) + u":" +
                twoDigits(local.tm_min) + u" " + escapeHtml(cut) + u"</span></div>";
    if (!body.empty()) line += u"<div>" + wstr(body) + u"</div>";
    return line;
}

void activityLog::log(wstr_view message) { log(message, u""); }

void activityLog::log(wstr_view message, wstr_view body) {
    wstr line = lineFor(message, body);
    std::lock_guard<std::mutex> guard(lock_);
    // Front insertion keeps the newest first; at 501 lines the oldest, at the back, is dropped.
    lines_.push_front(std::move(line));
    if (lines_.size() > kLogMaxLines) lines_.pop_back();
    if (show_) show_(joined());
}

wstr activityLog::joined() const {
    wstr out;
    for (const wstr& line : lines_) out += line;
    return out;
}

wstr activityLog::text() const {
    std::lock_guard<std::mutex> guard(lock_);
    return joined();
}

void activityLog::attach(std::function<void(const wstr&)> show) {
    std::lock_guard<std::mutex> guard(lock_);
    show_ = std::move(show);
    if (show_) show_(joined());
}

void activityLog::detach() {
    std::lock_guard<std::mutex> guard(lock_);
    show_ = nullptr;
}

}  // namespace vel
