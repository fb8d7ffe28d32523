#pragma once
// The four icons, drawn here rather than shipped as files: the window icon
// and the status icon, each while protecting (a teal shield with a tick) and
// while not (an amber shield with an exclamation mark).
#include <cstdint>
#include <vector>

namespace vel {

enum class iconKind { windowProtecting, windowWarning, statusProtecting, statusWarning };

struct iconImage {
    int size = 0;
    // size*size pixels, each 0xAARRGGBB.
    std::vector<uint32_t> pixels;
};

iconImage drawIcon(iconKind kind);

}  // namespace vel
