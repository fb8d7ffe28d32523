// velPortal: a local portal for the client, for tests, benchmarks and runs on
// one machine. See --help.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/portal/portalServer.h"

namespace {

// Help text for main's parser below; the option list and the 4096-byte piece size must stay in
// step with it and with kPieceSize.
constexpr char kUsage[] =
    "Usage: velPortal [options]\n"
    "\n"
    "A local portal for the client. It answers the poll at /system/client.aspx,\n"
    "takes the client's form posts, and serves files for downloads at /files/.\n"
    "Point the client at it with VEL_PORTAL_URL=http://127.0.0.1:PORT.\n"
    "\n"
    "Without --poll it serves a small default set of rules until the client\n"
    "acknowledges them, and an empty poll body after that.\n"
    "\n"
    "Options:\n"
    "  --port N          port to listen on (default 8080; 0 picks a free one)\n"
    "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
    "  --port-file FILE  write the port listened on to FILE\n"
    "  --poll FILE       answer the next poll with the body in FILE; repeat to\n"
    "                    queue several answers, served in order. Once the queue\n"
    "                    is used up, polls get an empty body. ${PORTAL} in a\n"
    "                    body stands for this portal's address.\n"
    "  --status N        answer the last --poll with HTTP status N instead\n"
    "  --delay-ms N      wait N ms before answering the last --poll\n"
    "  --cut-at N        send only the first N bytes of the last --poll's body\n"
    "                    (its full length announced), then drop the connection\n"
    "  --piece-gap-ms N  send the last --poll's body in 4096-byte pieces, N ms apart\n"
    "  --default-body FILE  serve FILE instead of the built-in default rules\n"
    "  --files DIR       serve the files in DIR at /files/\n"
    "  --record FILE     append one line per request to FILE:\n"
    "                      GET <target>           a poll\n"
    "                      POST <target> <body>   a form post\n"
    "                      GET <target> <status>  a download\n"
    "  --help            show this text\n";

// Fails only when the file cannot be opened; an empty file gives an empty body.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Accepts only a whole decimal, non-negative number: "12" passes, while "", "12x" and "-3" fail.
bool toNumber(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && out >= 0;
}

// Exit code 2 for bad options, shared with runServer's failure to serve files.
int fail(const std::string& message) {
    std::cerr << "velPortal: " << message << "\n(see velPortal --help)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    velportal::serverOptions options;
    // Set before parsing so --default-body can replace it; it is served only while no --poll was
    // given.
    options.defaultBody = velportal::kDefaultPollBody;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Every option but --help takes a value, so a trailing option fails here before its name
        // is checked, even when unknown.
        if (i + 1 >= argc) return fail("missing value after " + arg);
        const char* value = argv[++i];
        long number = 0;
        const bool numeric = toNumber(value, number);
        // These four modify the most recently queued answer, so they need a --poll before them and
        // a numeric value; a missing --poll is reported before a bad number.
        const bool needsPoll = arg == "--status" || arg == "--delay-ms" || arg == "--cut-at" || arg == "--piece-gap-ms";
        if (needsPoll && options.script.empty()) return fail(arg + " must follow a --poll");
        if (needsPoll && !numeric) return fail("not a number: " + std::string(value));

        if (arg == "--port") {
            // Range 0 to 65535; 0 makes runServer pick a free port.
            if (!numeric || number > 65535) return fail("not a port: " + std::string(value));
            options.port = static_cast<int>(number);
        } else if (arg == "--bind") {
            options.bindAddress = value;
        } else if (arg == "--port-file") {
            options.portFile = value;
        } else if (arg == "--poll") {
            velportal::pollAnswer answer;
            if (!readFile(value, answer.body)) return fail("cannot read " + std::string(value));
            options.script.push_back(std::move(answer));
            // Any --poll turns off the built-in default, so once the queue is used up polls get
            // kEmptyPollBody.
            options.useDefault = false;
        } else if (arg == "--status") {
            options.script.back().status = static_cast<int>(number);
        } else if (arg == "--delay-ms") {
            options.script.back().delay = std::chrono::milliseconds(number);
        } else if (arg == "--cut-at") {
            // The cut is clamped to the body size later, in answerPoll.
            options.script.back().cutAt = static_cast<size_t>(number);
        } else if (arg == "--piece-gap-ms") {
            options.script.back().pieceGap = std::chrono::milliseconds(number);
        } else if (arg == "--default-body") {
            // Has no effect when a --poll was given, because useDefault is then false.
            if (!readFile(value, options.defaultBody)) return fail("cannot read " + std::string(value));
        } else if (arg == "--files") {
            options.filesDir = value;
        } else if (arg == "--record") {
            options.recordFile = value;
        } else {
            return fail("unknown option " + arg);
        }
    }
    // runServer blocks while serving and its result becomes the exit code.
    return velportal::runServer(std::move(options));
}
