#pragma once
// velciView: the window velci starts while the client's window is to be
// shown: a GTK window with a web view showing the client's pages, on the GTK
// main loop's thread. It speaks the "velClientUI" messages with velci over the
// socket it was given (velci relays them to and from the client) and ends when
// that socket closes. A web engine holds hundreds of megabytes across its
// processes, so velci keeps this program only while the window is shown and
// for a while after; the client keeps the pages' state and refills a page
// whenever it loads again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/slFileObject.h"
#include "foundation/uiMessage.h"
#include "interfacehost/eventForwarder.h"
#include "interfacehost/interfaceHost.h"
#include "interfacehost/viewProgram.h"

namespace vel {

inline constexpr char kWindowCaption[] = "Velmora Tamberly";
inline constexpr int kWindowWidth = 750;
inline constexpr int kWindowHeight = 550;
inline constexpr char kResourceLibrary[] = "veli.dll";
inline constexpr char kCriticalErrorTitle[] = "Velmora Blocker Critical Error";
inline constexpr char kCriticalErrorText[] = "Could not detect interface.\n\nVelmora Blocker will now exit. \n\n";
inline constexpr char kSupportContact[] =
    "Please contact technical support at support@velmora.invalid and tell them what you saw.";

class viewWindow : public browserEngine {
public:
    // `linkFd`: the socket to velci.
    viewWindow(int linkFd, std::string library = kResourceLibrary);
    ~viewWindow() override;
    viewWindow(const viewWindow&) = delete;
    viewWindow& operator=(const viewWindow&) = delete;

    // Runs the main loop until velci closes the socket; the result is the exit code.
    int run();

    void navigate(const std::string& address) override;

private:
    // velci.
    void handle(const ui::uiMessage& message);
    bool send(const ui::uiMessage& message);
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
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void onResourceRequest(WebKitURISchemeRequest* request, gpointer self);

    slFileObject link_;
    guint readWatch_ = 0;

    interfaceHost host_;
    eventForwarder forwarder_;
    bool protecting_ = true;

    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string currentAddress_;
};

}  // namespace vel
