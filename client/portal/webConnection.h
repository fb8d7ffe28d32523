#pragma once
// The client's link to the parent's portal: the portal's protocol over the
// platform's HTTP transport. Form-encoded reports, the acknowledgement,
// downloads, and the poll, whose response body is this object's own xmlStream
// input, read while it arrives.
//
// The body is never held whole: the stream takes what one network read
// delivered (at most kReceiveBufferSize bytes at a time) and the transfer
// waits until the tokenizer has used it, so memory stays flat for any size.
//
// Outcomes the exchanges leave open, decided here and in the transport:
// - "Cannot connect" is retried config.retryPause apart, at most
//   config.maxAttempts times; every other failure ends the exchange at once.
// - A report or acknowledgement counts as sent only when the portal answered
//   with a status below 400: a report the portal refused stays queued.
// - A poll answered with an HTTP error status has no items. A body that
//   stops before its end is read up to the cut; responseComplete() tells.
// - Only http and https addresses are followed, for the poll, for downloads
//   and for redirects: an update address cannot name a local file.
// One object per exchange or batch, used by one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/portal/portalConfig.h"
#include "client/portal/portalItem.h"
#include "client/portal/portalItemReader.h"
#include "foundation/WideString.h"
#include "foundation/xmlStream.h"
#include "platform/HttpTransport.h"

namespace vel {

// Form parameter names and the action codes of the exchanges.
inline constexpr char kActionParameter[] = "action";
inline constexpr char kPcIdParameter[] = "pcId";
inline constexpr char kExeNameParameter[] = "exeName";
inline constexpr char kDescriptionParameter[] = "description";
inline constexpr char kPublisherParameter[] = "publisher";
inline constexpr char kModeParameter[] = "mode";
inline constexpr char kUrlParameter[] = "url";
inline constexpr char kBuildParameter[] = "build";
inline constexpr char16_t kReportApplicationAction[] = u"2";
inline constexpr char16_t kReportSiteAction[] = u"3";
inline constexpr char16_t kAcknowledgeAction[] = u"4";
inline constexpr char16_t kPollAction[] = u"5";

inline constexpr size_t kReceiveBufferSize = 4095;
// One encoded "name=value" pair keeps within this many bytes.
inline constexpr size_t kFormPairCapacity = 260;

// download() results besides the transfer's own error codes (the kHttp*
// numbers of platform/HttpTransport.h, none of which is kDownloadCopyFailed).
inline constexpr int kDownloadOk = 0;
inline constexpr int kDownloadCopyFailed = 1;
static_assert(
    [] {
        for (int code : {platform::kHttpCannotConnect, platform::kHttpHostUnknown, platform::kHttpTimedOut,
                         platform::kHttpBadScheme, platform::kHttpRefused, platform::kHttpCut, platform::kHttpCancelled,
                         platform::kHttpBadAddress, platform::kHttpNoMemory, platform::kHttpFailed})
            if (code == kDownloadOk || code == kDownloadCopyFailed) return false;
        return true;
    }(),
    "a transfer error must never read as success or as the copy failure");

class webConnection : public xmlStream {
public:
    explicit webConnection(portalConfig config = portalConfig::fromEnvironment());
    ~webConnection() override;

    bool reportApplication(wstr_view description, wstr_view publisher, wstr_view pcId, wstr_view exeName,
                           wstr_view mode);
    bool reportSite(wstr_view mode, wstr_view url, wstr_view pcId);
    bool acknowledgeItems(wstr_view pcId);

    // The first call sends the poll; every call reads one item into item().
    // False at the end of the response (or when the poll failed).
    bool readNextItem(wstr_view pcId);
    const portalItem& item() const { return item_; }

    // Fetches `url` into a new file beside `destinationPath` (with `mode`) and
    // renames it over the destination only when the whole body arrived.
    // kDownloadOk, the transfer's error code, or kDownloadCopyFailed when the
    // body arrived but could not be put in place.
    int download(const std::string& url, const std::string& destinationPath, unsigned mode = 0666);

    // Ends the poll transfer and drops kept connections.
    void closeHandles();

    // After the poll: the response was read to its announced end with a
    // success status. False for a failed, refused or cut-off response.
    bool responseComplete() const { return transport_.bodyComplete(); }
    // The last exchange's error code (a platform::kHttp* number, 0 for none)
    // and HTTP status (0 before any).
    int lastError() const { return lastError_; }
    long httpStatus() const { return transport_.httpStatus(); }
    // The last exchange gave up because the portal could not be reached.
    bool portalUnreachable() const;
    // Attempts made by the last exchange, retries included.
    int lastAttempts() const { return transport_.lastAttempts(); }
    const portalConfig& config() const { return config_; }

    // Form encoding of one value: UTF-8, the kept bytes as they are, a blank
    // as "+", every other byte as lower-case "%xx". The result keeps within
    // `room` bytes, cut before a character that would not fit whole.
    static std::string formEncode(wstr_view value, size_t room = static_cast<size_t>(-1));
    // "name=value" pairs joined by "&"; a parameter with an empty value is
    // left out, and each pair keeps within kFormPairCapacity - 1 bytes.
    static std::string formBody(const std::vector<std::pair<const char*, wstr_view>>& parameters);

protected:
    std::string_view readChunk() override;

private:
    bool post(const std::string& address, const std::string& body);
    void startPoll(wstr_view pcId);
    void remember(const platform::Status& status) { lastError_ = status.ok() ? 0 : status.error().code; }

    portalConfig config_;
    platform::HttpTransport transport_;
    bool pollStarted_ = false;
    int lastError_ = 0;

    portalItem item_;
    portalItemReader reader_;
};

}  // namespace vel
