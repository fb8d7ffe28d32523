/*
 * Carries the portal exchanges over an HttpTransport: values are form-encoded into posted bodies,
 * and each exchange's outcome goes into lastError_ through remember(). The first readNextItem
 * sends the poll, and from then on this object serves as the xmlStream that the item reader
 * tokenizes, with each readChunk handing over one network piece.
 */
#include "client/portal/webConnection.h"

#include <algorithm>
#include <cstring>

#include "platform/Configuration.h"

namespace vel {
namespace {

bool keptByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the list's terminating NUL, so c != 0 keeps a zero byte out of the kept
    // set and has it percent-encoded.
    return std::strchr("!'()*-./:_~", c) != nullptr && c != 0;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

// transport_ is built from config_ after the move; this works because config_ is declared first
// and so is initialized first.
webConnection::webConnection(portalConfig config) : config_(std::move(config)), transport_(config_.httpOptions()) {}

webConnection::~webConnection() { closeHandles(); }

bool webConnection::portalUnreachable() const { return lastError_ == platform::kHttpCannotConnect; }

void webConnection::closeHandles() { transport_.close(); }

std::string webConnection::formEncode(wstr_view value, size_t room) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string utf8 = toUtf8(value);
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
        // A sequence cut short by the end of the text is clamped to the bytes left, so the inner
        // loop stays inside utf8.
        const size_t length = std::min(sequenceLength(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        std::string encoded;
        for (size_t k = i; k < i + length; ++k) {
            const auto c = static_cast<unsigned char>(utf8[k]);
            if (keptByte(c)) {
                encoded += static_cast<char>(c);
            } else if (c == ' ') {
                encoded += '+';
            } else {
                encoded += '%';
                encoded += hex[c >> 4];
                encoded += hex[c & 0xF];
            }
        }
        // A character goes in whole or not at all: with room 5, "é" encodes as "%c3%a9" (6 bytes),
        // so the loop stops and the result is empty.
        if (out.size() + encoded.size() > room) break;
        out += encoded;
        i += length;
    }
    return out;
}

std::string webConnection::formBody(const std::vector<std::pair<const char*, wstr_view>>& parameters) {
    std::string body;
    for (const auto& [name, value] : parameters) {
        if (value.empty()) continue;
        const size_t nameLength = std::strlen(name);
        // The pair keeps within 259 bytes, and the value gets 259 minus the name minus one for
        // "=". A name of 258 bytes or more leaves no room, so the parameter is dropped.
        if (nameLength + 1 >= kFormPairCapacity - 1) continue;
        const std::string encoded = formEncode(value, kFormPairCapacity - 1 - nameLength - 1);
        if (!body.empty()) body += '&';
        body.append(name).append("=").append(encoded);
    }
    return body;
}

bool webConnection::post(const std::string& address, const std::string& body) {
    const platform::Status sent = transport_.postForm(address + kPortalPath, body);
    remember(sent);
    return sent.ok();
}

bool webConnection::reportApplication(wstr_view description, wstr_view publisher, wstr_view pcId, wstr_view exeName,
                                      wstr_view mode) {
    return post(config_.reportAddress, formBody({{kActionParameter, kReportApplicationAction},
                                                 {kPcIdParameter, pcId},
                                                 {kExeNameParameter, exeName},
                                                 {kDescriptionParameter, description},
                                                 {kPublisherParameter, publisher},
                                                 {kModeParameter, mode}}));
}

bool webConnection::reportSite(wstr_view mode, wstr_view url, wstr_view pcId) {
    return post(config_.reportAddress, formBody({{kActionParameter, kReportSiteAction},
                                                 {kPcIdParameter, pcId},
                                                 {kUrlParameter, url},
                                                 {kModeParameter, mode}}));
}

bool webConnection::acknowledgeItems(wstr_view pcId) {
    return post(config_.acknowledgeAddress, formBody({{kActionParameter, kAcknowledgeAction}, {kPcIdParameter, pcId}}));
}

void webConnection::startPoll(wstr_view pcId) {
    // This is set before the request goes out, so the poll is sent at most once per object, even
    // when starting it failed.
    pollStarted_ = true;
    // The pcId is encoded like a form value: digits and letters pass as they
    // are, and nothing in it can add a parameter or break the address.
    const std::string url = config_.pollAddress + kPortalPath + "?" + kActionParameter + "=" + formEncode(kPollAction) +
                            "&" + kPcIdParameter + "=" + formEncode(pcId) + "&" + kBuildParameter + "=" +
                            platform::kBuildStamp;
    remember(transport_.startGet(url));
}

std::string_view webConnection::readChunk() {
    const std::string_view piece = transport_.readPiece(kReceiveBufferSize);
    // An empty piece ends the input for the reader, and the transport's error code at that moment
    // becomes lastError_.
    if (piece.empty()) lastError_ = transport_.getError().code;
    return piece;
}

bool webConnection::readNextItem(wstr_view pcId) {
    if (!pollStarted_) startPoll(pcId);
    return reader_.readNext(*this, item_);
}

int webConnection::download(const std::string& url, const std::string& destinationPath, unsigned mode) {
    // libcurl keeps no cache of its own, so there is no cached copy to drop
    // before the download.
    const platform::Status fetched = transport_.download(url, destinationPath, mode);
    remember(fetched);
    // A local-file error means the body arrived but could not be put in place. Other codes pass
    // through unchanged, and by the header's static_assert they never read as 0 or 1.
    if (fetched.ok()) return kDownloadOk;
    if (fetched.error().code == platform::kHttpLocalFile) return kDownloadCopyFailed;
    return fetched.error().code;
}

}  // namespace vel
