#pragma once
// The system's short notification sounds. This system has no sound scheme a
// background program may rely on; the asterisk sound rings the terminal bell
// when the program writes to a terminal, and is silent otherwise.
#include <cstdint>

namespace platform {

void playAsteriskSound();

// How many sounds were asked for since start, so tests can tell a silent
// path from a sounding one.
uint64_t soundsPlayedForTest();

}  // namespace platform
