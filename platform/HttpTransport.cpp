/*
 * Runs HTTP form posts, streamed GETs and file downloads on libcurl, with the user agent,
 * timeouts, protocol limits and optional cancellation set by setCommonOptions. Every request goes
 * through withRetries, which repeats only connection failures, and codeOf maps libcurl codes to
 * the kHttp codes. A streamed GET lives in a Get: startGet pumps it until the first bytes or the
 * end, and readPiece then hands out slices. httpStatus_ and lastAttempts_ are reset at the start
 * of each request and describe the last one.
 */
#include "platform/HttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/File.h"

namespace platform {
namespace {

void initialiseCurl() {
    static std::once_flag once;
    // call_once runs the global init once per process, even when transports are made on several
    // threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's codes, translated once, here.
int codeOf(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return kHttpCannotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kHttpHostUnknown;
    case CURLE_OPERATION_TIMEDOUT:
        return kHttpTimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kHttpBadScheme;
    case CURLE_HTTP_RETURNED_ERROR:
        return kHttpRefused;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return kHttpCut;
    case CURLE_ABORTED_BY_CALLBACK:
        return kHttpCancelled;
    case CURLE_URL_MALFORMAT:
        return kHttpBadAddress;
    case CURLE_OUT_OF_MEMORY:
        return kHttpNoMemory;
    default:
        return kHttpFailed;
    }
}

Error errorOf(CURLcode code) { return Error{codeOf(code), curl_easy_strerror(code)}; }

void setCommonOptions(CURL* easy, const HttpOptions& options) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together these abort a transfer that moves under 1 byte a second for stallTimeout's count in
    // seconds; a count below 1 is raised to 1.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, options.stallTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Only http and https, also after redirects; any other scheme fails as
    // CURLE_UNSUPPORTED_PROTOCOL, that is kHttpBadScheme.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options.cancelled) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &options);
        curl_easy_setopt(
            easy, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, mapped to
                // kHttpCancelled.
                return static_cast<const HttpOptions*>(user)->isCancelled() ? 1 : 0;
            });
    }
}

void setFetchOptions(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Up to 5 redirects; FAILONERROR turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR,
    // that is kHttpRefused.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
}

// Returning n accepts every byte, so the body is dropped; returning less would abort the transfer.
size_t discardBody(char*, size_t, size_t n, void*) { return n; }

}  // namespace

// One GET on libcurl's multi interface, so that the body can be pulled piece
// by piece instead of pushed whole.
struct HttpTransport::Get {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string piece;    // what the last network read delivered
    size_t position = 0;  // how much of it has been handed out
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;

    // Either handle may be null when creation fails, and startGet checks both. Reserving
    // CURL_MAX_WRITE_SIZE, libcurl's largest single delivery, lets onData's assign reuse the
    // buffer.
    Get() : multi(curl_multi_init()), easy(curl_easy_init()) { piece.reserve(CURL_MAX_WRITE_SIZE); }
    ~Get() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    bool holdsData() const { return position < piece.size(); }

    static size_t onData(char* data, size_t, size_t n, void* user) {
        auto* self = static_cast<Get*>(user);
        // Take no more until the last piece was used: the transfer waits,
        // paused, and libcurl keeps the bytes, so memory stays flat.
        if (self->holdsData()) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->piece.assign(data, n);
        self->position = 0;
        return n;
    }

    void pump(const HttpOptions& options) {
        if (paused) {
            paused = false;
            // Resuming can deliver the held bytes to onData inside curl_easy_pause; when it did,
            // there is a piece to hand out and no need to perform.
            curl_easy_pause(easy, CURLPAUSE_CONT);
            if (holdsData()) return;
        }
        int running = 0;
        const CURLMcode code = curl_multi_perform(multi, &running);
        int queued = 0;
        // All queued messages are drained; a DONE message records the transfer's final code.
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
        if (code != CURLM_OK) {
            done = true;
            // A failure of the multi handle itself ends the transfer as a receive error, that is
            // kHttpCut.
            result = CURLE_RECV_ERROR;
        }
        // A cancellable transfer looks at its flag (in the progress callback)
        // at least ten times a second.
        if (!done && !holdsData() && !paused)
            curl_multi_poll(multi, nullptr, 0, options.cancelled ? 100 : 1000, nullptr);
    }
};

HttpTransport::HttpTransport(HttpOptions options) : options_(std::move(options)) { initialiseCurl(); }

HttpTransport::~HttpTransport() { close(); }

void HttpTransport::close() {
    get_.reset();
    if (postHandle_) {
        curl_easy_cleanup(static_cast<CURL*>(postHandle_));
        postHandle_ = nullptr;
    }
}

// The pause between attempts; false when the request was cancelled meanwhile.
bool HttpTransport::pause() const {
    // Without a cancel flag it sleeps the whole retryPause; with one it sleeps in slices of at
    // most 20 ms, e.g. 50 ms as 20, 20 and 10, checking the flag before each.
    if (!options_.cancelled) {
        std::this_thread::sleep_for(options_.retryPause);
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + options_.retryPause;
    while (!options_.isCancelled()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

// The one retry loop of every request: only "cannot connect" is tried again.
template <class Attempt>
Status HttpTransport::withRetries(Attempt&& attempt) {
    const int attempts = std::max(1, options_.maxAttempts);
    Status result = Ok{};
    for (lastAttempts_ = 1;; ++lastAttempts_) {
        result = attempt();
        // Success or any error other than kHttpCannotConnect ends the loop at once. E.g.
        // maxAttempts 3 and a refused connection each time: attempts 1, 2 and 3, pauses after the
        // first two, lastAttempts_ ends at 3 and the last error is returned. A maxAttempts below 1
        // still makes one attempt.
        if (result.ok() || result.error().code != kHttpCannotConnect) break;
        if (lastAttempts_ >= attempts || !pause()) break;
    }
    return result;
}

Status HttpTransport::postForm(const std::string& url, const std::string& body) {
    if (!postHandle_) postHandle_ = curl_easy_init();
    CURL* easy = static_cast<CURL*>(postHandle_);
    lastAttempts_ = 0;
    httpStatus_ = 0;
    if (!easy) return Error{kHttpNoMemory, "cannot start a transfer"};

    // The post handle is made on first use and kept between calls; the reset clears every option
    // the previous post set.
    curl_easy_reset(easy);
    setCommonOptions(easy, options_);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to the POST.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discardBody);

    Status result = withRetries([&]() -> Status {
        const CURLcode code = curl_easy_perform(easy);
        if (code != CURLE_OK) return errorOf(code);
        return Ok{};
    });
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
    // The header list is detached before it is freed, so the kept handle holds no pointer to it.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    // Posts do not set FAILONERROR, so the status is checked here: no status gives kHttpCut, 400
    // or more gives kHttpRefused.
    if (result.ok() && httpStatus_ <= 0) return Error{kHttpCut, "no HTTP answer"};
    if (result.ok() && httpStatus_ >= 400) return Error{kHttpRefused, "HTTP status " + std::to_string(httpStatus_)};
    return result;
}

Status HttpTransport::startGet(const std::string& url) {
    get_.reset();
    getError_ = Error{};
    httpStatus_ = 0;
    lastAttempts_ = 0;
    Status started = withRetries([&]() -> Status {
        // Each attempt builds a fresh Get; the assignment drops the previous one with its handles.
        get_ = std::make_unique<Get>();
        Get& g = *get_;
        if (!g.multi || !g.easy) return Error{kHttpNoMemory, "cannot start a transfer"};
        setCommonOptions(g.easy, options_);
        setFetchOptions(g.easy);
        curl_easy_setopt(g.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(g.easy, CURLOPT_WRITEFUNCTION, Get::onData);
        curl_easy_setopt(g.easy, CURLOPT_WRITEDATA, &g);
        curl_multi_add_handle(g.multi, g.easy);
        while (!g.done && !g.holdsData()) g.pump(options_);
        curl_easy_getinfo(g.easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
        // A failure after data arrived still counts as started; readPiece reports the error once
        // that data is used up.
        if (g.done && g.result != CURLE_OK && !g.holdsData()) return errorOf(g.result);
        return Ok{};
    });
    if (!started) {
        getError_ = started.error();
        // With no Get left, readPiece returns empty at once and getError_ holds the cause.
        get_.reset();
    }
    return started;
}

std::string_view HttpTransport::readPiece(size_t limit) {
    while (get_) {
        Get& g = *get_;
        if (g.holdsData()) {
            // A limit of 0 is treated as 1. E.g. a 16384-byte piece read with limit 4096 takes
            // four calls. The view points into piece and stays valid only until the next
            // readPiece, which may refill it.
            const size_t n = std::min(std::max<size_t>(limit, 1), g.piece.size() - g.position);
            const std::string_view piece(g.piece.data() + g.position, n);
            g.position += n;
            return piece;
        }
        if (g.done) {
            curl_easy_getinfo(g.easy, CURLINFO_RESPONSE_CODE, &httpStatus_);
            if (g.result != CURLE_OK) getError_ = errorOf(g.result);
            // An empty view means the end or a failure; bodyComplete and getError_ tell which.
            return {};
        }
        g.pump(options_);
    }
    return {};
}

bool HttpTransport::bodyComplete() const { return get_ && get_->done && get_->result == CURLE_OK && httpStatus_ < 400; }

Status HttpTransport::download(const std::string& url, const std::string& destination, unsigned mode) {
    lastAttempts_ = 0;
    httpStatus_ = 0;
    CURL* easy = curl_easy_init();
    if (!easy) return Error{kHttpNoMemory, "cannot start a transfer"};
    // One handle serves every attempt and is cleaned up on every return path.
    std::unique_ptr<CURL, void (*)(CURL*)> owner(easy, curl_easy_cleanup);

    struct sink {
        int fd;
        Error failure;
        static size_t write(char* data, size_t, size_t n, void* user) {
            auto* self = static_cast<sink*>(user);
            Status written = writeAll(self->fd, data, n);
            if (written.ok()) return n;
            self->failure = written.error();
            // Returning 0 makes libcurl stop with CURLE_WRITE_ERROR, and the local cause is kept
            // in failure.
            return 0;
        }
    };
    // Local file errors keep their message but take kHttpLocalFile, which withRetries never
    // repeats.
    const auto localFailure = [](const Error& error) { return Error{kHttpLocalFile, error.message}; };

    return withRetries([&]() -> Status {
        // A new temporary file for each attempt, so a cut download never leaves partial bytes in
        // destination.
        auto temporary = createTemporaryBeside(destination, mode);
        if (!temporary) return localFailure(temporary.error());
        sink out{temporary.value().fd.get(), {}};

        curl_easy_reset(easy);
        setCommonOptions(easy, options_);
        setFetchOptions(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, sink::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &httpStatus_);

        Status placed = Ok{};
        if (code == CURLE_OK) {
            // The data is synced before the rename, so destination is replaced only by a complete
            // file on disk.
            placed = syncFile(out.fd);
            if (placed.ok()) placed = renameFile(temporary.value().path, destination);
            if (placed.ok()) return Ok{};
        }
        removeFile(temporary.value().path);
        if (!placed.ok()) return localFailure(placed.error());
        // A write error raised by the sink reports the local cause instead of libcurl's text.
        if (code == CURLE_WRITE_ERROR && !out.failure.message.empty()) return localFailure(out.failure);
        return errorOf(code);
    });
}

}  // namespace platform
