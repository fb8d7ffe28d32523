/*
 * Runs the velPortal HTTP server on cpp-httplib. runServer's handlers share its locals by
 * reference: a recorder appending one flushed line per request, the scripted answer queue taken
 * from the front under scriptLock, and a defaultPending flag that an action=4 form post clears.
 * The port is bound and the address and port file written before listen_after_bind starts serving,
 * so handlers see the final address.
 */
#include "tools/portal/portalServer.h"

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace velportal {

const char kDefaultPollBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<items>\n"
    "  <setting id=\"callHomeFrequency\" value=\"60000\" type=\"string\"/>\n"
    "  <setting id=\"sendHomeFrequency\" value=\"15000\" type=\"string\"/>\n"
    "  <site SiteUrl=\"blocked.example\" ProtectionType=\"blocked\" category=\"demo\"/>\n"
    "  <site SiteUrl=\"allowed.example\" ProtectionType=\"allowed\" category=\"demo\"/>\n"
    "  <app exe=\"demo-game\" ProtectionType=\"blocked\"/>\n"
    "</items>\n";

const char kEmptyPollBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<items/>\n";

namespace {

constexpr char kPollPath[] = "/system/client.aspx";
constexpr size_t kPieceSize = 4096;

class recorder {
public:
    // With an empty path no file is opened and line() writes nothing. The mutex is needed because
    // httplib runs handlers on several threads.
    explicit recorder(const std::string& path) {
        if (!path.empty()) out_.open(path, std::ios::app);
    }
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        if (out_.is_open()) {
            out_ << text << '\n';
            out_.flush();
        }
    }

private:
    std::mutex lock_;
    std::ofstream out_;
};

// Keeps a request target or form body on one record line, so records() can split the file by line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string withAddress(std::string body, const std::string& address) {
    constexpr std::string_view marker = kAddressMarker;
    for (size_t pos = body.find(marker); pos != std::string::npos; pos = body.find(marker, pos + address.size()))
        body.replace(pos, marker.size(), address);
    return body;
}

void answerPoll(const pollAnswer& answer, const std::string& address, httplib::Response& res) {
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    // Statuses of 400 and above send a fixed error text instead of the scripted body.
    auto body = std::make_shared<std::string>(answer.status < 400 ? withAddress(answer.body, address)
                                                                  : std::string("portal error\n"));
    // Example: a 10000-byte body with cutAt 5000 is announced as 10000 bytes; pieces of 4096 and
    // 904 bytes are sent, then at offset 5000 the provider returns false and httplib drops the
    // connection. Without a cut, limit is the full size. The gap sleeps before every piece but the
    // first.
    const size_t limit = answer.cutAt ? std::min(*answer.cutAt, body->size()) : body->size();
    const bool cut = answer.cutAt.has_value();
    const auto gap = answer.pieceGap;
    if (!cut && gap.count() == 0) {
        res.set_content(*body, "text/xml");
        return;
    }
    // The full length is announced; a cut answer then stops short of it.
    res.set_content_provider(body->size(), "text/xml",
                             [body, limit, cut, gap](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= limit) return !cut;
                                 if (offset > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
                                 const size_t n = std::min(kPieceSize, limit - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                             });
}

}  // namespace

int runServer(serverOptions options) {
    httplib::Server server;
    std::string address;  // known once the port is bound; set before serving starts
    recorder record(options.recordFile);
    std::mutex scriptLock;
    bool defaultPending = options.useDefault;

    // Every poll is recorded before it is answered. With the queue empty, the default body is
    // served while defaultPending holds, the empty body otherwise.
    server.Get(kPollPath, [&](const httplib::Request& req, httplib::Response& res) {
        record.line("GET " + oneLine(req.target));
        pollAnswer answer;
        {
            std::lock_guard<std::mutex> guard(scriptLock);
            if (!options.script.empty()) {
                answer = std::move(options.script.front());
                options.script.pop_front();
            } else {
                answer.body = defaultPending ? options.defaultBody : std::string(kEmptyPollBody);
            }
        }
        answerPoll(answer, address, res);
    });

    server.Post(kPollPath, [&](const httplib::Request& req, httplib::Response& res) {
        record.line("POST " + oneLine(req.target) + " " + oneLine(req.body));
        // Only a body that is exactly action=4 or starts with action=4& counts, so action=40
        // leaves the default pending. Every post gets OK.
        if (req.body == "action=4" || req.body.rfind("action=4&", 0) == 0) {
            std::lock_guard<std::mutex> guard(scriptLock);
            defaultPending = false;
        }
        res.set_content("OK\n", "text/plain");
    });

    if (!options.filesDir.empty() && !server.set_mount_point("/files", options.filesDir)) {
        std::cerr << "velPortal: cannot serve files from " << options.filesDir << "\n";
        return 2;
    }
    server.set_file_request_handler([&](const httplib::Request& req, httplib::Response& res) {
        record.line("GET " + oneLine(req.target) + " " + std::to_string(res.status));
    });
    // Records error statuses such as 404 for unknown paths; the poll path is skipped because its
    // handler already recorded the request, even when a scripted status of 400 or more lands here.
    server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != kPollPath)
            record.line(req.method + " " + oneLine(req.target) + " " + std::to_string(res.status));
    });

    int port = options.port;
    if (port == 0) {
        // bind_to_any_port returns the chosen port or -1, so both branches leave port negative on
        // failure.
        port = server.bind_to_any_port(options.bindAddress);
    } else if (!server.bind_to_port(options.bindAddress, port)) {
        port = -1;
    }
    if (port < 0) {
        std::cerr << "velPortal: cannot listen on " << options.bindAddress << ":" << options.port << "\n";
        return 1;
    }
    // Built from the bind address, so ${PORTAL} in bodies carries whatever --bind gave.
    address = "http://" + options.bindAddress + ":" + std::to_string(port);
    if (!options.portFile.empty()) {
        // Written whole under another name first, so a reader never sees half a number.
        const std::string partial = options.portFile + ".partial";
        {
            std::ofstream out(partial);
            out << port << '\n';
        }
        std::rename(partial.c_str(), options.portFile.c_str());
    }
    std::cout << "velPortal listening on " << address << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}

}  // namespace velportal
