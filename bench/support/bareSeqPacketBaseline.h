#pragma once
// The raw socket baseline of the pipe benchmarks: the messages of one
// website check and its reply, as the framing layer would send them, over a
// bare SOCK_SEQPACKET accept loop with no framing layer and no decision.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/pipeMessages.h"
#include "platform/Environment.h"

namespace vel::bench {

// Points the stack's runtime and registry folders at one temporary folder.
inline void useTempRuntime() {
    static std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
        std::string made = ::mkdtemp(templ.data());
        ::setenv("VEL_RUNTIME_DIR", made.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", made.c_str(), 1);
        ::setenv("VEL_ETC_DIR", made.c_str(), 1);
        return made;
    }();
}

struct RawMessages {
    std::vector<std::vector<char>> request;
    std::vector<std::vector<char>> reply;

    explicit RawMessages(std::u16string_view host) {
        auto field = [](std::vector<std::vector<char>>& out, std::u16string_view text) {
            uint32_t n = static_cast<uint32_t>(text.size() + 1);
            std::vector<char> count(4), body(2 * n, 0);
            std::memcpy(count.data(), &n, 4);
            std::memcpy(body.data(), text.data(), 2 * text.size());
            out.push_back(count);
            out.push_back(body);
        };
        field(request, msg::kWebsiteCheck);
        field(request, u"");
        field(request, u"");
        field(request, host);
        field(request, u"/usr/bin/browser");
        request.push_back(std::vector<char>(4, 1));
        field(reply, msg::kAllowed);
    }
};

// One accept loop serving one connection at a time, as a pipe server does.
// Lives for the whole benchmark program.
class BareServer {
public:
    explicit BareServer(std::u16string_view host) : messages_(host) {
        useTempRuntime();
        const std::string path = platform::runtimeDir() + "/baseline.sock";
        ::unlink(path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        addr_.sun_family = AF_UNIX;
        std::strcpy(addr_.sun_path, path.c_str());
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        ::listen(listener_, 128);
        std::thread([this] {
            char buffer[4096];
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                bool ok = true;
                for (const auto& m : messages_.request) ok = ok && ::recv(fd, buffer, m.size(), 0) == ssize_t(m.size());
                if (ok)
                    for (const auto& m : messages_.reply) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        }).detach();
    }

    // One exchange from the caller's side: connect, request, reply, close.
    void exchange() const {
        char buffer[4096];
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
        for (const auto& m : messages_.request) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        for (const auto& m : messages_.reply) [[maybe_unused]] auto n = ::recv(fd, buffer, m.size(), 0);
        ::close(fd);
    }

private:
    RawMessages messages_;
    sockaddr_un addr_{};
    int listener_ = -1;
};

}  // namespace vel::bench
