#pragma once
// Where the client's worker threads report what the window must show: the
// main window implements it; tests record the calls. Called on the thread
// that raised the event; an implementation only posts work to its own thread.
#include <cstdint>
#include <string>

namespace vel {

namespace event {
inline constexpr uint32_t kBlocked = 2;
inline constexpr uint32_t kChallenge = 4;
inline constexpr uint32_t kRedirected = 16;
inline constexpr uint32_t kUnloadChallenge = 512;
inline constexpr uint32_t kStatusChanged = 1000;
inline constexpr uint32_t kUpdateChallenge = 0x900000;
inline constexpr uint32_t kAccessTimeTick = 0x4000000;
}  // namespace event

class clientEventSink {
public:
    virtual ~clientEventSink() = default;
    virtual void onClientEvent(uint32_t eventCode, uint32_t requestFlags) = 0;
    // A blocked or redirected request, with the website or program it named
    // (for the window's log line); the name is not kept anywhere else.
    virtual void onRequestEvent(uint32_t eventCode, uint32_t requestFlags, const std::u16string& /*name*/) {
        onClientEvent(eventCode, requestFlags);
    }
};

}  // namespace vel
