/*
 * Starts Chromium with the DevTools protocol on a pipe and routes its events so that every tab is
 * filtered by its own tabSite. start() launches the browser, builds the connection and the
 * housekeeping thread, and, when filtering, holds document navigations (and, with the card check,
 * script requests) at the browser's own session and auto-attaches to new targets. The reader
 * thread runs onEvent, which hands attach, detach and paused requests to their handlers and frame
 * events to the owning tab. All maps, the orphan list and closed tabs are guarded by lock_, which
 * the housekeeping thread also takes. wait() or stop() ends both threads and every tab.
 */
#include "browserhelper/chromiumBrowser.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "browserhelper/bhoAddresses.h"
#include "browserhelper/bhoNames.h"
#include "browserhelper/fieldReport.h"
#include "browserhelper/pipeClientChannel.h"
#include "platform/DevToolsPipe.h"
#include "platform/Environment.h"

namespace vel::bho {
namespace {

// Request-stage patterns for Fetch.enable: every Document navigation and every request to the
// helper's own served host, whatever its type.
json heldRequests(bool cardCheck) {
    json patterns = json::array({
        {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
        {{"urlPattern", "http://velbho.invalid/*"}, {"requestStage", "Request"}},
    });
    if (cardCheck) {
        // Script requests leave only once the page's fields hold no card number.
        patterns.push_back({{"urlPattern", "*"}, {"resourceType", "Fetch"}, {"requestStage", "Request"}});
        patterns.push_back({{"urlPattern", "*"}, {"resourceType", "XHR"}, {"requestStage", "Request"}});
    }
    return patterns;
}

// waitForDebuggerOnStart pauses each new target until runIfWaitingForDebugger is sent, and flatten
// puts child sessions on this same connection, told apart by sessionId.
json autoAttach() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

}  // namespace

// tabOptions_ is the template every tabSite is built from, so config, pcId, log and dialogAnswer
// are copied into it once here.
chromiumBrowser::chromiumBrowser(chromiumOptions options, bhoConfig config, wstr pcId) : options_(std::move(options)) {
    tabOptions_.config = std::move(config);
    tabOptions_.pcId = std::move(pcId);
    tabOptions_.log = options_.log;
    tabOptions_.dialogAnswer = options_.dialogAnswer;
}

chromiumBrowser::~chromiumBrowser() {
    // A browser still running when the object goes is asked to end and waited for, which also ends
    // both threads.
    if (pid_ > 0) stop();
}

// With only the defaults set, the words are the program, the six fixed flags and "about:blank";
// headless, noSandbox, a profile directory and the extra arguments come between them in that
// order.
std::vector<std::string> chromiumBrowser::commandLine(const chromiumOptions& options) {
    std::vector<std::string> words{options.program,
                                   "--remote-debugging-pipe",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync"};
    if (options.headless) words.push_back("--headless=new");
    if (options.noSandbox) words.push_back("--no-sandbox");
    if (!options.userDataDir.empty()) words.push_back("--user-data-dir=" + options.userDataDir);
    for (const auto& a : options.arguments) words.push_back(a);
    // The browser starts on a blank page, which no check holds; the
    // addresses asked for are opened once every navigation is held.
    words.push_back("about:blank");
    return words;
}

// With no profile directory, HOME=/home/u and no XDG_CONFIG_HOME, the file read is
// /home/u/.config/chromium/Default/Preferences.
wstr chromiumBrowser::readHomePage(const std::string& userDataDir) {
    std::string dir = userDataDir;
    if (dir.empty()) {
        std::string config = platform::environmentValue("XDG_CONFIG_HOME");
        if (config.empty()) config = platform::environmentValue("HOME") + "/.config";
        dir = config + "/chromium";
    }
    std::ifstream in(dir + "/Default/Preferences");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    // Parsed without exceptions: a broken file gives a discarded value, for which stringField
    // returns empty.
    json preferences = json::parse(text.str(), nullptr, false);
    const std::string home = stringField(preferences, "homepage");
    // A home page of 260 or more bytes is treated as unknown.
    return home.size() < 260 ? fromUtf8(home) : wstr();
}

bool chromiumBrowser::start(clientChannel* client) {
    platform::ignoreBrokenPipes();
    auto started = platform::startWithDevToolsPipe(options_.program, commandLine(options_), options_.quiet);
    if (!started) {
        if (options_.log) options_.log("cannot start " + options_.program + ": " + started.error().message);
        return false;
    }
    pid_ = started.value().pid;
    client_ = client;
    if (!client_) {
        // Without a client from the caller, the browser owns a pipeClientChannel named after the
        // program and the started process.
        ownClient_ = std::make_unique<pipeClientChannel>(fromUtf8(options_.program), static_cast<uint32_t>(pid_));
        client_ = ownClient_.get();
    }
    // Read after the process started, before any tab exists, so every tabSite built from
    // tabOptions_ sees it.
    tabOptions_.startPage = readHomePage(options_.userDataDir);
    connection_ = std::make_unique<devToolsConnection>(std::move(started.value().toBrowser),
                                                       std::move(started.value().fromBrowser),
                                                       [this](devToolsMessage& m) { onEvent(m); });
    housekeeper_ = std::thread([this] { housekeeping(); });
    // Without the helper, the getVersion call only proves that the browser answers on the pipe.
    if (!options_.filtering)
        return connection_->call("Browser.getVersion", json::object(), {}, std::chrono::seconds(30)).has_value();
    // Both must be in force before any address is opened.
    if (!connection_->call("Fetch.enable", {{"patterns", heldRequests(options_.cardCheck)}}, {},
                           std::chrono::seconds(30)) ||
        !connection_->call("Target.setAutoAttach", autoAttach(), {}, std::chrono::seconds(30))) {
        // A browser that does not take either command would let navigations through unchecked, so
        // it is ended instead.
        if (options_.log) options_.log("the browser did not accept the helper");
        stop();
        return false;
    }
    return true;
}

void chromiumBrowser::openAddresses(const std::vector<std::string>& addresses) {
    // Gives up quietly before start() or with nothing to open.
    if (addresses.empty() || !connection_) return;
    std::string session;
    // Waits up to 100 rounds of 50 ms, about 5 s, for the first tab; only a tab's own session
    // qualifies, since iframe sessions are also mapped to their parent tab.
    for (int i = 0; i < 100 && session.empty(); ++i) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (const auto& [id, tab] : tabsBySession_)
                if (tab->sessionId() == id) session = id;
        }
        if (session.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t next = 0;
    // The first address reuses the blank start tab; if no tab showed up in time, every address
    // gets a new target instead.
    if (!session.empty()) connection_->send("Page.navigate", {{"url", addresses[next++]}}, session);
    for (; next < addresses.size(); ++next) connection_->send("Target.createTarget", {{"url", addresses[next]}});
}

void chromiumBrowser::setForeignEventHandlerForTest(std::function<void(devToolsMessage&)> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    foreign_ = std::move(handler);
}

std::shared_ptr<tabSite> chromiumBrowser::tabOfSession(const std::string& sessionId) {
    auto it = tabsBySession_.find(sessionId);
    return it == tabsBySession_.end() ? nullptr : it->second;
}

void chromiumBrowser::onEvent(devToolsMessage& message) {
    const std::string& method = message.method;
    // Attach, detach and browser-level paused requests go to their own handlers; paused requests
    // from child sessions are not handled here.
    if (method == "Target.attachedToTarget") return onAttached(message);
    if (method == "Target.detachedFromTarget") return onDetached(message);
    if (method == "Fetch.requestPaused" && message.sessionId.empty()) return onRequestPaused(message);
    if (method == "Page.javascriptDialogOpening") {
        if (options_.log) options_.log("dialog: " + stringField(message.params, "message"));
        // Dialogs are only answered while filtering; the event then goes on to the session routing
        // below, so a foreign handler sees it too.
        if (!options_.dialogAnswer.empty() && options_.filtering)
            connection_->send("Page.handleJavaScriptDialog", {{"accept", options_.dialogAnswer == "accept"}},
                              message.sessionId);
    }
    std::function<void(devToolsMessage&)> foreign;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto tab = tabOfSession(message.sessionId);
        // Sessions that belong to no tab go to the test's handler, which is called after the lock
        // is released.
        if (!tab) {
            foreign = foreign_;
        } else {
            if (method == "Page.frameAttached") {
                tabsByFrame_[stringField(message.params, "frameId")] = tab;
            } else if (method == "Page.frameNavigated") {
                const std::string id = stringField(objectField(message.params, "frame"), "id");
                if (!id.empty()) tabsByFrame_[id] = tab;
            } else if (method == "Page.frameDetached") {
                const std::string id = stringField(message.params, "frameId");
                // A tab's own target id and frames detached by a swap stay mapped, since held
                // navigations keep naming those frames.
                if (id != tab->targetId() && stringField(message.params, "reason") != "swap") tabsByFrame_.erase(id);
            } else if (method == "Runtime.bindingCalled") {
                // The tab whose report held digits is remembered as the judge of frameless script
                // requests.
                if (fieldReportHoldsDigits(stringField(message.params, "payload"))) lastReporter_ = tab;
            } else if (method != "Page.frameStoppedLoading" && method != "Page.loadEventFired") {
                return;
            }
            const bool newFrame = method == "Page.frameAttached" || method == "Page.frameNavigated";
            tab->post(message);
            // A frame just mapped may be the one a waiting orphan navigation names.
            if (newFrame) retryOrphans();
            return;
        }
    }
    if (foreign) foreign(message);
}

void chromiumBrowser::onAttached(devToolsMessage& message) {
    const json& info = objectField(message.params, "targetInfo");
    const std::string type = stringField(info, "type");
    const std::string targetId = stringField(info, "targetId");
    const std::string sessionId = stringField(message.params, "sessionId");
    std::function<void(devToolsMessage&)> foreign;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A page target whose id is already mapped belongs to a tab of ours, so this new session
        // was opened by someone else.
        const bool known = tabsByFrame_.count(targetId) > 0;
        if (!options_.filtering || (type == "page" && known)) {
            // A session that a test opened on a tab of ours: not the helper's.
            foreign = foreign_;
        } else if (type == "page") {
            if (options_.log) options_.log("tab " + targetId);
            auto tab = std::make_shared<tabSite>(*connection_, *client_, targetId, sessionId, tabOptions_);
            tabsBySession_[sessionId] = tab;
            tabsByFrame_[targetId] = tab;
        } else if (type == "iframe") {
            // An iframe is attached through its parent's session; it joins that tab, and one whose
            // parent is unknown is only resumed below.
            auto parent = tabOfSession(message.sessionId);
            if (parent) {
                tabsBySession_[sessionId] = parent;
                tabsByFrame_[targetId] = parent;
                parent->post(message);
            }
        }
        // These commands must be sent before runIfWaitingForDebugger, or the target's first
        // navigation and scripts would run before the tab hears of them.
        if (!foreign && (type == "page" || type == "iframe") && tabOfSession(sessionId)) {
            // The target waits for these before it runs, so its first
            // navigation is already reported to its tab.
            connection_->send("Page.enable", json::object(), sessionId);
            if (options_.cardCheck) {
                // Every document reports its text fields. The script runs in
                // the page's own world (a world of the helper's own per
                // document made every load measurably slower); it runs before
                // any script of the page, takes the binding and the DOM
                // functions it needs first and removes the binding from the
                // page. Bindings report their calls only to a session with
                // the runtime on.
                connection_->send("Runtime.enable", json::object(), sessionId);
                connection_->send("Runtime.addBinding", json{{"name", std::string(kFieldReportBinding)}}, sessionId);
                connection_->send("Page.addScriptToEvaluateOnNewDocument",
                                  json{{"source", std::string(kFieldReportScript)}, {"runImmediately", true}},
                                  sessionId);
            }
            // Auto-attach is repeated on the child session so that its own iframes and workers are
            // held the same way.
            connection_->send("Target.setAutoAttach", autoAttach(), sessionId);
            connection_->send("Runtime.runIfWaitingForDebugger", json::object(), sessionId);
            // Frames are mapped now, so orphans that name them can be posted.
            retryOrphans();
            return;
        }
    }
    if (foreign) {
        foreign(message);
        return;
    }
    // Workers, the browser's own pages and the like: no documents of the child's.
    connection_->send("Runtime.runIfWaitingForDebugger", json::object(), sessionId);
}

void chromiumBrowser::onDetached(const devToolsMessage& message) {
    const std::string sessionId = stringField(message.params, "sessionId");
    std::lock_guard<std::mutex> guard(lock_);
    auto tab = tabOfSession(sessionId);
    if (!tab) return;
    tabsBySession_.erase(sessionId);
    // Only a frame's session is dropped; the tab stays while its own session lives.
    if (tab->sessionId() != sessionId) return;  // one of its frames' sessions
    tab->stop();
    for (auto it = tabsBySession_.begin(); it != tabsBySession_.end();)
        it = it->second == tab ? tabsBySession_.erase(it) : std::next(it);
    for (auto it = tabsByFrame_.begin(); it != tabsByFrame_.end();)
        it = it->second == tab ? tabsByFrame_.erase(it) : std::next(it);
    // The tab is released by the housekeeping thread, not here on the reader thread, because
    // releasing it joins its workers.
    closed_.push_back(tab);
    wake_.notify_one();
}

void chromiumBrowser::onRequestPaused(devToolsMessage& message) {
    const std::string requestId = stringField(message.params, "requestId");
    const std::string type = stringField(message.params, "resourceType");
    const wstr url = fromUtf8(stringField(objectField(message.params, "request"), "url"));
    const wstr_view served = kServedResourcePrefix;
    // Helper resources are answered straight away without the lock; a Document is never served
    // this way.
    if (type != "Document" && url.size() >= served.size() &&
        equalsIgnoreCase(wstr_view(url).substr(0, served.size()), served)) {
        // Pictures and the like of the helper's own pages.
        tabSite::serveResource(*connection_, requestId, url);
        return;
    }
    const bool scriptRequest = type == "Fetch" || type == "XHR";
    std::lock_guard<std::mutex> guard(lock_);
    auto tab = tabsByFrame_.find(stringField(message.params, "frameId"));
    if (tab != tabsByFrame_.end()) {
        tab->second->post(std::move(message));
        return;
    }
    // Example: a worker's fetch with no frame id goes to a tab whose fields hold a card number;
    // the map's last such tab wins, else the last tab that reported digits.
    if (scriptRequest) {
        // A shared or service worker's request belongs to no frame, yet a
        // page may hand such a worker what its fields hold. It is judged by
        // the tab whose fields hold a card number, or else by the tab that
        // reported digits last (its report may still wait in its queue).
        std::shared_ptr<tabSite> judge;
        for (const auto& [session, candidate] : tabsBySession_)
            if (candidate->holdsCardNumber()) judge = candidate;
        if (!judge) judge = lastReporter_.lock();
        if (judge && !judge->stopped()) {
            judge->post(std::move(message));
            return;
        }
    }
    if (scriptRequest || type != "Document") {
        // No fields to judge it by.
        connection_->send("Fetch.continueRequest", {{"requestId", requestId}});
        return;
    }
    // A document navigation for a frame not yet reported waits; retryOrphans or the housekeeper
    // settles it.
    orphans_.push_back({std::move(message), std::chrono::steady_clock::now()});
}

// Called with lock_ held, by onEvent and onAttached; orphans whose frame is still unknown stay in
// place.
void chromiumBrowser::retryOrphans() {
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        auto tab = tabsByFrame_.find(stringField(it->message.params, "frameId"));
        if (tab == tabsByFrame_.end()) {
            ++it;
            continue;
        }
        tab->second->post(std::move(it->message));
        it = orphans_.erase(it);
    }
}

void chromiumBrowser::housekeeping() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
        // Wakes every 100 ms, or at once when a tab closes or wait() sets stopping_.
        wake_.wait_for(guard, std::chrono::milliseconds(100));
        const auto now = std::chrono::steady_clock::now();
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            if (now - it->since < kOrphanLimit) {
                ++it;
                continue;
            }
            // A navigation of a frame that no tab owns: nobody can ask about
            // it, so it does not go out.
            const std::string requestId = stringField(it->message.params, "requestId");
            if (options_.log) options_.log("cancelled a navigation of an unknown frame");
            // An empty 204 answer settles the held request without letting the navigation reach
            // the network.
            tabSite::fulfil(*connection_, requestId, 204, "", "");
            it = orphans_.erase(it);
        }
        std::vector<std::shared_ptr<tabSite>> ending;
        // The closed tabs are moved out under the lock and released after it is dropped.
        ending.swap(closed_);
        guard.unlock();
        ending.clear();  // joins the workers, outside the lock they may need
        guard.lock();
    }
}

int chromiumBrowser::wait() {
    if (pid_ <= 0) return -1;
    // Returns only once the browser closed its end of the pipe.
    if (connection_) connection_->waitClosed();
    std::map<std::string, std::shared_ptr<tabSite>> tabs;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        // Tabs are moved out under the lock and stopped after the housekeeper is joined, outside
        // the lock they may need.
        tabs.swap(tabsBySession_);
        tabsByFrame_.clear();
        orphans_.clear();
        wake_.notify_one();
    }
    if (housekeeper_.joinable()) housekeeper_.join();
    for (auto& [session, tab] : tabs) tab->stop();
    tabs.clear();
    closed_.clear();
    // Resetting the connection joins its reader thread before the process is reaped.
    connection_.reset();
    const int status = platform::waitForExit(pid_);
    pid_ = -1;
    return status;
}

int chromiumBrowser::stop() {
    if (pid_ <= 0) return -1;
    // The browser is asked to end; wait() then sees the pipe close and tears down.
    platform::askToEnd(pid_);
    return wait();
}

}  // namespace vel::bho
