#pragma once
// velci's window: a GTK window with a web view showing the client's pages,
// the status icon, and the connection to the client, all on the GTK main
// loop's thread (the only thread velci has besides the engine's own).
//
// The view is the costly part (a web engine holds hundreds of megabytes
// across its processes): it exists only while the window is shown, and for
// a while after it was hidden, then it goes with its engine context. The
// client keeps the pages' state, and refills a page when it loads again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/uiMessage.h"
#include "interfacehost/clientLink.h"
#include "interfacehost/eventForwarder.h"
#include "interfacehost/interfaceHost.h"
#include "interfacehost/statusIcon.h"

namespace vel {

inline constexpr char kWindowCaption[] = "Velmora Tamberly";
inline constexpr int kWindowWidth = 750;
inline constexpr int kWindowHeight = 550;
inline constexpr char kResourceLibrary[] = "veli.dll";
inline constexpr char kCriticalErrorTitle[] = "Velmora Blocker Critical Error";
inline constexpr char kCriticalErrorText[] = "Could not detect interface.\n\nVelmora Blocker will now exit. \n\n";
inline constexpr char kSupportContact[] =
    "Please contact technical support at support@velmora.invalid and tell them what you saw.";

struct hostWindowOptions {
    std::string library = kResourceLibrary;
    // How long the view outlives the hidden window; 0 drops it at once.
    int keepViewSeconds = 30;
    // Pause between attempts to reach the client.
    int reconnectMs = 1000;
};

class hostWindow : public browserEngine {
public:
    explicit hostWindow(hostWindowOptions options);
    ~hostWindow() override;
    hostWindow(const hostWindow&) = delete;
    hostWindow& operator=(const hostWindow&) = delete;

    // Runs the main loop; the result is the exit code.
    int run();

    void navigate(const std::string& address) override;

private:
    // The client.
    void tryConnect();
    void lostClient();
    void handle(const ui::uiMessage& message);
    bool send(const ui::uiMessage& message);
    static gboolean onRetry(gpointer self);
    static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);

    // The window and the view.
    void showWindow();
    void hideWindow();
    bool ensureView();
    void dropView();
    void evaluate(const std::string& script, std::function<void(const std::string&)> done = {});
    void askYesNo(uint32_t serial, const std::string& caption, const std::string& question);
    void setIcon(bool protecting, const std::string& tip);
    [[noreturn]] void criticalError();

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean onDropTimer(gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void onResourceRequest(WebKitURISchemeRequest* request, gpointer self);

    hostWindowOptions options_;
    clientLink link_;
    guint readWatch_ = 0;
    guint retryTimer_ = 0;

    interfaceHost host_;
    eventForwarder forwarder_;
    statusIcon icon_;
    bool protecting_ = true;

    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    guint dropTimer_ = 0;
    bool shown_ = false;
    std::string currentAddress_;
};

}  // namespace vel
