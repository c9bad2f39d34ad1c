// The two rounded averages that every kernel shares, on the internal 16-bit
// scale held in signed 32-bit integers.
//
// Everything here has internal linkage (unnamed namespace): the header is also
// included by translation units compiled for wider instruction sets, and no
// baseline translation unit may end up linked against such a copy.
#pragma once

#include <cstdint>

namespace kalvo {
namespace {

inline int32_t pair_average(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// Not the plain four-way mean, and not symmetric in its pairs: the average of
// the pair (p, q) is decremented (stopping at zero) before the final average,
// so quad_average(0, 0, 1, 0) is 1 but quad_average(1, 0, 0, 0) is 0.
inline int32_t quad_average(int32_t p, int32_t q, int32_t p2, int32_t q2) {
    int32_t t = (p + q + 1) >> 1;
    if (t > 0) {
        t -= 1;
    }
    const int32_t u = (p2 + q2 + 1) >> 1;
    return (t + u + 1) >> 1;
}

}  // namespace
}  // namespace kalvo
