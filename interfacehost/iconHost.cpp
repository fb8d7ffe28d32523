/*
 * Relays messages between the client connection and a child window program, all on one GLib main
 * loop, and keeps the status icon in step with the client. A client read failure goes to
 * lostClient, which drops the connection, ends any window program and schedules tryConnect again.
 * fromClient keeps the latest icon state and navigation, so that startView can replay them into a
 * newly started child. While there is no child, toView returns false and the requests that need a
 * reply are answered here instead. viewPid_ above zero means a child is running. ending_ holds one
 * child that endView told to go and that onReap or viewGone has not yet collected.
 */
#include "interfacehost/iconHost.h"

#include <glib-unix.h>

#include <cstdio>

#include "interfacehost/viewProgram.h"
#include "platform/ChildProcess.h"
#include "platform/SeqPacketSocket.h"
#include "platform/SharedLibrary.h"

namespace vel {

iconHost::iconHost(iconHostOptions options)
    : options_(std::move(options)), icon_([this] {
          // Activating the status icon is only reported; whether a window appears is up to the
          // client.
          toClient({ui::kind::windowEvent, ui::kWindowIconActivated, 0, {}, {}});
      }) {
    if (options_.viewProgram.empty()) options_.viewProgram = platform::programDirectory() + kViewProgramName;
    // A null context means the default context, which is where g_timeout_add and g_unix_fd_add
    // attach every source this class creates.
    loop_ = g_main_loop_new(nullptr, FALSE);
}

iconHost::~iconHost() {
    // endView moves any running child into ending_, and the next line asks once more for its exit
    // code, since onReap no longer fires once the loop has stopped.
    endView();
    if (ending_ > 0) platform::childExitCode(ending_);
    g_main_loop_unref(loop_);
}

int iconHost::run() {
    // The icon is started first; owning its bus name completes only later, through callbacks on
    // this loop.
    icon_.start();
    tryConnect();
    // Blocks until viewGone quits the loop; exitCode_ is otherwise left at 0.
    g_main_loop_run(loop_);
    return exitCode_;
}

// ---- the client ----

void iconHost::tryConnect() {
    // Cleared first because onRetry's source removes itself; lostClient reads a zero here as "no
    // retry pending".
    retryTimer_ = 0;
    if (!client_.connect()) {
        retryTimer_ = g_timeout_add(static_cast<guint>(options_.reconnectMs), onRetry, this);
        return;
    }
    // HUP and ERR wake the callback too, so a client that goes away makes the next read fail
    // rather than leaving the host waiting.
    clientWatch_ = g_unix_fd_add(client_.handle(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 onClientReadable, this);
}

gboolean iconHost::onRetry(gpointer self) {
    static_cast<iconHost*>(self)->tryConnect();
    return G_SOURCE_REMOVE;
}

gboolean iconHost::onClientReadable(gint, GIOCondition, gpointer self) {
    auto* host = static_cast<iconHost*>(self);
    ui::uiMessage message;
    const ui::readResult result = host->client_.read(message);
    // Any result other than ok, whether a closed socket, an error or a malformed message, is
    // handled as a lost client.
    if (result != ui::readResult::ok) {
        if (result == ui::readResult::malformed)
            std::fprintf(stderr, "velci: a malformed message from the client; connecting again\n");
        // Zeroed before lostClient so that it does not g_source_remove the source that is already
        // removing itself by returning G_SOURCE_REMOVE.
        host->clientWatch_ = 0;
        host->lostClient();
        return G_SOURCE_REMOVE;
    }
    host->fromClient(message);
    return G_SOURCE_CONTINUE;
}

void iconHost::lostClient() {
    if (clientWatch_) g_source_remove(clientWatch_);
    clientWatch_ = 0;
    client_.close();
    // Nothing on the window can be answered without the client.
    shown_ = false;
    endView();
    // The check keeps to a single pending retry timer.
    if (!retryTimer_) retryTimer_ = g_timeout_add(static_cast<guint>(options_.reconnectMs), onRetry, this);
}

void iconHost::toClient(const ui::uiMessage& message) { client_.send(message); }

void iconHost::fromClient(const ui::uiMessage& m) {
    switch (m.what) {
    case ui::kind::showPage:
    case ui::kind::navigate:
        // Kept so that a window program started later opens on the current page.
        lastNavigation_ = m;
        toView(m);
        break;
    case ui::kind::setIcon:
        iconState_ = m;
        // A nonzero number selects the protecting icon. The initial iconState_ has number 1, so
        // the icon starts as protecting with an empty tip.
        icon_.set(m.number != 0, toUtf8(m.text));
        toView(m);
        break;
    case ui::kind::showWindow:
        // Showing again within keepViewSeconds cancels the pending drop and reuses the running
        // child.
        if (dropTimer_) g_source_remove(dropTimer_);
        dropTimer_ = 0;
        shown_ = true;
        if (viewPid_ <= 0 && !startView()) {
            // Without its window the challenge cannot be answered; the client treats this as the close box.
            toClient({ui::kind::windowEvent, ui::kWindowClose, 0, {}, {}});
            break;
        }
        toView(m);
        break;
    case ui::kind::hideWindow:
        shown_ = false;
        toView(m);
        // The check on dropTimer_ keeps the first timer. With the default 30, a hide at 0 s and
        // another at 10 s still end the child at 30 s.
        if (viewPid_ > 0 && !dropTimer_) {
            if (options_.keepViewSeconds <= 0)
                endView();
            else
                dropTimer_ = g_timeout_add_seconds(static_cast<guint>(options_.keepViewSeconds), onDropTimer, this);
        }
        break;
    case ui::kind::readValue:
        // With no window, or when the write fails, the reply carries the same number and an empty
        // text.
        if (!toView(m)) toClient({ui::kind::value, m.number, 0, {}, {}});
        break;
    case ui::kind::askYesNo:
        // The number is echoed back with 0 as the answer, which is the "no".
        if (!toView(m)) toClient({ui::kind::answer, m.number, 0, {}, {}});
        break;
    default:
        toView(m);  // element writes, the bell: nothing to do without a window
        break;
    }
}

// ---- the window program ----

bool iconHost::startView() {
    auto pair = platform::SeqPacketSocket::pair();
    if (!pair) return false;
    platform::SeqPacketSocket ours = std::move(pair.value().first);
    platform::SeqPacketSocket theirs = std::move(pair.value().second);
    // The child receives the other end of the socket pair; viewMain builds its window on
    // platform::kChildSocketFd.
    auto child = platform::startChild(options_.viewProgram, {}, theirs.fd());
    if (!child) {
        std::fprintf(stderr, "velci: %s\n", child.error().message.c_str());
        return false;
    }
    viewPid_ = child.value();
    // Our end is released into view_, which then owns the descriptor.
    view_.attach(ours.release(), slFileObject::Medium::message);
    view_.setReadTimeout(2000);
    viewWatch_ =
        g_unix_fd_add(view_.handle(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onViewReadable, this);
    // What a new window must know before it shows: its icon and its page.
    toView(iconState_);
    if (lastNavigation_) toView(*lastNavigation_);
    return true;
}

bool iconHost::toView(const ui::uiMessage& message) {
    if (viewPid_ <= 0) return false;
    return ui::writeUiMessage(view_, message);
}

gboolean iconHost::onViewReadable(gint, GIOCondition, gpointer self) {
    auto* host = static_cast<iconHost*>(self);
    ui::uiMessage message;
    // Reading with direction toClient treats whatever the child sends as traffic bound for the
    // client. Any failure, including a closed socket, counts as the window being gone.
    if (ui::readUiMessage(host->view_, ui::direction::toClient, message) != ui::readResult::ok) {
        host->viewWatch_ = 0;
        host->viewGone();
        return G_SOURCE_REMOVE;
    }
    host->toClient(message);
    return G_SOURCE_CONTINUE;
}

void iconHost::viewGone() {
    // Both are captured because endView sets viewPid_ to -1.
    const pid_t pid = viewPid_;
    const bool wasShown = shown_;
    endView();
    // Its own exit code says it could not make a view: the critical error was shown, velci ends.
    for (int i = 0; i < 100 && pid > 0; ++i) {
        if (auto code = platform::childExitCode(pid)) {
            // Reaped here, so onReap stops waiting for it.
            if (ending_ == pid) ending_ = -1;
            // Exit code 3 means the child already showed the critical error; velci then quits with
            // exit code 0.
            if (*code == kViewFailedExitCode) {
                exitCode_ = 0;
                g_main_loop_quit(loop_);
                return;
            }
            break;
        }
        g_usleep(10 * 1000);
    }
    // A child that exits while hidden is not reported; a shown one is reported as the close box.
    if (wasShown) toClient({ui::kind::windowEvent, ui::kWindowClose, 0, {}, {}});
    shown_ = false;
}

void iconHost::endView() {
    if (dropTimer_) g_source_remove(dropTimer_);
    dropTimer_ = 0;
    if (viewWatch_) g_source_remove(viewWatch_);
    viewWatch_ = 0;
    // Can be called repeatedly: the timers are cleared on every call, and with no child the rest
    // is skipped.
    if (viewPid_ <= 0) return;
    // The window program ends when its socket closes; it is reaped once it has.
    view_.close();
    // Only one unreaped pid is tracked, so an earlier one gets a last collection attempt before
    // ending_ is overwritten.
    if (ending_ > 0) platform::childExitCode(ending_);
    ending_ = viewPid_;
    viewPid_ = -1;
    // Checks every 200 ms until the child has exited.
    if (!reapTimer_) reapTimer_ = g_timeout_add(200, onReap, this);
}

gboolean iconHost::onReap(gpointer self) {
    auto* host = static_cast<iconHost*>(self);
    if (host->ending_ > 0 && !platform::childExitCode(host->ending_)) return G_SOURCE_CONTINUE;
    host->ending_ = -1;
    host->reapTimer_ = 0;
    return G_SOURCE_REMOVE;
}

gboolean iconHost::onDropTimer(gpointer self) {
    auto* host = static_cast<iconHost*>(self);
    host->dropTimer_ = 0;
    // Ends the child only if the window has not been shown again since.
    if (!host->shown_) host->endView();
    return G_SOURCE_REMOVE;
}

}  // namespace vel
