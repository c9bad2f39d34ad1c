// The samples of the frames the fake hosts generate for their source clips.
#pragma once

#include <cstdint>

namespace kalvo_test {

// Sample x of row y of a plane of generated source frame n: a slow gradient
// with a little texture, so that debanding, grain and dithering all have
// work to do.
inline uint32_t source_sample(int n, int plane, int x, int y, int bits) {
    const uint32_t max = (1u << bits) - 1u;
    const uint32_t base = static_cast<uint32_t>(x * 3 + y * 2 + n * 5 + plane * 37);
    const uint32_t texture = static_cast<uint32_t>((x * 7 + y * 13 + n) % 5);
    return ((base << (bits > 8 ? bits - 8 : 0)) + texture * (bits > 8 ? 16u : 1u)) % (max + 1u);
}

}  // namespace kalvo_test
