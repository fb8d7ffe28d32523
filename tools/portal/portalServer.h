#pragma once
// The local portal: answers the client's poll at "/system/client.aspx" from a
// queue of scripted bodies, records every request, takes the client's form
// posts and serves files for downloads under "/files/".
#include <chrono>
#include <cstddef>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velportal {

// One scripted answer to a poll.
struct pollAnswer {
    std::string body;
    int status = 200;
    std::chrono::milliseconds delay{0};     // before the answer starts
    std::optional<size_t> cutAt;            // send this many bytes of the body, then drop the connection
    std::chrono::milliseconds pieceGap{0};  // pause between pieces of the body
};

struct serverOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 8080;
    std::string portFile;
    std::string filesDir;
    std::string recordFile;
    std::deque<pollAnswer> script;
    // Served when no script is given, until the client acknowledges it.
    std::string defaultBody;
    bool useDefault = true;
};

// The poll body served when no script is given: a small set of rules.
extern const char kDefaultPollBody[];
// In a served poll body this text is replaced by the portal's own address
// ("http://127.0.0.1:PORT"), so scripts can name files to download.
inline constexpr char kAddressMarker[] = "${PORTAL}";
// What a poll gets when nothing is waiting.
extern const char kEmptyPollBody[];

// Runs until the process is stopped. Returns the process exit code.
int runServer(serverOptions options);

}  // namespace velportal
