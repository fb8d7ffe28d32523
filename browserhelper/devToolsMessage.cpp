/*
 * Turns one protocol message into a devToolsMessage: text with an "id" is a reply, carrying its
 * result or error text; otherwise it is an event that needs a method. Parsing never throws:
 * oversized, malformed or non-object text yields nullopt. stringField and objectField return empty
 * values for anything missing or of the wrong type.
 */
#include "browserhelper/devToolsMessage.h"

namespace vel::bho {

std::optional<devToolsMessage> parseDevToolsMessage(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return std::nullopt;
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    devToolsMessage message;
    message.sessionId = stringField(document, "sessionId");
    auto id = document.find("id");
    if (id != document.end()) {
        // A non-integer or negative id rejects the whole message.
        if (!id->is_number_integer() || id->get<int64_t>() < 0) return std::nullopt;
        message.id = id->get<int64_t>();
        auto error = document.find("error");
        if (error != document.end()) {
            message.failed = true;
            // An error that is not an object is kept as the text "error".
            message.error = error->is_object() ? stringField(*error, "message") : std::string("error");
        } else {
            message.result = objectField(document, "result");
        }
        return message;
    }
    message.method = stringField(document, "method");
    if (message.method.empty()) return std::nullopt;
    message.params = objectField(document, "params");
    return message;
}

std::string stringField(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

const json& objectField(const json& object, const char* name) {
    // Missing members give a reference to one shared empty object, so lookups can be chained
    // without checks.
    static const json empty = json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(name);
    if (it == object.end() || !it->is_object()) return empty;
    return *it;
}

}  // namespace vel::bho
