/*
 * Hosts the client's pages in a GTK window with a WebKit view and drives it from messages read off
 * the socket to velci. run() watches the socket on the GTK main loop; onReadable reads one message
 * per wake-up and handle() turns it into page loads, script runs, window changes or a question
 * dialog. Window, load, policy and script-message callbacks report back through send() or the
 * interface host. The view and its web context are built by ensureView when the window is shown
 * and released by dropView. navigate records currentAddress_ so that a view built later loads the
 * same page.
 */
#include "interfacehost/viewWindow.h"

#include <cstdio>
#include <cstdlib>

#include <glib-unix.h>

#include "interfacehost/iconArt.h"
#include "interfacehost/jsString.h"
#include "platform/Memory.h"

namespace vel {
namespace {

// Installed in every page: each document event goes to the host as
// "slot<US>key<US>id<US>TAG". The pages themselves carry no script.
constexpr char kBridgeScript[] = R"js((function () {
  var slots = {click: 0, dblclick: 1, mouseover: 2, mouseout: 3, selectstart: 4, keydown: 5};
  Object.keys(slots).forEach(function (name) {
    document.addEventListener(name, function (e) {
      var t = e.target;
      if (t && t.nodeType !== 1) t = t.parentElement;
      var message = slots[name] + '\u001f' + (e.keyCode || 0) + '\u001f' + ((t && t.id) || '') + '\u001f' +
                    ((t && t.tagName) || '');
      window.webkit.messageHandlers.host.postMessage(message);
    }, true);
  });
})();)js";

// Only our own pages, and what the client asked for, may load in the view.
bool allowedAddress(const std::string& address, const std::string& asked) {
    return address.rfind("res://", 0) == 0 || address.rfind("about:", 0) == 0 || address == asked;
}

std::string utf8(const wstr& text) { return toUtf8(text); }

// Converts drawIcon's packed pixels into an RGBA pixbuf with 8 bits per channel: alpha comes from
// the top byte, then red, green and blue. The caller owns the returned reference.
GdkPixbuf* pixbufOf(iconKind kind) {
    const iconImage image = drawIcon(kind);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.size, image.size);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < image.size; ++y)
        for (int x = 0; x < image.size; ++x) {
            // Source pixels are packed row by row with no padding, so y=2, x=3 in a 32-pixel icon
            // reads element 67.
            const uint32_t p = image.pixels[static_cast<size_t>(y) * image.size + x];
            // Destination rows start at the pixbuf's rowstride, which may be larger than 4 * size.
            guchar* out = pixels + y * stride + 4 * x;
            out[0] = static_cast<guchar>(p >> 16);
            out[1] = static_cast<guchar>(p >> 8);
            out[2] = static_cast<guchar>(p);
            out[3] = static_cast<guchar>(p >> 24);
        }
    return pixbuf;
}

}  // namespace

viewWindow::viewWindow(int linkFd, std::string library)
    : forwarder_([this](const ui::uiMessage& m) { return send(m); }) {
    link_.attach(platform::FileDescriptor(linkFd), slFileObject::Medium::message);
    // The fields of one message follow each other at once; a stalled sender must not hold the window.
    link_.setReadTimeout(2000);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowCaption);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ALWAYS);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
    // protecting_ already starts true, but the window has no icon yet, so setIcon's early return
    // does not apply and the first icon is drawn.
    setIcon(true, "");
    host_.startInterface(library, this);
    host_.showPage("splash.htm", &forwarder_);
}

viewWindow::~viewWindow() {
    // The view and its context go first, then the top-level window that contains the view.
    dropView();
    if (window_) gtk_widget_destroy(window_);
}

int viewWindow::run() {
    // Input, hang-up and error all reach onReadable; the last two make the read fail, which ends
    // gtk_main, and run then returns 0.
    readWatch_ =
        g_unix_fd_add(link_.handle(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, this);
    gtk_main();
    return 0;
}

// ---- the client ----

gboolean viewWindow::onReadable(gint, GIOCondition, gpointer self) {
    auto* window = static_cast<viewWindow*>(self);
    ui::uiMessage message;
    if (ui::readUiMessage(window->link_, ui::direction::toHost, message) != ui::readResult::ok) {
        // velci went, or said something this program cannot trust: the window goes.
        window->readWatch_ = 0;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    window->handle(message);
    return G_SOURCE_CONTINUE;
}

bool viewWindow::send(const ui::uiMessage& message) { return ui::writeUiMessage(link_, message); }

void viewWindow::handle(const ui::uiMessage& m) {
    // Kinds not listed are ignored.
    switch (m.what) {
    case ui::kind::showPage:
        host_.showPage(utf8(m.text));
        break;
    case ui::kind::navigate:
        host_.navigate(utf8(m.text));
        break;
    case ui::kind::setInnerHtml:
        // Both the id and the HTML pass through jsString, so they enter the script only as string
        // literals; a missing element leaves the page unchanged.
        evaluate("(function(){var e=document.getElementById(" + jsString(utf8(m.text)) +
                 ");if(e)e.innerHTML=" + jsString(utf8(m.text2)) + ";})();");
        break;
    case ui::kind::setValue:
        evaluate("(function(){var e=document.getElementById(" + jsString(utf8(m.text)) +
                 ");if(e&&'value' in e)e.value=" + jsString(utf8(m.text2)) + ";})();");
        break;
    case ui::kind::setFocus:
        evaluate("(function(){var e=document.getElementById(" + jsString(utf8(m.text)) + ");if(e)e.focus();})();");
        break;
    case ui::kind::readValue: {
        // The serial is captured so the value reply matches its request. Without a view, evaluate
        // calls back at once with "", so the client still gets an answer.
        const uint32_t serial = m.number;
        const std::string script = "(function(){var e=document.getElementById(" + jsString(utf8(m.text)) +
                                   ");return e&&typeof e.value==='string'?e.value:'';})();";
        evaluate(script, [this, serial](const std::string& value) {
            // The reply text is cut to kTextCapacity - 1 units after conversion from UTF-8.
            send({ui::kind::value, serial, 0, fromUtf8(value).substr(0, ui::kTextCapacity - 1), {}});
        });
        break;
    }
    case ui::kind::showWindow:
        showWindow();
        break;
    case ui::kind::hideWindow:
        hideWindow();
        break;
    case ui::kind::setIcon:
        // Any nonzero number selects the protecting icon; the text is accepted but setIcon does
        // not use it.
        setIcon(m.number != 0, utf8(m.text));
        break;
    case ui::kind::askYesNo:
        askYesNo(m.number, utf8(m.text), utf8(m.text2));
        break;
    case ui::kind::beep:
        gdk_display_beep(gdk_display_get_default());
        break;
    default:
        break;
    }
}

// ---- the window ----

void viewWindow::showWindow() {
    // A view that cannot be built is fatal: criticalError shows a dialog and exits the process.
    if (!ensureView()) criticalError();
    gtk_widget_show_all(window_);
    // Restores the window if it was minimised before it is raised.
    gtk_window_deiconify(GTK_WINDOW(window_));
    // Top-most and back: in front of every other window, without staying there.
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(window_), FALSE);
    gtk_window_present(GTK_WINDOW(window_));
}

void viewWindow::hideWindow() { gtk_widget_hide(window_); }

bool viewWindow::ensureView() {
    // An existing view is reused, so repeated show messages do not rebuild it.
    if (view_) return true;
    context_ = webkit_web_context_new();
    if (!context_) return false;
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The res scheme is registered before any view loads, because every page of the client comes
    // through it.
    webkit_web_context_register_uri_scheme(context_, "res", onResourceRequest, this, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The handler name "host" is the one the bridge script posts to; messages sent under other
    // names reach nothing here.
    g_signal_connect(content, "script-message-received::host", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "host");
    // The script is injected at document start in the top frame only, so its listeners exist
    // before the page's own content runs.
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so this one is dropped at once.
    g_object_unref(content);
    if (!widget) {
        // The context is released on failure so the next call starts again from nothing.
        g_object_unref(context_);
        context_ = nullptr;
        return false;
    }
    view_ = WEBKIT_WEB_VIEW(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    gtk_container_add(GTK_CONTAINER(window_), widget);
    gtk_widget_show(widget);
    // A navigate that arrived while no view existed only recorded the address; it is loaded now.
    if (!currentAddress_.empty()) webkit_web_view_load_uri(view_, currentAddress_.c_str());
    return true;
}

void viewWindow::dropView() {
    if (view_) gtk_widget_destroy(GTK_WIDGET(view_));
    // Both pointers are reset, so a second call does nothing more and a later ensureView builds
    // everything anew.
    view_ = nullptr;
    // The context goes too: its network process ends with it.
    if (context_) g_object_unref(context_);
    context_ = nullptr;
    platform::releaseFreeMemory();
}

void viewWindow::navigate(const std::string& address) {
    // The address is stored even without a view, and onDecidePolicy compares navigations against
    // it.
    currentAddress_ = address;
    if (view_) webkit_web_view_load_uri(view_, address.c_str());
}

void viewWindow::evaluate(const std::string& script, std::function<void(const std::string&)> done) {
    // With no view there is nothing to run; a waiting caller still receives an empty result.
    if (!view_) {
        if (done) done("");
        return;
    }
    using callback = std::function<void(const std::string&)>;
    // The callback goes on the heap because it travels as a gpointer; with no callback nothing is
    // allocated.
    auto* pending = done ? new callback(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The unique_ptr takes the callback back and frees it however the evaluation ended.
            std::unique_ptr<callback> answer(static_cast<callback*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            std::string text;
            // Errors, undefined results and non-string values all produce "".
            if (value) {
                if (jsc_value_is_string(value)) {
                    gchar* s = jsc_value_to_string(value);
                    text = s;
                    g_free(s);
                }
                g_object_unref(value);
            }
            if (error) g_error_free(error);
            if (answer) (*answer)(text);
        },
        pending);
}

void viewWindow::askYesNo(uint32_t serial, const std::string& caption, const std::string& question) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_YES_NO, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    // The serial rides on the dialog as object data and is read back when the response arrives.
    g_object_set_data(G_OBJECT(dialog), "serial", GUINT_TO_POINTER(serial));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                         const uint32_t asked = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(d), "serial"));
                         static_cast<viewWindow*>(self)->send(
                             {ui::kind::answer, asked, response == GTK_RESPONSE_YES ? 1u : 0u, {}, {}});
                         // The dialog is destroyed after it answers once, and it is not modal, so
                         // the window stays usable.
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     this);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

void viewWindow::setIcon(bool protecting, const std::string&) {
    // Nothing is redrawn when the state is unchanged and an icon is already set.
    if (protecting == protecting_ && gtk_window_get_icon(GTK_WINDOW(window_))) return;
    protecting_ = protecting;
    GdkPixbuf* pixbuf = pixbufOf(protecting ? iconKind::windowProtecting : iconKind::windowWarning);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    // The window keeps its own reference to the pixbuf.
    g_object_unref(pixbuf);
}

void viewWindow::criticalError() {
    const std::string text = std::string(kCriticalErrorText) + kSupportContact;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kCriticalErrorTitle);
    // gtk_dialog_run blocks in a nested loop until OK, and the exit follows, so this never
    // returns.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    std::exit(kViewFailedExitCode);
}

gboolean viewWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // The user cannot close it: the client decides what the close box does.
    static_cast<viewWindow*>(self)->send({ui::kind::windowEvent, ui::kWindowClose, 0, {}, {}});
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

gboolean viewWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // Only the change into the minimised state is reported; restoring sends nothing.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
        static_cast<viewWindow*>(self)->send({ui::kind::windowEvent, ui::kWindowMinimised, 0, {}, {}});
    return FALSE;
}

gboolean viewWindow::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer) {
    // TRUE stops GTK from passing the key on to the window and the view.
    return filterKey(event->keyval, (event->state & GDK_CONTROL_MASK) != 0) == keyVerdict::swallow;
}

// ---- the view ----

void viewWindow::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<viewWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string address = uri ? uri : "";
    // Other load events are ignored; a null URI is reported as "".
    if (event == WEBKIT_LOAD_COMMITTED) window->host_.onNavigateComplete(address);
    if (event == WEBKIT_LOAD_FINISHED) window->host_.onDocumentComplete(address);
}

gboolean viewWindow::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
    // A load that a newer one replaced did not fail.
    if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
    static_cast<viewWindow*>(self)->host_.onNavigateError(uri ? uri : "");
    return TRUE;  // no error page
}

gboolean viewWindow::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // TRUE suppresses the context menu entirely.
    return TRUE;
}

gboolean viewWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
    auto* window = static_cast<viewWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Requests for new windows are always dropped.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Navigations outside our resources, about: pages and the address asked for are dropped.
        if (!allowedAddress(uri ? uri : "", window->currentAddress_)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves every other decision, such as responses, to WebKit's default.
    return FALSE;
}

void viewWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw;
    g_free(raw);
    // slot, key code, element id, tag name
    std::string parts[4];
    size_t part = 0;
    // Splits on the unit separator into at most four fields; separators after the third stay in
    // the tag name. "0\x1f0\x1fok\x1fBUTTON" gives slot 0, key 0, id "ok" and tag "BUTTON".
    for (char c : text) {
        if (c == '\x1f' && part < 3)
            ++part;
        else
            parts[part] += c;
    }
    // A message with fewer than three separators is dropped.
    if (part != 3) return;
    // strtol gives 0 for text that is not a number.
    const long slot = std::strtol(parts[0].c_str(), nullptr, 10);
    const long key = std::strtol(parts[1].c_str(), nullptr, 10);
    if (slot < 0 || slot > 6) return;
    // Negative key codes become 0.
    pageEvent event{parts[2], parts[3], static_cast<uint32_t>(key < 0 ? 0 : key)};
    static_cast<viewWindow*>(self)->host_.onPageEvent(static_cast<uint32_t>(slot), event);
}

void viewWindow::onResourceRequest(WebKitURISchemeRequest* request, gpointer self) {
    auto* window = static_cast<viewWindow*>(self);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    // res://LIBRARY/NAME
    const std::string rest = uri.substr(std::string("res://").size() <= uri.size() ? 6 : uri.size());
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    resourceBytes bytes;
    if (!window->host_.resource(host, path, bytes)) {
        // A resource the host does not have fails the request with not-found instead of returning
        // an empty page.
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no resource %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // With a null destroy function the stream neither copies nor frees bytes.data, so that data
    // must remain valid while WebKit reads it.
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data, static_cast<gssize>(bytes.size), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes.size), bytes.contentType);
    // The request holds its own reference to the stream.
    g_object_unref(stream);
}

}  // namespace vel
