#pragma once
// Starts Chromium with the protocol on a pipe and filters every tab: one
// tabSite (with its browserObject) per tab. Navigations of documents are
// held for the whole browser at once (Fetch on the browser's own session),
// so a new tab's first navigation cannot slip out before its tab is set up.
//
// Threads and ownership: the connection's reader thread routes each event
// to the tab it belongs to (by session, or by frame for held navigations)
// and answers the helper's own resources at once. A held navigation whose
// frame belongs to no known tab yet waits in `orphans_` until its frame is
// reported; after kOrphanLimit it is cancelled. The housekeeping thread
// cancels such orphans and joins the workers of closed tabs. run() owns both
// threads and every tab, and ends them when the browser ends.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browserhelper/clientChannel.h"
#include "browserhelper/devToolsConnection.h"
#include "browserhelper/tabSite.h"

namespace vel::bho {

inline constexpr auto kOrphanLimit = std::chrono::seconds(2);
inline constexpr char kChromiumProgram[] = "/usr/lib/chromium/chromium";

struct chromiumOptions {
    std::string program = kChromiumProgram;
    std::vector<std::string> arguments;  // further flags and the addresses to open
    std::string userDataDir;             // empty: the user's own profile
    bool headless = false;
    bool noSandbox = false;    // for root only, where Chromium refuses its sandbox
    std::string dialogAnswer;  // "accept" or "dismiss": answer dialogs (no one to see them)
    bool quiet = true;         // the browser's own error output goes nowhere
    bool filtering = true;     // false: the same browser without the helper (benchmarks)
    bool cardCheck = true;     // false: navigations filtered, card numbers not (benchmarks)
    std::function<void(const std::string&)> log;
};

class chromiumBrowser {
public:
    chromiumBrowser(chromiumOptions options, bhoConfig config, wstr pcId);
    ~chromiumBrowser();

    // Starts the browser. False when it could not be started.
    bool start(clientChannel* client = nullptr);
    // Opens addresses: the first in the tab the browser started with, the
    // others in new tabs. Every one is held and checked like any navigation.
    void openAddresses(const std::vector<std::string>& addresses);
    // Waits until the browser ends; its exit status.
    int wait();
    // Ends the browser and waits for it.
    int stop();

    // For tests and benchmarks: the connection (their own sessions), and a
    // handler for events of sessions that are not the helper's.
    devToolsConnection* connectionForTest() { return connection_.get(); }
    void setForeignEventHandlerForTest(std::function<void(devToolsMessage&)> handler);
    int browserPid() const { return pid_; }

    // The profile's home page ("homepage" in its Preferences); empty when unknown.
    static wstr readHomePage(const std::string& userDataDir);
    static std::vector<std::string> commandLine(const chromiumOptions& options);

private:
    struct orphan {
        devToolsMessage message;
        std::chrono::steady_clock::time_point since;
    };

    void onEvent(devToolsMessage& message);
    void onAttached(devToolsMessage& message);
    void onDetached(const devToolsMessage& message);
    void onRequestPaused(devToolsMessage& message);
    void retryOrphans();
    void housekeeping();
    std::shared_ptr<tabSite> tabOfSession(const std::string& sessionId);

    chromiumOptions options_;
    tabOptions tabOptions_;
    std::unique_ptr<clientChannel> ownClient_;
    clientChannel* client_ = nullptr;
    int pid_ = -1;
    std::unique_ptr<devToolsConnection> connection_;

    std::mutex lock_;
    std::map<std::string, std::shared_ptr<tabSite>> tabsBySession_;
    std::map<std::string, std::shared_ptr<tabSite>> tabsByFrame_;
    std::vector<std::shared_ptr<tabSite>> closed_;
    std::vector<orphan> orphans_;
    std::weak_ptr<tabSite> lastReporter_;  // the tab that last reported fields holding digits
    std::function<void(devToolsMessage&)> foreign_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread housekeeper_;
};

}  // namespace vel::bho
