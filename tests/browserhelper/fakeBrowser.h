/*
 * Lets the filtering logic run in tests with no browser or client service behind it. fakeSite
 * keeps one frameState per frame name, starting with "top", and answers document, element, body
 * and text-field queries from them. Every navigation, document write, message and question is
 * appended to a vector a test can inspect. fakeClient answers site and card checks from tables,
 * records each request, and can be made unreachable. The text-field walk keeps a cursor, so
 * firstTextInput has to come before nextTextInput.
 */
#pragma once
// A tab and a client for the filtering logic, without a browser: the tab
// records what the logic did to it, the client answers from a table.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "browserhelper/browserSite.h"
#include "browserhelper/clientChannel.h"

namespace vel::bho::test {

// Frames are found by name with std::map, and several queries use operator[], which adds a frame
// the test never set up.
class fakeSite : public browserSite {
public:
    struct frameState {
        bool hasDocument = true;
        wstr url = u"about:blank";
        wstr bodyText;
        std::map<wstr, wstr> elements;  // id -> inner HTML
        wstr bodyHtml;
    };

    // "top" exists from the start because windowFrame always names it.
    std::map<std::string, frameState> frames{{"top", {}}};
    // readyState returns this unchanged, so a test can set any value it wants the logic to see.
    int state = 4;
    wstr homePage;
    // Every askYesNo call gets this same answer, whatever the question.
    bool answerYes = false;
    // The frame element "tmbPreCheck" of the top document, when present.
    bool haveCheckFrame = false;
    wstr checkFrameText;
    wstr checkFrameUrl;

    // These are filled in call order, so a test can check both what the logic did and in which
    // sequence.
    std::vector<wstr> navigations;
    std::vector<std::pair<std::string, wstr>> writes;
    std::vector<wstr> messages;
    std::vector<wstr> questions;

    std::string windowFrame() const override { return "top"; }
    // Because frames[frame] inserts, querying an unknown frame also adds it to frames with the
    // default state.
    bool documentOf(const std::string& frame, documentInfo& out) override {
        // Frames the test did not set up hold a blank document.
        const frameState& f = frames[frame];
        if (!f.hasDocument) return false;
        out.url = f.url;
        return true;
    }
    bool hasElement(const std::string& frame, wstr_view id) override {
        return frames[frame].elements.count(wstr(id)) > 0;
    }
    // Only an id already in elements is replaced; an unknown id returns false and adds nothing.
    bool setElementHtml(const std::string& frame, wstr_view id, wstr_view html) override {
        auto& elements = frames[frame].elements;
        auto it = elements.find(wstr(id));
        if (it == elements.end()) return false;
        it->second = html;
        return true;
    }
    bool setBodyHtml(const std::string& frame, wstr_view html) override {
        frames[frame].bodyHtml = html;
        return true;
    }
    // This uses find rather than operator[], so an unknown frame returns false here instead of
    // reading as a blank document.
    bool bodyText(const std::string& frame, wstr& text) override {
        auto it = frames.find(frame);
        if (it == frames.end() || !it->second.hasDocument) return false;
        text = it->second.bodyText;
        return true;
    }
    // The frame and element name are ignored; the answer comes only from the three check-frame
    // fields.
    bool embeddedFrameText(const std::string&, wstr_view, wstr& text, wstr& url) override {
        if (!haveCheckFrame) return false;
        text = checkFrameText;
        url = checkFrameUrl;
        return true;
    }
    void writeDocument(const std::string& frame, wstr_view html) override { writes.emplace_back(frame, wstr(html)); }
    void navigate(wstr_view url) override { navigations.emplace_back(url); }
    int readyState() override { return state; }
    void showMessage(wstr_view text, wstr_view) override { messages.emplace_back(text); }
    bool askYesNo(wstr_view text, wstr_view) override {
        questions.emplace_back(text);
        return answerYes;
    }
    wstr startPage() override { return homePage; }

    // Text fields of the tab's documents, as the pages reported them.
    std::vector<wstr> textFields;
    // This cursor is shared by both walk calls, and the frame argument is ignored, so every frame
    // walks the same textFields list.
    size_t fieldIndex = 0;
    bool firstTextInput(const std::string& frame, wstr& buffer, size_t capacity) override {
        fieldIndex = 0;
        return nextTextInput(frame, buffer, capacity);
    }
    bool nextTextInput(const std::string&, wstr& buffer, size_t capacity) override {
        if (fieldIndex >= textFields.size()) return false;
        // Each value is cut to capacity - 1 units because the capacity counts a terminator: a
        // capacity of 4 keeps three characters.
        buffer = textFields[fieldIndex++].substr(0, capacity - 1);
        return true;
    }
};

class fakeClient : public clientChannel {
public:
    struct answer {
        wstr reply;
        wstr target;
    };
    std::map<wstr, answer> answers;  // host -> reply; missing hosts are allowed
    // When false, both asks still record the request but return connected false with an empty
    // reply and no redirect.
    bool reachable = true;
    std::vector<wstr> asked;
    // Counts calls so a test can check how often the logic asked for the service.
    int serviceStarts = 0;

    void ensureServiceRunning() override { ++serviceStarts; }
    // A host missing from answers gets a fixed reply string and an empty redirect target; a listed
    // host gets its own reply and target.
    clientAnswer askWebsite(wstr_view host, const std::function<bool(wstr_view)>&) override {
        asked.emplace_back(host);
        clientAnswer out;
        out.connected = reachable;
        if (!reachable) return out;
        auto it = answers.find(wstr(host));
        out.reply = it == answers.end() ? wstr(u"{B3C9129B-0AA3-4070-A885-77684ADBF383}") : it->second.reply;
        if (it != answers.end()) out.redirectTarget = it->second.target;
        return out;
    }
    // Card checks: the replies given in turn (the last one repeats);
    // none: permitted.
    struct cardRequest {
        wstr digits, title, url;
    };
    std::vector<wstr> cardReplies;
    std::vector<cardRequest> cardAsked;
    clientAnswer askCardEntry(wstr_view digits, wstr_view title, wstr_view url,
                              const std::function<bool(wstr_view)>&) override {
        cardAsked.push_back({wstr(digits), wstr(title), wstr(url)});
        clientAnswer out;
        out.connected = reachable;
        if (!reachable) return out;
        if (cardReplies.empty()) {
            out.reply = u"{5BAE1E7A-A053-47b4-8A0B-D687EAF7ABF6}";
        } else {
            // cardAsked already holds this call, so its size is at least one. With two replies,
            // the first call reads index 0, and the second and every later call read index 1.
            out.reply = cardReplies[std::min(cardAsked.size(), cardReplies.size()) - 1];
        }
        return out;
    }
    // Counts exact, case-sensitive matches among the recorded hosts.
    size_t timesAsked(wstr_view host) const {
        size_t n = 0;
        for (const auto& h : asked) n += h == host;
        return n;
    }
};

}  // namespace vel::bho::test
