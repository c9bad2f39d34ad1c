// The random generators of a core: every random quantity (reference
// distances, grain values, dynamic-grain offsets) is drawn at creation from
// one 32-bit state, so equal parameters and descriptions give identical tables
// on every machine. Every function here is a plain value step on that state:
// no allocation, no dispatch beyond one switch, no shared data.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kalvo {

using random_state = uint32_t;

// Generator indices, the values of random_algo_ref and random_algo_grain.
enum random_algo : int {
    RANDOM_ALGO_XORSHIFT = 0,
    RANDOM_ALGO_LCG = 1,
    RANDOM_ALGO_GAUSSIAN = 2,
};

// Maps a 32-bit word to [-1, 1): the word and its top 20 bits form the 52-bit
// fraction of a double in [1, 2), which is then moved to [-1, 1). Every step
// is exact: 0 gives -1.0, 0x80000000 gives 2^-32, 0xFFFFFFFF gives 1 - 2^-51.
inline double unit_from_bits(uint32_t s) {
    const uint64_t wide = s;
    const uint64_t bits = (uint64_t{0x3FF} << 52) | (wide << 20) | (wide >> 12);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return (v - 1.0) * 2.0 - 1.0;
}

// One 32-bit step of the linear congruential generator.
inline uint32_t lcg_step(uint32_t s) { return s * 1664525u + 1013904223u; }

// Uniform on [-1, 1); the parameter is ignored. A state of 0 stays 0.
inline double xorshift_next(random_state& state, double /*param*/) {
    uint32_t s = state;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    state = s;
    return unit_from_bits(s);
}

// Uniform on [-1, 1); the parameter is ignored.
inline double lcg_next(random_state& state, double /*param*/) {
    state = lcg_step(state);
    return unit_from_bits(state);
}

// The largest Gaussian parameter drawn by the rejection loop. Up to it an
// attempt is accepted often enough (at 1000 about once in 1600 attempts) for
// the loop to end quickly. Far larger (or non-finite) parameters are almost
// never, or never, accepted, so the loop would run for ever; the truncated
// normal of such a parameter is the uniform distribution on (-1, 1), which
// one attempt's second uniform gives.
constexpr double GAUSSIAN_MAX_PARAM = 1000.0;

// Normal deviate with standard deviation `param`, truncated to (-1, 1): the
// polar method over two LCG steps per attempt, repeated until accepted, of
// which only the second uniform's deviate is kept. A parameter beyond
// GAUSSIAN_MAX_PARAM (or NaN) makes one attempt and returns its second
// uniform, so the result always lies in [-1, 1) and is never NaN.
inline double gaussian_next(random_state& state, double param) {
    const bool drawable = std::fabs(param) <= GAUSSIAN_MAX_PARAM;  // false for NaN
    for (;;) {
        const uint32_t a1 = lcg_step(state);
        const uint32_t a2 = lcg_step(a1);
        state = a2;
        const double u1 = unit_from_bits(a1);
        const double u2 = unit_from_bits(a2);
        if (!drawable) {
            return u2;
        }
        // Two statements: a compiler that fuses a multiply and an add within
        // one expression cannot fuse these into a multiply-add, whose other
        // rounding would change the draws (the build also turns contraction
        // off).
        const double square1 = u1 * u1;
        const double square2 = u2 * u2;
        const double w = square1 + square2;
        if (w > 1.0 || w == 0.0) {
            continue;
        }
        const double r = (u2 * param) * std::sqrt((std::log(w) * -2.0) / w);
        if (r > -1.0 && r < 1.0) {
            return r;
        }
    }
}

// Scales a generator value in [-1, 1] by `range` and rounds halves away from
// zero; zero stays zero. The result lies in [-range, range].
//
// This is floor(x + 0.5) for x > 0 and ceil(x - 0.5) otherwise: both sums are
// the one sum x + copysign(0.5, x), and floor and ceil of it equal its
// truncation towards zero, which the conversion to int performs. Written this
// way it needs no branch on the sign, which is random on every draw.
inline int scale_and_round(double value, int range) {
    const double x = value * static_cast<double>(range);
    return static_cast<int>(x + std::copysign(0.5, x));
}

// One draw with generator `algo` (0..2; any other index draws with the LCG),
// scaled by `range` and rounded. A range of 0 returns 0 but still advances
// the state.
inline int random_sample(int algo, random_state& state, int range, double param) {
    double value;
    switch (algo) {
        case RANDOM_ALGO_XORSHIFT:
            value = xorshift_next(state, param);
            break;
        case RANDOM_ALGO_GAUSSIAN:
            value = gaussian_next(state, param);
            break;
        default:
            value = lcg_next(state, param);
            break;
    }
    return scale_and_round(value, range);
}

// Where a generator's state is after `steps` more draws, found without
// drawing them, so that parts of one table build can be drawn side by side,
// each from its own starting state, with the draws of a single pass.
//
// The LCG is the affine map x -> a x + c modulo 2^32; `steps` of it are the
// map x -> A x + C whose coefficients are composed by repeated squaring.
inline random_state lcg_jump(random_state state, uint64_t steps) {
    uint32_t a = 1664525u;
    uint32_t c = 1013904223u;
    uint32_t jump_a = 1;
    uint32_t jump_c = 0;
    while (steps != 0) {
        if (steps & 1) {
            jump_a *= a;
            jump_c = jump_c * a + c;
        }
        c = c * a + c;
        a *= a;
        steps >>= 1;
    }
    return jump_a * state + jump_c;
}

// The xorshift step is linear over the bits of the state: a 32 x 32 bit
// matrix, held as the images of the 32 one-bit states, whose powers are
// composed by repeated squaring.
struct bit_matrix {
    uint32_t column[32];

    uint32_t apply(uint32_t s) const {
        uint32_t out = 0;
        for (int b = 0; b < 32; ++b) {
            out ^= column[b] & (0u - ((s >> b) & 1u));
        }
        return out;
    }
    // This map after `first`.
    bit_matrix after(const bit_matrix& first) const {
        bit_matrix out{};
        for (int b = 0; b < 32; ++b) {
            out.column[b] = apply(first.column[b]);
        }
        return out;
    }
};

inline random_state xorshift_jump(random_state state, uint64_t steps) {
    bit_matrix step{};
    bit_matrix jump{};
    for (int b = 0; b < 32; ++b) {
        uint32_t s = 1u << b;
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        step.column[b] = s;
        jump.column[b] = 1u << b;
    }
    while (steps != 0) {
        if (steps & 1) {
            jump = step.after(jump);
        }
        step = step.after(step);
        steps >>= 1;
    }
    return jump.apply(state);
}

// True when every draw of generator `algo` advances the state by exactly
// one step, so that `steps` draws can be jumped: the uniform generators. The
// Gaussian one repeats its attempts a number of times known only by drawing.
inline bool jumpable(int algo) { return algo != RANDOM_ALGO_GAUSSIAN; }

// The state after `steps` draws of the jumpable generator `algo` (any index
// other than xorshift draws with the LCG, as random_sample does).
inline random_state random_jump(int algo, random_state state, uint64_t steps) {
    return algo == RANDOM_ALGO_XORSHIFT ? xorshift_jump(state, steps) : lcg_jump(state, steps);
}

// The state a table build starts from, in 32-bit arithmetic with wrap-around:
// (0x92D68CA2 - seed) ^ (width << 16) ^ height ^ (num_frames << 16) ^ num_frames.
inline random_state initial_random_state(int32_t seed, int32_t width, int32_t height,
                                         int32_t num_frames) {
    const uint32_t s = static_cast<uint32_t>(seed);
    const uint32_t w = static_cast<uint32_t>(width);
    const uint32_t h = static_cast<uint32_t>(height);
    const uint32_t n = static_cast<uint32_t>(num_frames);
    return (0x92D68CA2u - s) ^ (w << 16) ^ h ^ (n << 16) ^ n;
}

}  // namespace kalvo
