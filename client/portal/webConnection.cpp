#include "client/portal/webConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/File.h"

namespace vel {
namespace {

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setCommonOptions(CURL* easy, const portalConfig& config) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, config.stallTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (config.cancelled) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &config);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION,
                         +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                             return static_cast<const portalConfig*>(user)->isCancelled() ? 1 : 0;
                         });
    }
}

bool cannotConnect(CURLcode code) { return code == CURLE_COULDNT_CONNECT; }

// The pause between attempts; false when the exchange was cancelled meanwhile.
bool pause(const portalConfig& config) {
    if (!config.cancelled) {
        std::this_thread::sleep_for(config.retryPause);
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + config.retryPause;
    while (!config.isCancelled()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

size_t discardBody(char*, size_t, size_t n, void*) { return n; }

bool keptByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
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

// One poll transfer on libcurl's multi interface, so that the body can be
// pulled piece by piece instead of pushed whole.
struct webConnection::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string piece;      // what the last network read delivered
    size_t position = 0;    // how much of it the stream has taken
    size_t received = 0;
    bool paused = false;

    Transfer() {
        multi = curl_multi_init();
        easy = curl_easy_init();
        piece.reserve(CURL_MAX_WRITE_SIZE);
    }
    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    bool holdsData() const { return position < piece.size(); }

    static size_t onData(char* data, size_t, size_t n, void* user) {
        auto* self = static_cast<Transfer*>(user);
        // Take no more until the stream has used the last piece: the
        // transfer waits, paused, and libcurl keeps the bytes.
        if (self->holdsData()) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->piece.assign(data, n);
        self->position = 0;
        self->received += n;
        return n;
    }
};

webConnection::webConnection(portalConfig config) : config_(std::move(config)) { initialiseCurl(); }

webConnection::~webConnection() { closeHandles(); }

bool webConnection::portalUnreachable() const { return cannotConnect(static_cast<CURLcode>(lastError_)); }

void webConnection::closeHandles() {
    poll_.reset();
    if (postHandle_) {
        curl_easy_cleanup(static_cast<CURL*>(postHandle_));
        postHandle_ = nullptr;
    }
}

std::string webConnection::formEncode(wstr_view value, size_t room) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string utf8 = toUtf8(value);
    std::string out;
    size_t i = 0;
    while (i < utf8.size()) {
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
        if (nameLength + 1 >= kFormPairCapacity - 1) continue;
        const std::string encoded = formEncode(value, kFormPairCapacity - 1 - nameLength - 1);
        if (!body.empty()) body += '&';
        body.append(name).append("=").append(encoded);
    }
    return body;
}

bool webConnection::post(const std::string& address, const std::string& body) {
    if (!postHandle_) postHandle_ = curl_easy_init();
    CURL* easy = static_cast<CURL*>(postHandle_);
    lastAttempts_ = 0;
    if (!easy) return false;

    curl_easy_reset(easy);
    setCommonOptions(easy, config_);
    const std::string url = address + kPortalPath;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);

    CURLcode result = CURLE_OK;
    long status = 0;
    for (int attempt = 1; attempt <= config_.maxAttempts; ++attempt) {
        lastAttempts_ = attempt;
        result = curl_easy_perform(easy);
        if (!cannotConnect(result)) break;
        if (attempt < config_.maxAttempts && !pause(config_)) break;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    lastError_ = result;
    httpStatus_ = status;
    return result == CURLE_OK && status > 0 && status < 400;
}

bool webConnection::reportApplication(wstr_view description, wstr_view publisher, wstr_view pcId,
                                      wstr_view exeName, wstr_view mode) {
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
    return post(config_.acknowledgeAddress,
                formBody({{kActionParameter, kAcknowledgeAction}, {kPcIdParameter, pcId}}));
}

void webConnection::pump() {
    Transfer& t = *poll_;
    if (t.paused) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        if (t.holdsData()) return;
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(t.multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            pollDone_ = true;
            pollResult_ = message->data.result;
        }
    }
    if (code != CURLM_OK) {
        pollDone_ = true;
        pollResult_ = CURLE_RECV_ERROR;
    }
    // A cancellable transfer looks at its flag (in the progress callback) at least ten times a second.
    if (!pollDone_ && !t.holdsData() && !t.paused)
        curl_multi_poll(t.multi, nullptr, 0, config_.cancelled ? 100 : 1000, nullptr);
}

bool webConnection::startPoll(wstr_view pcId) {
    pollStarted_ = true;
    // The pcId is encoded like a form value: digits and letters pass as they
    // are, and nothing in it can add a parameter or break the address.
    const std::string url = config_.pollAddress + kPortalPath + "?" + kActionParameter + "=" +
                            formEncode(kPollAction) + "&" + kPcIdParameter + "=" + formEncode(pcId) + "&" +
                            kBuildParameter + "=" + kPollBuildStamp;
    lastAttempts_ = 0;
    for (int attempt = 1; attempt <= config_.maxAttempts; ++attempt) {
        lastAttempts_ = attempt;
        poll_ = std::make_unique<Transfer>();
        pollDone_ = false;
        pollResult_ = 0;
        Transfer& t = *poll_;
        if (!t.multi || !t.easy) break;
        setCommonOptions(t.easy, config_);
        curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(t.easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferSize));
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, Transfer::onData);
        curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
        curl_multi_add_handle(t.multi, t.easy);

        while (!pollDone_ && !t.holdsData()) pump();
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
        lastError_ = pollResult_;
        if (pollDone_ && cannotConnect(static_cast<CURLcode>(pollResult_)) && t.received == 0) {
            if (attempt < config_.maxAttempts && !pause(config_)) break;
            continue;
        }
        return true;
    }
    poll_.reset();
    pollDone_ = true;
    return false;
}

std::string_view webConnection::readChunk() {
    if (!poll_) return {};
    for (;;) {
        Transfer& t = *poll_;
        if (t.holdsData()) {
            const size_t n = std::min(kReceiveBufferSize, t.piece.size() - t.position);
            std::string_view chunk(t.piece.data() + t.position, n);
            t.position += n;
            return chunk;
        }
        if (pollDone_) {
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
            lastError_ = pollResult_;
            return {};
        }
        pump();
    }
}

bool webConnection::readNextItem(wstr_view pcId) {
    if (!pollStarted_) startPoll(pcId);
    return reader_.readNext(*this, item_);
}

int webConnection::download(const std::string& url, const std::string& destinationPath, unsigned mode) {
    CURL* easy = curl_easy_init();
    if (!easy) return CURLE_FAILED_INIT;
    std::unique_ptr<CURL, void (*)(CURL*)> owner(easy, curl_easy_cleanup);

    struct sink {
        int fd;
        static size_t write(char* data, size_t, size_t n, void* user) {
            return platform::writeAll(static_cast<sink*>(user)->fd, data, n) ? n : 0;
        }
    };

    // libcurl keeps no cache of its own, so there is no cached copy to drop
    // before the download.
    CURLcode result = CURLE_OK;
    lastAttempts_ = 0;
    for (int attempt = 1; attempt <= config_.maxAttempts; ++attempt) {
        lastAttempts_ = attempt;
        auto temporary = platform::createTemporaryBeside(destinationPath, mode);
        if (!temporary) return kDownloadCopyFailed;
        sink out{temporary.value().fd.get()};

        curl_easy_reset(easy);
        setCommonOptions(easy, config_);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
        result = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
        lastError_ = result;

        if (result == CURLE_OK) {
            const bool moved = platform::syncFile(out.fd).ok() &&
                               platform::renameFile(temporary.value().path, destinationPath).ok();
            if (!moved) {
                platform::removeFile(temporary.value().path);
                return kDownloadCopyFailed;
            }
            return kDownloadOk;
        }
        platform::removeFile(temporary.value().path);
        if (!cannotConnect(result)) break;
        if (attempt < config_.maxAttempts && !pause(config_)) break;
    }
    return result == CURLE_OK ? kDownloadCopyFailed : static_cast<int>(result);
}

}  // namespace vel
