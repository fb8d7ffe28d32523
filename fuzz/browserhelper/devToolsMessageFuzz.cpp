// What the browser sends, with the text pages put into it: one message is
// parsed, and an event's addresses go through a tab's filter (a fake tab
// and client), as the DevTools side hands them on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browserhelper/browserObject.h"
#include "browserhelper/devToolsMessage.h"
#include "tests/browserhelper/fakeBrowser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = vel::bho::parseDevToolsMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message || message->isReply()) return 0;
    using vel::bho::objectField;
    using vel::bho::stringField;
    const auto& p = message->params;
    vel::bho::test::fakeSite site;
    vel::bho::test::fakeClient client;
    client.answers[u"words.test"] = {u"{CDE6D481-3BA9-4116-A295-46BEDADED5F7}", u""};
    vel::bho::browserObject object(site, client, vel::bho::bhoConfig{}, u"pc");
    const std::string frame = stringField(p, "frameId");
    const vel::wstr url = vel::fromUtf8(stringField(objectField(p, "request"), "url"));
    const auto& navigated = objectField(p, "frame");
    bool cancel = false;
    object.onBeforeNavigate(frame.empty() ? "top" : frame, url, cancel);
    object.onNavigateComplete(stringField(navigated, "id"), vel::fromUtf8(stringField(navigated, "url")));
    object.onDocumentComplete("top", url);
    return 0;
}
