// Arbitrary message sequences against the client's full dispatch on each of
// its three pipes, over the real sockets. The first byte picks the pipe; the
// rest is cut into messages by a one-byte length before each. The caller
// then half-closes and reads whatever comes back. The event sink answers
// every challenge on the spot, so parked requests are released too.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/enforcement/clientPipes.h"
#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"

namespace {

using namespace vel;

class answeringSink : public clientEventSink {
public:
    clientPipes* pipes = nullptr;
    void onClientEvent(uint32_t, uint32_t) override {
        answerBlocked_ = !answerBlocked_;
        if (pipes) pipes->AnswerPending(answerBlocked_ ? msg::kBlocked : msg::kPermitted);
    }

private:
    bool answerBlocked_ = false;
};

struct World {
    clientContext context;
    answeringSink sink;
    clientPipes* pipes = nullptr;

    World() {
        std::string templ = (std::filesystem::temp_directory_path() / "velfuzz-XXXXXX").string();
        const std::string dir = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", dir.c_str(), 1);
        ::setenv("VEL_ETC_DIR", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(1));
        protectionDB& db = context.protectionDatabase();
        db.add(u"blocked.example", new protectedEntry(u"blocked.example", u"", u"", 0, kBlock | siteEntry));
        db.add(u"ask.example", new protectedEntry(u"ask.example", u"", u"", 0, kChallenge | siteEntry));
        db.add(u"away.example", new protectedEntry(u"away.example", u"kids", u"", 0, kRedirect | siteEntry));
        db.add(u"kids", new protectedEntry(u"kids.example", u"", u"", 0, kAllow | siteEntry));
        db.add(u"game.exe", new protectedEntry(u"game.exe", u"", u"", 0, kChallenge | applicationEntry));
        context.settings().setNumber(kKeyCurrentMode, kModeProtectionOn | kModeUnlistedAllowed);
        context.settings().setString(kKeyBeepsOff, u"1");
        clientPipes::hooks hooks;
        hooks.reportApplication = [](wstr_view, wstr_view) {};
        hooks.startProgram = [](const std::string&, const std::vector<std::string>&) { return true; };
        hooks.helperFolder = dir;
        // No activity list: records are dropped, so memory stays flat across inputs.
        pipes = new clientPipes(context, nullptr, hooks);
        sink.pipes = pipes;
        context.setEventSink(&sink);
        pipes->Start();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size == 0) return 0;
    static const char16_t* const kPipes[] = {msg::kPipeClientIE, msg::kPipeClient, msg::kPipeClientApps};
    const char16_t* pipe = kPipes[data[0] % 3];
    // A request is about a dozen messages; more would only fill the socket
    // buffer while the server waits for its turn.
    constexpr int kMaxMessages = 48;
    pipeConnection conn;
    if (conn.connect(pipe) != 0) return 0;
    conn.file().setReadTimeout(2000);
    size_t at = 1;
    for (int sent = 0; at < size && sent < kMaxMessages; ++sent) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        if (length > 0 && !conn.file().write(data + at, length)) break;
        at += length;
    }
    ::shutdown(conn.file().handle(), SHUT_WR);
    const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
    if (msg::isMessage(reply, msg::kRedirect)) readReply(conn.file(), msg::kRedirectTargetCapacity);
    conn.close();
    return 0;
}
