#pragma once
// The client's main window, which has no pixels of its own here: the
// interface host `velci` draws it in the user's session and reports its
// events over "velClientUI". This class keeps everything the window knows
// (shown or hidden, the current page, the status icon's tip, the challenge
// under way) and runs the window commands on one thread, the window thread,
// in the order they were posted.
//
// Worker threads reach it only through the event sink, which posts commands.
// The pipe's reader thread posts the host's messages the same way. While no
// host is connected the window cannot be shown: a challenge is refused at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "client/rules/clientContext.h"
#include "client/rules/clientEventSink.h"
#include "client/ui/activityLog.h"
#include "client/ui/pageHandler.h"
#include "client/ui/uiServer.h"
#include "client/ui/windowServices.h"

namespace vel {

inline constexpr char16_t kTipProtecting[] = u"Tamberly is protecting this computer";
inline constexpr char16_t kTipAllBlocked[] = u"Tamberly is blocking all website access on this computer";
inline constexpr char16_t kTipWarningStart[] = u"WARNING - Tamberly is NOT protecting this computer. Visit ";
inline constexpr char16_t kTipWarningEnd[] = u" to enable protection";
// The portal named in the warning tip.
inline constexpr char16_t kPortalHostName[] = u"portal.velmora.invalid";
// The tip keeps within this many characters.
inline constexpr size_t kTipMaxLength = 127;

// The activity log's first line.
inline constexpr char16_t kStartedMessage[] = u"tamberly Started and is Protecting";
// Activity log lines of the challenge and of blocked requests.
inline constexpr char16_t kWebsiteChallengedOk[] = u"Website Challenged OK %s";
inline constexpr char16_t kApplicationChallengedOk[] = u"Application Challenged OK %s";
inline constexpr char16_t kWebsiteChallengeFailed[] = u"Website Challenge Failed %s";
inline constexpr char16_t kApplicationChallengeFailed[] = u"Application Challenge Failed %s";
inline constexpr char16_t kWebsiteBlocked[] = u"Website Blocked %s";
inline constexpr char16_t kApplicationBlocked[] = u"Application Blocked %s";
inline constexpr char16_t kStatusUpdated[] = u"Status Updated";
inline constexpr char16_t kAccessTimesUpdated[] = u"Access Times Updated";
inline constexpr char16_t kUserDefinedProtection[] = u"User Defined Protection";
inline constexpr char16_t kProtectionDBUpdated[] = u"ProtectionDB Updated";
inline constexpr char16_t kActivityModeChallengePassed[] = u"3";
inline constexpr char16_t kActivityModeChallengeFailed[] = u"2";

class clientWindow : public clientEventSink {
public:
    clientWindow(clientContext& context, windowServices services, uiServer::hooks pipeHooks = {});
    ~clientWindow() override;
    clientWindow(const clientWindow&) = delete;
    clientWindow& operator=(const clientWindow&) = delete;

    // Opens "velClientUI"; false when it cannot (the client runs on without a face).
    bool open(const wstr& pipeName = ui::kPipeClientUI);
    // The creation steps once the context runs: the status icon, the start
    // lines, the status page, hidden.
    void created();
    // The window thread's loop; returns after close().
    void run();
    // From any thread: the loop ends after the commands posted before.
    void close();
    // The pipe closes; the host is told nothing more.
    void shutdown();

    void onClientEvent(uint32_t eventCode, uint32_t requestFlags) override;
    void onRequestEvent(uint32_t eventCode, uint32_t requestFlags, const std::u16string& name) override;

    // Any thread.
    void log(wstr_view message, wstr_view body = u"");
    activityLog& activity() { return log_; }
    void post(std::function<void()> work);
    size_t queuedCommands() const;

    // Window-thread state, readable anywhere.
    bool hidden() const { return hidden_.load(); }
    bool hostConnected() const { return server_.connected(); }
    wstr tip() const;

    // Runs `work` on the window thread and waits for it (tests).
    void runOnWindowThreadForTest(std::function<void()> work);

private:
    void command(uint32_t code);
    void onHostMessage(const ui::uiMessage& message);
    void onHostConnection(bool connected);
    void showChallenge();
    void challengePassed();
    void challengeFailed();
    void blocked(uint32_t requestFlags, const wstr& name);
    void statusChanged();
    void refreshTip();
    void setIcon(bool protecting, wstr tip);
    void iconFromMode();
    void showWindow();
    void hideWindow();
    void clearMessageText();
    urlActivity recordOf(const clientContext::challengeText& text, const char16_t* mode) const;

    clientContext& context_;
    windowServices services_;
    activityLog log_;
    uiServer server_;
    pageHandler pages_;

    // Blocked-request notices beyond this many waiting commands are dropped.
    static constexpr size_t kMaxQueuedNotices = 256;
    mutable std::mutex queueLock_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;

    std::atomic<bool> hidden_{true};
    std::atomic<uint32_t> requestFlags_{0};
    mutable std::mutex iconLock_;
    bool iconProtecting_ = true;
    wstr iconTip_;
};

// The tip for a protection mode (creation and status changes), at most 127 characters.
wstr tipForMode(int32_t currentMode, bool& protecting);

}  // namespace vel
