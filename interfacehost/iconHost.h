#pragma once
// velci: what stays in the user's session all day: the status icon, the
// connection to the client (made again whenever the client comes back) and,
// only while the window is shown or about to be, the window program
// velciView, started as a child with a socket of its own. velci relays the
// client's messages to the window and the window's events to the client; it
// answers for a window that is not there (an empty value, a "no").
//
// Hidden, velci holds no toolkit and no web engine: the window program goes
// `keepViewSeconds` after the window was hidden.
#include <glib.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "foundation/slFileObject.h"
#include "foundation/uiMessage.h"
#include "interfacehost/clientLink.h"
#include "interfacehost/statusIcon.h"

namespace vel {

struct iconHostOptions {
    // How long the window program outlives the hidden window; 0 ends it at once.
    int keepViewSeconds = 30;
    // Pause between attempts to reach the client.
    int reconnectMs = 1000;
    // The window program; velciView beside velci by default.
    std::string viewProgram;
};

class iconHost {
public:
    explicit iconHost(iconHostOptions options);
    ~iconHost();
    iconHost(const iconHost&) = delete;
    iconHost& operator=(const iconHost&) = delete;

    // Runs the main loop; the result is the exit code.
    int run();

private:
    // The client.
    void tryConnect();
    void lostClient();
    void fromClient(const ui::uiMessage& message);
    void toClient(const ui::uiMessage& message);
    static gboolean onRetry(gpointer self);
    static gboolean onClientReadable(gint fd, GIOCondition condition, gpointer self);

    // The window program.
    bool startView();
    void endView();
    void viewGone();
    bool toView(const ui::uiMessage& message);
    static gboolean onViewReadable(gint fd, GIOCondition condition, gpointer self);
    static gboolean onDropTimer(gpointer self);
    static gboolean onReap(gpointer self);

    iconHostOptions options_;
    GMainLoop* loop_ = nullptr;
    int exitCode_ = 0;

    clientLink client_;
    guint clientWatch_ = 0;
    guint retryTimer_ = 0;

    statusIcon icon_;
    ui::uiMessage iconState_{ui::kind::setIcon, 1, 0, {}, {}};
    std::optional<ui::uiMessage> lastNavigation_;
    bool shown_ = false;

    slFileObject view_;
    pid_t viewPid_ = -1;
    guint viewWatch_ = 0;
    guint dropTimer_ = 0;
    guint reapTimer_ = 0;
    pid_t ending_ = -1;  // a window program told to go, not reaped yet
};

}  // namespace vel
