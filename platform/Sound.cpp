#include "platform/Sound.h"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<uint64_t> played{0};

}  // namespace

void playAsteriskSound() {
    played.fetch_add(1, std::memory_order_relaxed);
    if (::isatty(STDERR_FILENO)) {
        const char bell = '\a';
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, &bell, 1);
    }
}

uint64_t soundsPlayedForTest() { return played.load(std::memory_order_relaxed); }

}  // namespace platform
