// A separate process that talks to the client's pipes the way the browser
// helper and the service do. Prints each reply and redirect target, one per
// line (an empty line for no reply).
//   requestPeer ask PIPE ID A B C D E       one standard request
//   requestPeer leave PIPE ID A B C D E     the request, then hang up without reading
//   requestPeer cut PIPE ID A               the id and field A only, then hang up
//   requestPeer batch PIPE COUNT [NAME PATH]...  an activity batch
//   requestPeer load PIPE N SEED            N checks from the load table; prints "ok" or the first mismatch
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"

using namespace vel;

namespace {

struct loadCase {
    const char16_t* id;
    const char16_t* c;
    const char16_t* d;
    const char16_t* reply;
    const char16_t* target;  // second string of a redirect
};

// The rules the load test loads answer these as listed.
const loadCase kLoadTable[] = {
    {msg::kWebsiteCheck, u"allowed.example", u"", msg::kAllowed, nullptr},
    {msg::kWebsiteCheck, u"www.blocked.example", u"", msg::kBlocked, nullptr},
    {msg::kWebsiteCheck, u"redirect.example", u"", msg::kRedirect, u"kids.example"},
    {msg::kWebsiteCheck2, u"other-redirect.example", u"", msg::kRedirect, u"teens.example"},
    {msg::kWebsiteCheck, u"lang.example", u"", msg::kAllowedCheckLanguage, nullptr},
    {msg::kApplicationCheck, u"", u"game.exe", msg::kBlocked, nullptr},
    {msg::kApplicationCheck, u"", u"editor.exe", msg::kAllowed, nullptr},
};

standardRequest fromArgs(char** argv) {
    return standardRequest{fromUtf8(argv[0]), fromUtf8(argv[1]),
                           fromUtf8(argv[2]), fromUtf8(argv[3]),
                           fromUtf8(argv[4]), static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10))};
}

bool connectTo(pipeConnection& conn, const char* pipe) {
    if (conn.connect(fromUtf8(pipe)) == 0) return true;
    std::printf("connect failed\n");
    return false;
}

void printReply(pipeConnection& conn) {
    const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
    std::printf("%s\n", toUtf8(reply).c_str());
    if (msg::isMessage(reply, msg::kRedirect))
        std::printf("%s\n", toUtf8(readReply(conn.file(), msg::kRedirectTargetCapacity)).c_str());
}

int load(const char* pipe, long count, unsigned seed) {
    const size_t cases = sizeof kLoadTable / sizeof kLoadTable[0];
    for (long i = 0; i < count; ++i) {
        const loadCase& c = kLoadTable[(seed + i) % cases];
        pipeConnection conn;
        if (!connectTo(conn, pipe)) return 1;
        standardRequest request{c.id, u"", u"/usr/bin/thing", c.c, c.d, static_cast<uint32_t>(i)};
        if (!writeStandardRequest(conn.file(), request)) {
            std::printf("write failed at %ld\n", i);
            return 1;
        }
        const wstr reply = readReply(conn.file(), msg::kPeerReplyCapacity);
        wstr target;
        if (msg::isMessage(reply, msg::kRedirect)) target = readReply(conn.file(), msg::kRedirectTargetCapacity);
        if (reply != c.reply || (c.target && target != c.target)) {
            std::printf("mismatch at %ld: %s %s -> %s %s\n", i, toUtf8(c.c).c_str(), toUtf8(c.d).c_str(),
                        toUtf8(reply).c_str(), toUtf8(target).c_str());
            return 1;
        }
    }
    std::printf("ok\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    pipeConnection::setConnectRetryPauseForTest(std::chrono::milliseconds(20));
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "ask" || mode == "leave") && argc == 9) {
        pipeConnection conn;
        if (!connectTo(conn, argv[2])) return 1;
        if (!writeStandardRequest(conn.file(), fromArgs(argv + 3))) {
            std::printf("write failed\n");
            return 1;
        }
        if (mode == "ask") printReply(conn);
        conn.close();
        return 0;
    }
    if (mode == "cut" && argc == 5) {
        pipeConnection conn;
        if (!connectTo(conn, argv[2])) return 1;
        writeMessageId(conn.file(), fromUtf8(argv[3]));
        conn.file().writeString(fromUtf8(argv[4]), msg::kFieldACapacity);
        conn.close();
        return 0;
    }
    if (mode == "batch" && argc >= 4) {
        pipeConnection conn;
        if (!connectTo(conn, argv[2])) return 1;
        writeMessageId(conn.file(), msg::kActivityBatch);
        conn.file().writeRaw32(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
        for (int i = 4; i + 1 < argc; i += 2) {
            conn.file().writeString(fromUtf8(argv[i]), msg::kActivityNameCapacity);
            conn.file().writeString(fromUtf8(argv[i + 1]), msg::kActivityNameCapacity);
        }
        // Half-close, as a caller that has said all it will: the server reads
        // the end of the batch at once, and our read ends when it has closed.
        ::shutdown(conn.file().handle(), SHUT_WR);
        printReply(conn);
        conn.close();
        return 0;
    }
    if (mode == "load" && argc == 5)
        return load(argv[2], std::strtol(argv[3], nullptr, 10),
                    static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    std::fprintf(stderr, "usage: see the head of requestPeer.cpp\n");
    return 2;
}
