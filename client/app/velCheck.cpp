// velCheck: asks the running client about a website or a program, the way
// the browser helper and the service ask it, and prints the answer.
//   velCheck site HOST       a website check on "velClientIE"
//   velCheck app NAME        an application check on "velClient"
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/pipeConnection.h"
#include "foundation/pipeMessages.h"
#include "foundation/standardRequest.h"

namespace {

constexpr char kUsage[] =
    "Usage: velCheck site HOST | velCheck app PROGRAM\n"
    "Asks the running client (same VEL_RUNTIME_DIR) and prints its answer:\n"
    "allowed, allowed (check language), blocked, redirect TARGET or permitted.\n";

std::string answerText(const vel::wstr& reply) {
    using namespace vel;
    if (msg::isMessage(reply, msg::kAllowed)) return "allowed";
    if (msg::isMessage(reply, msg::kAllowedCheckLanguage)) return "allowed (check language)";
    if (msg::isMessage(reply, msg::kBlocked)) return "blocked";
    if (msg::isMessage(reply, msg::kPermitted)) return "permitted";
    if (reply.empty()) return "no answer";
    return "unknown answer " + toUtf8(reply);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vel;
    if (argc != 3 || (std::strcmp(argv[1], "site") != 0 && std::strcmp(argv[1], "app") != 0)) {
        std::fputs(kUsage, argc == 2 && std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        return 2;
    }
    const bool site = std::strcmp(argv[1], "site") == 0;
    const wstr name = fromUtf8(argv[2]);
    standardRequest request;
    if (site) {
        request.messageId = msg::kWebsiteCheck;
        request.c = toLower(name);  // the helper sends the host in lower case
    } else {
        request.messageId = msg::kApplicationCheck;
        request.d = name;
    }
    pipeConnection connection;
    if (connection.connect(site ? msg::kPipeClientIE : msg::kPipeClient) != 0) {
        if (!connection.lastError().empty()) {
            // A pipe held by an account that is no part of the system is not the client.
            std::fprintf(stderr, "velCheck: %s\n", toUtf8(connection.lastError()).c_str());
        } else {
            std::fprintf(stderr, "velCheck: the client does not answer (is velClient running?)\n");
        }
        return 1;
    }
    if (!writeStandardRequest(connection.file(), request)) {
        std::fprintf(stderr, "velCheck: the request could not be sent\n");
        return 1;
    }
    const wstr reply = readReply(connection.file(), msg::kPeerReplyCapacity);
    if (msg::isMessage(reply, msg::kRedirect)) {
        std::printf("redirect %s\n", toUtf8(readReply(connection.file(), msg::kRedirectTargetCapacity)).c_str());
    } else {
        std::printf("%s\n", answerText(reply).c_str());
    }
    connection.close();
    return reply.empty() ? 1 : 0;
}
