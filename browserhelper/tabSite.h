#pragma once
// One Chromium tab as the filtering logic's browserSite: its documents are
// read and changed by scripts run in an isolated world of the helper's own
// (a page's scripts cannot redefine what the helper calls), its held
// navigations are answered by continuing, cancelling (an empty 204 answer
// keeps the page that was shown) or fulfilling them.
//
// Threads and ownership: chromiumBrowser owns each tabSite. Its reader
// thread posts the tab's events (held navigations included) into the tab's
// queue; the tab's own worker thread takes them in order and is the only
// thread that touches the browserObject and the tab's frame tables. A held
// navigation is owned by the worker from the moment it takes it until it
// has answered it; at stop, the worker answers what is still queued by
// cancelling it, so no navigation stays held.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browserhelper/browserObject.h"
#include "browserhelper/browserSite.h"
#include "browserhelper/cardNumber.h"
#include "browserhelper/devToolsConnection.h"

namespace vel::bho {

struct tabOptions {
    bhoConfig config;
    wstr pcId;
    wstr startPage;
    std::string dialogAnswer;  // "accept": questions that cannot be shown are answered Yes
    std::function<void(const std::string&)> log;
};

class tabSite : public browserSite {
public:
    tabSite(devToolsConnection& connection, clientChannel& client, std::string targetId, std::string sessionId,
            const tabOptions& options);
    ~tabSite() override;
    tabSite(const tabSite&) = delete;
    tabSite& operator=(const tabSite&) = delete;

    // Queues an event for the worker (called on the reader thread).
    void post(devToolsMessage message);
    // Ends the worker after what is queued; held navigations still queued are cancelled.
    void stop();
    bool stopped() {
        std::lock_guard<std::mutex> guard(lock_);
        return stopping_;
    }

    const std::string& targetId() const { return targetId_; }
    // True while a document of the tab holds a card number in its fields
    // (as last reported); read from any thread.
    bool holdsCardNumber() const { return holdsCardNumber_.load(); }
    const std::string& sessionId() const { return sessionId_; }

    // Answers a held request with a response of the helper's own.
    static void fulfil(devToolsConnection& connection, const std::string& requestId, int status,
                       const std::string& contentType, std::string_view body, const std::string& location = {});
    // Answers a held request for one of the helper's own resources.
    static void serveResource(devToolsConnection& connection, const std::string& requestId, wstr_view browserUrl);

    // browserSite
    std::string windowFrame() const override { return targetId_; }
    bool documentOf(const std::string& frame, documentInfo& out) override;
    bool hasElement(const std::string& frame, wstr_view id) override;
    bool setElementHtml(const std::string& frame, wstr_view id, wstr_view html) override;
    bool setBodyHtml(const std::string& frame, wstr_view html) override;
    bool bodyText(const std::string& frame, wstr& text) override;
    bool embeddedFrameText(const std::string& frame, wstr_view id, wstr& text, wstr& url) override;
    void writeDocument(const std::string& frame, wstr_view html) override;
    void navigate(wstr_view url) override;
    int readyState() override;
    void showMessage(wstr_view text, wstr_view caption) override;
    bool askYesNo(wstr_view text, wstr_view caption) override;
    wstr startPage() override { return options_.startPage; }
    // The fields of every document of the tab: a frame's own document is
    // not told apart from its parent's, so leaving either checks both.
    bool firstTextInput(const std::string& frame, wstr& buffer, size_t capacity) override;
    bool nextTextInput(const std::string& frame, wstr& buffer, size_t capacity) override;

private:
    struct frameInfo {
        std::string session;
        std::string parent;
        std::string name;
        wstr url;
        int world = -1;  // the helper's isolated world in the frame's document
    };
    // The navigation being answered, while the logic decides about it.
    struct heldNavigation {
        std::string frame;
        bool isWindow = false;
        std::optional<wstr> written;        // the frame's new document
        std::optional<wstr> navigated;      // where the tab goes instead
        std::vector<std::string> messages;  // dialogs to show once answered
    };

    void work();
    void handle(devToolsMessage& message);
    void onRequestPaused(const devToolsMessage& message);
    void onFrameNavigated(const devToolsMessage& message);
    void onBindingCalled(const devToolsMessage& message);
    void takeQueuedReports();
    // Every reported field value, the documents in the order they reported.
    textInputWalk reportedFields() const;
    void noteCardNumber();
    void onScriptRequest(const std::string& requestId, const std::string& frame);
    void answerHeld(const std::string& requestId, bool cancel, const heldNavigation& held, wstr_view browserUrl);
    void cancelRequest(const std::string& requestId);

    std::optional<json> evaluate(const std::string& frame, const std::string& expression,
                                 std::chrono::milliseconds limit = std::chrono::seconds(3));
    void evaluateNoWait(const std::string& frame, const std::string& expression);
    int worldOf(const std::string& frame);
    std::string sessionOf(const std::string& frame) const;
    void sendNavigate(wstr_view logicUrl);
    // True when a navigation of this tab waits in the queue: the browser
    // then runs no script in the tab until it is answered.
    bool navigationWaiting();

    devToolsConnection& connection_;
    std::string targetId_;
    std::string sessionId_;
    tabOptions options_;
    browserObject object_;

    std::map<std::string, frameInfo> frames_;
    bool committed_ = false;        // the window shows a document of its own
    bool windowLoaded_ = false;     // the window's document fired its load event
    bool checkPageComing_ = false;  // the window's held navigation was answered with the check page
    bool windowShowsCheckPage_ = false;
    std::optional<heldNavigation> held_;
    // Text fields holding digits, as each document of the tab last reported
    // them, by (session, execution context); cleared when the tab shows a
    // new document. At most kMaxFieldDocuments, the oldest dropped first.
    static constexpr size_t kMaxFieldDocuments = 64;
    struct documentFields {
        uint64_t order = 0;
        wstr title;
        std::vector<wstr> values;
    };
    std::map<std::pair<std::string, int64_t>, documentFields> fields_;
    uint64_t reportCount_ = 0;
    wstr fieldsTitle_;  // title of the document that reported last
    std::optional<textInputWalk> fieldWalk_;
    std::atomic<bool> holdsCardNumber_{false};
    // Documents written during held navigations, served once under
    // "http://velbho.invalid/written/N".
    static constexpr size_t kMaxServedDocuments = 16;
    std::map<std::string, std::string> servedDocuments_;
    uint64_t writtenCount_ = 0;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<devToolsMessage> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vel::bho
