#pragma once
// HTTP on libcurl, the one way the stack reaches a web server: a form post, a
// GET whose body is handed over piece by piece while it arrives, and a
// download into a file that replaces its target only when complete.
//
// Outcomes, the same for every request:
// - Only "cannot connect" (refused, unreachable) is retried, retryPause apart,
//   at most maxAttempts times in all; a GET is retried only while no byte of
//   its body has arrived. Every other failure ends the request at once.
// - A status of 400 or above is a failure (kHttpRefused); the status stays
//   readable through httpStatus().
// - Only http and https are followed, for the first address and redirects.
// - A raised `cancelled` flag ends the pause between attempts and aborts a
//   running transfer within a fraction of a second.
//
// Failures are platform::Error values whose code is one of the kHttp* numbers
// below (errno values, so that they read like any other platform error); the
// message carries libcurl's own text. No transfer failure uses kHttpLocalFile,
// so a download that fetched its body but could not put the file in place is
// always told apart from one whose transfer failed.
//
// One object per exchange or batch, used by one thread at a time.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ErrorOr.h"

namespace platform {

inline constexpr int kHttpCannotConnect = ECONNREFUSED;  // retried
inline constexpr int kHttpHostUnknown = EHOSTUNREACH;    // the name did not resolve
inline constexpr int kHttpTimedOut = ETIMEDOUT;          // connect time-out or a stalled transfer
inline constexpr int kHttpBadScheme = EPROTONOSUPPORT;   // neither http nor https
inline constexpr int kHttpRefused = EREMOTEIO;           // answered with a status of 400 or above
inline constexpr int kHttpCut = ECONNRESET;              // the answer broke off or never came
inline constexpr int kHttpCancelled = ECANCELED;
inline constexpr int kHttpBadAddress = EINVAL;
inline constexpr int kHttpNoMemory = ENOMEM;
inline constexpr int kHttpFailed = ECONNABORTED;  // any other transfer failure
inline constexpr int kHttpLocalFile = EIO;        // the downloaded file could not be written or put in place

struct HttpOptions {
    std::string userAgent;
    std::chrono::milliseconds connectTimeout{4000};
    // A transfer that moves no byte for this long is given up.
    std::chrono::seconds stallTimeout{60};
    std::chrono::milliseconds retryPause{500};
    int maxAttempts = 99;
    // Null: never cancelled.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    bool isCancelled() const { return cancelled && cancelled->load(); }
};

class HttpTransport {
public:
    explicit HttpTransport(HttpOptions options);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Posts `body` as "application/x-www-form-urlencoded"; the answer's body is
    // not read. The connection is kept for the next post.
    Status postForm(const std::string& url, const std::string& body);

    // Sends a GET and waits for the first piece of its body (or its end).
    // An error when the request failed before any byte arrived.
    Status startGet(const std::string& url);
    // The next piece of the body, at most `limit` bytes, valid until the next
    // call; empty at its end (or after a failure).
    std::string_view readPiece(size_t limit);
    // The GET's transfer ended and the whole body arrived with a success
    // status (pieces may still wait to be read). False for a failed, refused
    // or cut-off answer, and while the transfer runs.
    bool bodyComplete() const;
    // The error that ended the GET, if any (code 0 when none).
    const Error& getError() const { return getError_; }

    // Fetches `url` into a new file beside `destination` with exactly `mode`,
    // synced, and renames it over the destination only when the whole body
    // arrived; nothing is left behind otherwise.
    Status download(const std::string& url, const std::string& destination, unsigned mode);

    // Ends a GET under way and drops kept connections.
    void close();

    // The last HTTP status (0 before any answer) and the attempts the last
    // request made, retries included.
    long httpStatus() const { return httpStatus_; }
    int lastAttempts() const { return lastAttempts_; }
    const HttpOptions& options() const { return options_; }

private:
    struct Get;
    template <class Attempt>
    Status withRetries(Attempt&& attempt);
    bool pause() const;

    HttpOptions options_;
    std::unique_ptr<Get> get_;
    Error getError_;
    void* postHandle_ = nullptr;  // kept between posts for keep-alive
    long httpStatus_ = 0;
    int lastAttempts_ = 0;
};

}  // namespace platform
