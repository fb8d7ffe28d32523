/*
 * Rasterizes the shield icon as square packed pixels. Each pixel is sampled 4 by 4 in unit
 * coordinates: samples inside the shield set its alpha, and the share that also fall on the mark
 * blends the body colour towards white.
 */
#include "interfacehost/iconArt.h"

#include <algorithm>
#include <cmath>

namespace vel {
namespace {

// Inside the shield, in unit coordinates (0..1 both ways, y downwards).
bool inShield(double x, double y) {
    if (y < 0.08 || y > 0.94) return false;
    // Below the middle the half-width follows a quarter ellipse: at y = 0.72 it is 0.38 *
    // sqrt(0.75) ≈ 0.33, and at y = 0.94 it reaches 0, so the bottom closes to a point.
    const double half = y < 0.5 ? 0.38 : 0.38 * std::sqrt(std::max(0.0, 1.0 - std::pow((y - 0.5) / 0.44, 2)));
    const double top = 0.08 + 0.10 * std::fabs(x - 0.5) / 0.38;  // the shoulders slope down from the middle
    return std::fabs(x - 0.5) <= half && y >= top;
}

double distanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    // Clamping t makes points beyond either end measure to that endpoint; a and b must differ, or
    // the denominator is zero.
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

bool inMark(bool protecting, double x, double y) {
    if (protecting) {
        // Half-thickness of each stroke.
        const double w = 0.06;
        return distanceToSegment(x, y, 0.32, 0.50, 0.45, 0.63) < w ||
               distanceToSegment(x, y, 0.45, 0.63, 0.69, 0.37) < w;
    }
    return distanceToSegment(x, y, 0.5, 0.28, 0.5, 0.56) < 0.06 || std::hypot(x - 0.5, y - 0.71) < 0.065;
}

}  // namespace

iconImage drawIcon(iconKind kind) {
    const bool protecting = kind == iconKind::windowProtecting || kind == iconKind::statusProtecting;
    const bool window = kind == iconKind::windowProtecting || kind == iconKind::windowWarning;
    iconImage image;
    image.size = window ? 64 : 32;
    // Zero is fully transparent, so the pixels the shield misses stay at zero.
    image.pixels.assign(static_cast<size_t>(image.size) * image.size, 0);
    const uint32_t body = protecting ? 0x2F6F73 : 0xC9822B;
    const uint32_t mark = 0xFFFFFF;
    constexpr int kSamples = 4;  // per axis, for soft edges
    for (int py = 0; py < image.size; ++py) {
        for (int px = 0; px < image.size; ++px) {
            int shield = 0, marked = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / image.size;
                    const double y = (py + (sy + 0.5) / kSamples) / image.size;
                    if (!inShield(x, y)) continue;
                    ++shield;
                    if (inMark(protecting, x, y)) ++marked;
                }
            if (shield == 0) continue;
            // For example, 8 samples of 16 give 255 * 8 / 16 = 127 after integer division.
            const uint32_t alpha = static_cast<uint32_t>(255 * shield / (kSamples * kSamples));
            uint32_t rgb = body;
            if (marked > 0) {
                const double share = double(marked) / shield;
                uint32_t mixed = 0;
                for (int c = 0; c < 3; ++c) {
                    // Blends each byte separately, blue first. With a share of 0.5, the body's low
                    // byte 0x73 (115) becomes 115 + 140 * 0.5 = 185.
                    const double a = (body >> (8 * c)) & 0xFF, b = (mark >> (8 * c)) & 0xFF;
                    mixed |= static_cast<uint32_t>(a + (b - a) * share) << (8 * c);
                }
                rgb = mixed;
            }
            // The colour is not scaled by alpha.
            image.pixels[static_cast<size_t>(py) * image.size + px] = alpha << 24 | rgb;
        }
    }
    return image;
}

}  // namespace vel
