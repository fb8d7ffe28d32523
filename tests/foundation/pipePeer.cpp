// A separate process that speaks to a pipe server the way the browser helper
// and the service do: one standard request, then the reply (and a redirect
// target). Prints the reply and the target, one per line, UTF-8.
//   pipePeer PIPE ID A B C D E
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"

int main(int argc, char** argv) {
    using namespace vel;
    if (argc != 8) {
        std::fprintf(stderr, "usage: pipePeer PIPE ID A B C D E\n");
        return 2;
    }
    pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(20));
    pipeConnection conn;
    if (conn.connect(fromUtf8(argv[1])) != 0) {
        std::printf("connect failed\n");
        return 1;
    }
    standardRequest request{fromUtf8(argv[2]), fromUtf8(argv[3]),
                            fromUtf8(argv[4]), fromUtf8(argv[5]),
                            fromUtf8(argv[6]), static_cast<uint32_t>(std::strtoul(argv[7], nullptr, 10))};
    if (!writeStandardRequest(conn.file(), request)) {
        std::printf("write failed\n");
        return 1;
    }
    const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
    std::printf("%s\n", toUtf8(reply).c_str());
    if (msg::isMessage(reply, msg::kRedirect))
        std::printf("%s\n", toUtf8(readReply(conn.file(), msg::kRedirectTargetCapacity)).c_str());
    conn.close();
    return 0;
}
