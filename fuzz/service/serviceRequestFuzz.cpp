// Feeds arbitrary message sequences to "velServicePipe": the input is cut
// into messages by a one-byte length before each, sent to the real
// slServerCommunications over its socket, and the reply read back. The
// owner is a fake that launches nothing; relayed requests find no client.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"
#include "service/slServerCommunications.h"

namespace {

class quietOwner : public vel::serviceCommunicationsHost {
public:
    bool ensureClient() override { return true; }
    void rulesChanged() override {}
    void forgetVerified() override {}
    void stopService() override {}
};

vel::slServerCommunications& server() {
    static const bool prepared = [] {
        char folder[] = "/tmp/velservicefuzz-XXXXXX";
        if (::mkdtemp(folder)) ::setenv("VEL_RUNTIME_DIR", folder, 1);
        vel::pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(0));
        return true;
    }();
    (void)prepared;
    static quietOwner owner;
    static vel::slServerCommunications communications(owner);
    return communications;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!server().started()) return 0;
    vel::pipeConnection caller;
    if (caller.connect(vel::msg::kPipeService) != 0) return 0;
    constexpr int kMaxMessages = 48;
    size_t at = 0;
    for (int sent = 0; at < size && sent < kMaxMessages; ++sent) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > 0 && !caller.file().write(data + at, length)) break;
        at += length;
    }
    // Nothing more comes: the server's reads end at once instead of waiting.
    ::shutdown(caller.file().handle(), SHUT_WR);
    caller.file().setReadTimeout(2000);
    const vel::wstr reply = vel::readReply(caller.file(), vel::msg::kPeerReplyCapacity);
    if (vel::msg::isMessage(reply, vel::msg::kRedirect))
        vel::readReply(caller.file(), vel::msg::kRedirectTargetCapacity);
    return 0;
}
