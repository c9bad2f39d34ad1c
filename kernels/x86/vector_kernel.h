// What the x86 families share: blocks of 8 samples of a row held as eight
// unsigned 16-bit lanes on the internal scale, every result that could
// leave 0..65535 bounded by saturating lane operations, on 128-bit
// registers; the 16-row error-diffusion wavefront on two of them; and the
// 128-bit family for the shared frame (kernels/vector_frame.h). They store
// exactly what the reference kernel stores for every sample inside the
// plane.
//
// SSE2 only, the x86-64 baseline: what differs between instruction sets
// comes from a set of operations (`Ops`), sse2_ops here and sse41_ops in
// kernels/x86/sse41_ops.h. The SSE2 and SSE4.1 families are this code on
// those operations (vector_kernel_sse2.cpp, vector_kernel_sse41.cpp); the
// AVX2 family (vector_kernel_avx2.cpp) adds pairs of blocks and a wavefront
// of 16 rows in one register, and runs this code on the SSE4.1 operations
// for what is left of a row after its pairs, so that the offset cache keeps
// one layout (blocks of 8) for every family.
//
// Included by the x86 instruction-set units, each compiled with its own
// flags. Everything here has internal linkage (unnamed namespace) and calls
// no inline template of the standard library, so no copy compiled for a
// wider instruction set can be merged with a baseline one; the slot's
// atomics are handled at the baseline (offset_cache.cpp).
#pragma once

#include <emmintrin.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "include/kalvo.h"
#include "kernels/kernel.h"
#include "kernels/ordered_dither.h"
#include "kernels/offset_cache.h"
#include "kernels/vector_frame.h"

// The per-block helpers are forced inline: the compiler's size heuristics
// would otherwise leave the gathers as calls inside the block loop.
#if defined(__GNUC__)
#define KALVO_VK_INLINE inline __attribute__((always_inline))
#else
#define KALVO_VK_INLINE inline
#endif

namespace kalvo {
namespace {
namespace vk {

// --- lane helpers -------------------------------------------------------------

KALVO_VK_INLINE __m128i set16(int value) { return _mm_set1_epi16(static_cast<short>(static_cast<uint16_t>(value))); }

KALVO_VK_INLINE __m128i load16x8(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

KALVO_VK_INLINE uint16_t load_word(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// |a - b| < threshold, unsigned, as a signed compare against the biased
// threshold vector (threshold - 0x8000).
KALVO_VK_INLINE __m128i below_threshold(__m128i a, __m128i b, __m128i biased_threshold, __m128i bias) {
    const __m128i d = _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
    return _mm_cmpgt_epi16(biased_threshold, _mm_sub_epi16(d, bias));
}

// --- the operations that differ between instruction sets ----------------------
//
// The 128-bit blocks below take them from `Ops`: sse2_ops here (SSE2 is part
// of every x86-64 processor), sse41_ops in kernels/x86/sse41_ops.h. A set of
// operations provides
//   mul32(a, b)           the low 32 bits of the 32-bit lane products;
//   select(mask, a, b)    mask ? a : b, mask lanes all ones or all zeros;
//   min_u16(v, m)         the unsigned 16-bit minimum;
//   lanes_down(high, low) lanes 1..7 of `low` in lanes 0..6, lane 0 of
//                         `high` in lane 7;
//   byte_inserts          whether bytes can be inserted straight into
//                         lanes, and then insert_bytes<negative>(s, lo, hi),
//                         the 8 bytes at s + k +/- offset k in the high
//                         byte of lane k.
struct sse2_ops {
    static KALVO_VK_INLINE __m128i mul32(__m128i a, __m128i b) {
        const __m128i even = _mm_mul_epu32(a, b);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                  _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    }
    static KALVO_VK_INLINE __m128i select(__m128i mask, __m128i a, __m128i b) {
        return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
    }
    // min(v, m) = v - (v -sat m).
    static KALVO_VK_INLINE __m128i min_u16(__m128i v, __m128i m) { return _mm_sub_epi16(v, _mm_subs_epu16(v, m)); }
    static KALVO_VK_INLINE __m128i lanes_down(__m128i high, __m128i low) {
        return _mm_or_si128(_mm_srli_si128(low, 2), _mm_slli_si128(high, 14));
    }
    static constexpr bool byte_inserts = false;
};

// --- per-call values ------------------------------------------------------------

struct call_values {
    __m128i biased_threshold;  // threshold - 0x8000 in every lane
    __m128i bias;              // 0x8000
    __m128i one;               // the decrement
    __m128i clamp_a;           // 65535 - pixel_max
    __m128i clamp_b;           // clamp_a + pixel_min
    __m128i clamp_min;         // pixel_min
    // The clamp's bounds at the output's scale: the clamp of 0 and of 65535
    // shifted as the output is, as bytes (8-bit output) and as words. A
    // shift is monotonic, so the shift of a clamped value is the clamp of
    // the shifted value to these: error diffusion clamps its results after
    // converting them, where one instruction takes more lanes.
    __m128i level_min_bytes;
    __m128i level_max_bytes;
    __m128i level_min_words;
    __m128i level_max_words;
    __m128i input_shift;       // 16 - input_depth (words)
    __m128i word_max;          // 2^input_depth - 1 (words)
    __m128i output_shift;      // 16 - output_depth (word output)
    __m128i pitch;             // src_pitch in every 32-bit lane
    __m128i width_shift;       // width_subsampling
    __m128i height_shift;      // height_subsampling
    bool clamp;                // unless pixel_min <= 0 and pixel_max >= 65535
    const uint16_t* dither;    // ordered_dither_scaled, rows of 16 entries
};

// A word bounded to the largest value of the input depth, then widened:
// a word with bits above the depth counts as that largest value (as in the
// reference kernel, whose clamp bounds it), where a plain lane shift would
// drop its high bits.
template <typename Ops>
KALVO_VK_INLINE __m128i widen_words(__m128i v, const call_values& cv) {
    return _mm_sll_epi16(Ops::min_u16(v, cv.word_max), cv.input_shift);
}

// The plane's positions and strides (kernels/vector_frame.h).
using plane_walk = vframe::plane_walk<call_values>;

// --- offsets --------------------------------------------------------------------

// The block's offsets from the 8 reference-table entries of columns x..x+7,
// read as two groups of four: ref1 (and ref2) sign-extended, shifted by the
// subsampling, vertical parts multiplied by the pitch (full 32-bit product),
// horizontal parts by the bytes per sample.
template <typename Ops, int sample_mode, bool words>
KALVO_VK_INLINE void compute_offsets(const ref_info* info, int32_t* out, const call_values& cv) {
    for (int g = 0; g < 2; ++g) {
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(info + 4 * g));
        const __m128i r1 = _mm_srai_epi32(_mm_slli_epi32(e, 24), 24);
        if constexpr (sample_mode == 1) {
            const __m128i v = Ops::mul32(_mm_sra_epi32(r1, cv.height_shift), cv.pitch);
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * g), v);
        } else {
            const __m128i r2 = _mm_srai_epi32(_mm_slli_epi32(e, 16), 24);
            const __m128i y1 = _mm_sra_epi32(r1, cv.height_shift);
            const __m128i y2 = _mm_sra_epi32(r2, cv.height_shift);
            __m128i x1 = _mm_sra_epi32(r1, cv.width_shift);
            __m128i x2 = _mm_sra_epi32(r2, cv.width_shift);
            if constexpr (words) {
                x1 = _mm_slli_epi32(x1, 1);
                x2 = _mm_slli_epi32(x2, 1);
            }
            const __m128i p = _mm_add_epi32(Ops::mul32(y2, cv.pitch), x1);
            const __m128i q = _mm_sub_epi32(x2, Ops::mul32(y1, cv.pitch));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * g), p);
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * g + 4), q);
        }
    }
}

// --- gathering --------------------------------------------------------------------

// Four lanes of a gather, loaded by scalar loads and assembled in a 64-bit
// register (16 bits a lane), which keeps the vector unit's shuffle ports
// free.
template <bool words, bool negative>
KALVO_VK_INLINE uint64_t gather_four(const uint8_t* s, const int32_t* off) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    const auto at = [s, off](int k) -> uint64_t {
        const std::ptrdiff_t o = off[k];
        const uint8_t* p = s + k * b + (negative ? -o : o);
        if constexpr (words) {
            return load_word(p);
        } else {
            return *p;
        }
    };
    uint64_t x = at(3);
    x = (x << 16) | at(2);
    x = (x << 16) | at(1);
    x = (x << 16) | at(0);
    return x;
}

// The reference samples of the 8 lanes at s + k * b +/- offset k, widened to
// the internal scale. Lane k's offset is lo[k] for k < 4 and hi[k - 4] above.
// Where the operations insert bytes from memory straight into the lanes
// they do; words, and bytes elsewhere, go through two 64-bit words.
template <typename Ops, bool words, bool negative>
KALVO_VK_INLINE __m128i gather(const uint8_t* s, const int32_t* lo, const int32_t* hi, const call_values& cv) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    if constexpr (!words && Ops::byte_inserts) {
        return Ops::template insert_bytes<negative>(s, lo, hi);
    }
    const uint64_t low = gather_four<words, negative>(s, lo);
    const uint64_t high = gather_four<words, negative>(s + 4 * b, hi);
    const __m128i v = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(low)),
                                         _mm_cvtsi64_si128(static_cast<long long>(high)));
    if constexpr (words) {
        return widen_words<Ops>(v, cv);
    } else {
        return _mm_slli_epi16(v, 8);
    }
}

// The same for the last block of a row when it reaches past the plane width:
// only the first `valid` lanes are loaded (their references lie inside the
// plane); the others are 0 and never stored.
template <typename Ops, bool words, bool negative>
KALVO_VK_INLINE __m128i gather_tail(const uint8_t* s, const int32_t* lo, const int32_t* hi, int32_t valid,
                           const call_values& cv) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    alignas(16) uint16_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t k = 0; k < valid; ++k) {
        const std::ptrdiff_t o = k < 4 ? lo[k] : hi[k - 4];
        const uint8_t* at = s + k * b + (negative ? -o : o);
        lanes[k] = words ? load_word(at) : static_cast<uint16_t>(*at);
    }
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    return words ? widen_words<Ops>(v, cv) : _mm_slli_epi16(v, 8);
}

template <typename Ops, bool words, bool negative, bool tail>
KALVO_VK_INLINE __m128i gather_lanes(const uint8_t* s, const int32_t* lo, const int32_t* hi, int32_t valid,
                            const call_values& cv) {
    if constexpr (tail) {
        return gather_tail<Ops, words, negative>(s, lo, hi, valid, cv);
    } else {
        (void)valid;
        return gather<Ops, words, negative>(s, lo, hi, cv);
    }
}

// The block's own 8 samples, widened: bytes into the high byte of each lane,
// words bounded to the depth and shifted left by the input shift.
template <typename Ops, bool words>
KALVO_VK_INLINE __m128i own_samples(const uint8_t* s, const call_values& cv) {
    if constexpr (words) {
        return widen_words<Ops>(load16x8(s), cv);
    } else {
        return _mm_unpacklo_epi8(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    }
}

// --- one block ----------------------------------------------------------------------

// Offsets, gathering, averages, the threshold test and the grain: the block's
// value c0 = sel + g bounded to 0..65535, before any dither term.
template <typename Ops, int sample_mode, bool blur_first, bool words, bool compute, bool tail>
KALVO_VK_INLINE __m128i blend_block(const plane_walk& w, const uint8_t* s, const ref_info* info, const int16_t* grain,
                           int32_t* off, int32_t valid) {
    const call_values& cv = w.cv;
    if constexpr (compute) {
        compute_offsets<Ops, sample_mode, words>(info, off, cv);
    }
    __m128i src;
    if constexpr (tail) {
        // The row's storage may end inside this block: copy what is there.
        alignas(16) uint8_t own[16] = {};
        std::memcpy(own, s, static_cast<std::size_t>(valid) * (words ? 2 : 1));
        src = own_samples<Ops, words>(own, cv);
    } else {
        src = own_samples<Ops, words>(s, cv);
    }
    __m128i avg;
    __m128i pass;
    if constexpr (sample_mode == 1) {
        const __m128i down = gather_lanes<Ops, words, false, tail>(s, off, off + 4, valid, cv);
        const __m128i up = gather_lanes<Ops, words, true, tail>(s, off, off + 4, valid, cv);
        avg = _mm_avg_epu16(down, up);
        if constexpr (blur_first) {
            pass = below_threshold(avg, src, cv.biased_threshold, cv.bias);
        } else {
            pass = _mm_and_si128(below_threshold(down, src, cv.biased_threshold, cv.bias),
                                 below_threshold(up, src, cv.biased_threshold, cv.bias));
        }
    } else {
        const __m128i p = gather_lanes<Ops, words, false, tail>(s, off, off + 8, valid, cv);
        const __m128i q = gather_lanes<Ops, words, false, tail>(s, off + 4, off + 12, valid, cv);
        const __m128i p2 = gather_lanes<Ops, words, true, tail>(s, off, off + 8, valid, cv);
        const __m128i q2 = gather_lanes<Ops, words, true, tail>(s, off + 4, off + 12, valid, cv);
        avg = _mm_avg_epu16(_mm_subs_epu16(_mm_avg_epu16(p, q), cv.one), _mm_avg_epu16(p2, q2));
        if constexpr (blur_first) {
            pass = below_threshold(avg, src, cv.biased_threshold, cv.bias);
        } else {
            pass = _mm_and_si128(_mm_and_si128(below_threshold(p, src, cv.biased_threshold, cv.bias),
                                               below_threshold(q, src, cv.biased_threshold, cv.bias)),
                                 _mm_and_si128(below_threshold(p2, src, cv.biased_threshold, cv.bias),
                                               below_threshold(q2, src, cv.biased_threshold, cv.bias)));
        }
    }
    const __m128i sel = Ops::select(pass, avg, src);
    // Grain with signed saturation around the bias: sel + g bounded to
    // 0..65535.
    const __m128i g = load16x8(grain);
    return _mm_xor_si128(_mm_adds_epi16(_mm_xor_si128(sel, cv.bias), g), cv.bias);
}

// The clamp to pixel_min..pixel_max by saturating add and subtract.
KALVO_VK_INLINE __m128i clamped(__m128i v, const call_values& cv) {
    if (cv.clamp) {
        v = _mm_add_epi16(_mm_subs_epu16(_mm_adds_epu16(v, cv.clamp_a), cv.clamp_b), cv.clamp_min);
    }
    return v;
}

// The clamp, the conversion and the store of one block; a tail block stores
// only its first `valid` samples.
template <bool word_output, bool tail>
KALVO_VK_INLINE void store_block(__m128i v, uint8_t* d, const call_values& cv, int32_t valid) {
    v = clamped(v, cv);
    if constexpr (word_output) {
        v = _mm_srl_epi16(v, cv.output_shift);
        if constexpr (tail) {
            alignas(16) uint8_t out[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(out), v);
            std::memcpy(d, out, static_cast<std::size_t>(valid) * 2);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        }
    } else {
        v = _mm_srli_epi16(v, 8);
        v = _mm_packus_epi16(v, v);
        if constexpr (tail) {
            alignas(16) uint8_t out[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(out), v);
            std::memcpy(d, out, static_cast<std::size_t>(valid));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
        }
    }
}


// --- walks ---------------------------------------------------------------------------

template <typename Ops, int sample_mode, bool blur_first, bool words, bool compute>
struct block_source {
    using ops = Ops;
    static constexpr std::ptrdiff_t src_step = words ? 2 : 1;
    static constexpr int32_t per_block = offsets_per_block(sample_mode);

    // Where block b of row r reads its samples, table entries, grain and
    // offsets.
    struct block_inputs {
        const uint8_t* s;
        const ref_info* info;
        const int16_t* grain;
        int32_t* off;
    };
    static KALVO_VK_INLINE block_inputs inputs(const plane_walk& w, int32_t r, int32_t b) {
        const int32_t x = b * 8;
        return {w.src + r * w.src_pitch + x * src_step, w.info + r * w.info_stride + x,
                w.grain + r * w.grain_stride + x, w.block_offsets(r, b, per_block)};
    }

    static KALVO_VK_INLINE __m128i value(const plane_walk& w, int32_t r, int32_t b) {
        const int32_t x = b * 8;
        const block_inputs in = inputs(w, r, b);
        if (x + 8 <= w.width) {
            return blend_block<ops, sample_mode, blur_first, words, compute, false>(w, in.s, in.info, in.grain,
                                                                                       in.off, 8);
        }
        return blend_block<ops, sample_mode, blur_first, words, compute, true>(w, in.s, in.info, in.grain, in.off,
                                                                                  w.width - x);
    }

};

template <bool word_output>
KALVO_VK_INLINE void store_row_block(const plane_walk& w, int32_t r, int32_t x, __m128i v) {
    uint8_t* d = w.dst + r * w.dst_pitch + x * (word_output ? 2 : 1);
    if (x + 8 <= w.width) {
        store_block<word_output, false>(v, d, w.cv, 8);
    } else {
        store_block<word_output, true>(v, d, w.cv, w.width - x);
    }
}

// --- error diffusion -------------------------------------------------------------------
//
// Floyd-Steinberg with one row per lane: a group of 16 rows runs as two
// vectors of 8 lanes, row i three columns behind row i - 1, so that in step
// j row i works on column j - 3i. Row i's cell at column c is finished once
// row i - 1 has passed column c + 1, which it did two steps earlier; so each
// step takes its cells from the "below" vector of two steps before, moved
// one lane (rows lie in reversed lane order: lane k of vector v holds row
// 8v + 7 - k, and the row above a lane is the next lane up). Per step each
// lane goes through
//   t = min(c0 + cell + carry, 65535) (unsigned saturating adds),
//   e = t & mask, carry = (7e) >> 4,
//   below = pending + ((3e) >> 4), pending = next + ((5e) >> 4),
//   next = e >> 4,
// which is the row-by-row pass's arithmetic in its order of columns; only
// the moment a cell is added differs, and the sums are the same since every
// term is non-negative and the bound 65535 is applied once to the whole sum.
// Every cell stays below 2^(16 - output_depth), so the 16-bit lanes never
// wrap. The first row of a group has the finished cells of the row above it
// added to its values before the group starts (it receives no cell during
// the group), and the last row, lane 0 of the last vector, leaves the
// finished cells of the row below in the cells row.
//
// A lane outside its row (column below 0, or at or past the width) has its
// error forced to 0, so its state stays as it is: zero before the row, and
// the lane just past the last column hands on the row's last finished cell.
// Only the tiles at both ends of a group need that mask.
//
// The values of a group are computed row by row into the storage first
// (one memory stream at a time, as the direct walk), each row padded so
// that the skewed windows of 8 columns are plain unaligned loads; the steps
// of a tile of 8 columns are the transposes of those windows. The results
// of a tile whose rows all lie inside the plane are clamped, converted and
// stored at once (for byte output converted and packed first, 16 rows a
// vector, so that the way back to rows is one transpose of bytes); those of
// the tiles at both ends go back into the windows and are stored after the
// group.

constexpr int32_t diffusion_skew = 3;  // columns between a row and the row below
constexpr int32_t diffusion_rows = 16;
// Words of a values row past its width rounded to 8: the columns a skewed
// row reaches before 0 and past the width.
constexpr int32_t diffusion_row_padding = 112;
constexpr int diffusion_vectors = diffusion_rows / 8;
constexpr int32_t diffusion_lead = diffusion_skew * (diffusion_rows - 1);  // how far the first row runs ahead of the last
constexpr int32_t diffusion_left_pad = (diffusion_lead + 8) / 8 * 8;  // words of a values row before column 0
static_assert(diffusion_rows % 8 == 0, "whole vectors of 8 rows");
static_assert(diffusion_left_pad >= diffusion_lead && diffusion_left_pad % 8 == 0, "left padding");
static_assert(diffusion_row_padding - diffusion_left_pad >= diffusion_lead + 8 + 8, "right padding");

// The lane unpacks of registers of `bytes` bytes, as a class template: a
// family with wider registers specialises it for them (the unpacks of each
// 128-bit half), and one 8 x 8 transpose serves both.
template <std::size_t bytes>
struct unpacks;

template <>
struct unpacks<sizeof(__m128i)> {
    static KALVO_VK_INLINE __m128i lo16(__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); }
    static KALVO_VK_INLINE __m128i hi16(__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); }
    static KALVO_VK_INLINE __m128i lo32(__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); }
    static KALVO_VK_INLINE __m128i hi32(__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); }
    static KALVO_VK_INLINE __m128i lo64(__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); }
    static KALVO_VK_INLINE __m128i hi64(__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); }
};

// 8 x 8 transpose of 16-bit lanes (of each 128-bit half).
template <typename V>
KALVO_VK_INLINE void transpose8(V* v) {
    using u = unpacks<sizeof(V)>;
    const V a0 = u::lo16(v[0], v[1]);
    const V a1 = u::hi16(v[0], v[1]);
    const V a2 = u::lo16(v[2], v[3]);
    const V a3 = u::hi16(v[2], v[3]);
    const V a4 = u::lo16(v[4], v[5]);
    const V a5 = u::hi16(v[4], v[5]);
    const V a6 = u::lo16(v[6], v[7]);
    const V a7 = u::hi16(v[6], v[7]);
    const V b0 = u::lo32(a0, a2);
    const V b1 = u::hi32(a0, a2);
    const V b2 = u::lo32(a1, a3);
    const V b3 = u::hi32(a1, a3);
    const V b4 = u::lo32(a4, a6);
    const V b5 = u::hi32(a4, a6);
    const V b6 = u::lo32(a5, a7);
    const V b7 = u::hi32(a5, a7);
    v[0] = u::lo64(b0, b4);
    v[1] = u::hi64(b0, b4);
    v[2] = u::lo64(b1, b5);
    v[3] = u::hi64(b1, b5);
    v[4] = u::lo64(b2, b6);
    v[5] = u::hi64(b2, b6);
    v[6] = u::lo64(b3, b7);
    v[7] = u::hi64(b3, b7);
}

// The 8-bit levels of two vectors of 8 results, packed (low bytes from
// `low`), as store_block makes them: the levels are clamped after the pack,
// 16 a instruction.
KALVO_VK_INLINE __m128i packed_byte_levels(__m128i low, __m128i high, const call_values& cv) {
    const __m128i p = _mm_packus_epi16(_mm_srli_epi16(low, 8), _mm_srli_epi16(high, 8));
    if (cv.clamp) {
        return _mm_max_epu8(_mm_min_epu8(p, cv.level_max_bytes), cv.level_min_bytes);
    }
    return p;
}

// Byte m of p[k] to byte k of the m-th group of 8 bytes: q[i] holds group
// 2i in its low half and group 2i + 1 in its high half.
KALVO_VK_INLINE void transpose_steps8(const __m128i* p, __m128i* q) {
    const __m128i a0 = _mm_unpacklo_epi8(p[0], p[1]);
    const __m128i a1 = _mm_unpackhi_epi8(p[0], p[1]);
    const __m128i a2 = _mm_unpacklo_epi8(p[2], p[3]);
    const __m128i a3 = _mm_unpackhi_epi8(p[2], p[3]);
    const __m128i a4 = _mm_unpacklo_epi8(p[4], p[5]);
    const __m128i a5 = _mm_unpackhi_epi8(p[4], p[5]);
    const __m128i a6 = _mm_unpacklo_epi8(p[6], p[7]);
    const __m128i a7 = _mm_unpackhi_epi8(p[6], p[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a2);  // bytes 0..3 of p[0..3]
    const __m128i b1 = _mm_unpackhi_epi16(a0, a2);  // bytes 4..7
    const __m128i b2 = _mm_unpacklo_epi16(a1, a3);  // bytes 8..11
    const __m128i b3 = _mm_unpackhi_epi16(a1, a3);  // bytes 12..15
    const __m128i b4 = _mm_unpacklo_epi16(a4, a6);  // the same bytes of p[4..7]
    const __m128i b5 = _mm_unpackhi_epi16(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi16(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi16(a5, a7);
    q[0] = _mm_unpacklo_epi32(b0, b4);
    q[1] = _mm_unpackhi_epi32(b0, b4);
    q[2] = _mm_unpacklo_epi32(b1, b5);
    q[3] = _mm_unpackhi_epi32(b1, b5);
    q[4] = _mm_unpacklo_epi32(b2, b6);
    q[5] = _mm_unpackhi_epi32(b2, b6);
    q[6] = _mm_unpacklo_epi32(b3, b7);
    q[7] = _mm_unpackhi_epi32(b3, b7);
}

// Where the rows of a group store the results of the tiles whose lanes all
// lie inside their rows: row i's 8 samples of the tile at step j0 start at
// column j0 - 3i of its row, at(i, j0). A group's rows past the plane's
// height (in its last group) store into their own rows of values instead,
// which nothing reads again but their own later tiles: a row takes cells
// from the row above it only, so what those rows hold never reaches a row
// of the plane. The stores of a tile need no test of the row.
struct group_rows {
    uint8_t* out[diffusion_rows];  // column 0 of each row

    // The skew is taken off the column, not the row's pointer: a pointer
    // before a row's start could lie before the plane's storage.
    template <bool word_output>
    KALVO_VK_INLINE uint8_t* at(int32_t i, int32_t j0) const {
        return out[i] + static_cast<std::ptrdiff_t>(j0 - diffusion_skew * i) * (word_output ? 2 : 1);
    }

    void set(const plane_walk& w, int32_t r0, int32_t rows, uint16_t* values, std::ptrdiff_t row_words) {
        for (int32_t i = 0; i < diffusion_rows; ++i) {
            out[i] = i < rows ? w.dst + static_cast<std::ptrdiff_t>(r0 + i) * w.dst_pitch
                              : reinterpret_cast<uint8_t*>(values + i * row_words + diffusion_left_pad);
        }
    }
};

// The 8-bit levels of a tile's 8 steps of 16 rows to the rows: p[k] holds
// step k of rows 7..0 in its low bytes and of rows 15..8 in its high bytes.
KALVO_VK_INLINE void store_tile_bytes(const group_rows& g, int32_t j0, const __m128i* p) {
    __m128i q[8];
    transpose_steps8(p, q);
    for (int m = 0; m < 16; ++m) {
        uint8_t* d = g.at<false>(m < 8 ? 7 - m : 23 - m, j0);
        if (m & 1) {
            _mm_storeh_pi(reinterpret_cast<__m64*>(d), _mm_castsi128_ps(q[m >> 1]));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), q[m >> 1]);
        }
    }
}

// The state of 8 lanes between steps.
struct diffusion_lanes {
    __m128i carry = _mm_setzero_si128();
    __m128i pending = _mm_setzero_si128();
    __m128i next = _mm_setzero_si128();
    __m128i below1 = _mm_setzero_si128();  // the finished cells of the last step
    __m128i below2 = _mm_setzero_si128();  // and of the step before

    // One step: `v` the values, `cell` the lanes' cells, `e_mask` the error
    // mask in the lanes inside their rows. Returns t; the new finished cells
    // (a lane's: the cell of the row below, one column left of the lane's)
    // become below1.
    KALVO_VK_INLINE __m128i step(__m128i v, __m128i cell, __m128i e_mask) {
        const __m128i t = _mm_adds_epu16(_mm_adds_epu16(v, cell), carry);
        const __m128i e = _mm_and_si128(t, e_mask);
        // (k e) >> 4 as the high half of e * (k << 12), exact for e < 2^16.
        carry = _mm_mulhi_epu16(e, _mm_set1_epi16(7 << 12));
        const __m128i below = _mm_add_epi16(pending, _mm_mulhi_epu16(e, _mm_set1_epi16(3 << 12)));
        pending = _mm_add_epi16(next, _mm_mulhi_epu16(e, _mm_set1_epi16(5 << 12)));
        next = _mm_srli_epi16(e, 4);
        below2 = below1;
        below1 = below;
        return t;
    }
};

// The columns of the tiles at both ends of a group, from the values.
template <bool word_output>
void store_group_ends(const plane_walk& w, int32_t r0, int32_t rows, const uint16_t* values,
                      std::ptrdiff_t row_words, int32_t first_inner, int32_t last_inner) {
    const int32_t width = w.width;
    for (int32_t i = 0; i < rows; ++i) {
        const uint16_t* row = values + i * row_words + diffusion_left_pad;
        const auto store_columns = [&](int32_t from, int32_t to) {
            uint8_t* d = w.dst + (r0 + i) * w.dst_pitch;
            for (int32_t x = from; x < to; x += 8) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
                uint8_t* at = d + x * (word_output ? 2 : 1);
                if (x + 8 <= to) {
                    store_block<word_output, false>(v, at, w.cv, 8);
                } else {
                    store_block<word_output, true>(v, at, w.cv, to - x);
                }
            }
        };
        if (first_inner <= last_inner) {
            store_columns(0, 8 * first_inner - diffusion_skew * i);
            store_columns(8 * (last_inner + 1) - diffusion_skew * i, width);
        } else {
            store_columns(0, width);
        }
    }
}

// Rows r0 .. r0 + 15 (those below the height) of the plane. `values` has
// room for 16 rows of `row_words`; `cells` holds the finished cells of row
// r0 (zero for row 0) and receives those of row r0 + 16.
template <typename Blocks, bool word_output>
void walk_diffusion_group(const plane_walk walk, int32_t r0, uint16_t* values, std::ptrdiff_t row_words,
                          uint16_t* cells, uint32_t mask) {
    const plane_walk& w = walk;
    using ops = typename Blocks::ops;
    const int32_t rows = w.height - r0 < diffusion_rows ? w.height - r0 : diffusion_rows;
    const int32_t width = w.width;

    vframe::fill_group_values<Blocks>(w, r0, rows, 0, w.blocks, values + diffusion_left_pad, row_words, cells);

    const __m128i mask_vector = set16(static_cast<int>(mask));
    // Lane i of vector v holds row 8v + 7 - i: the row above a lane is the
    // next lane up (lane 7 of vector v takes it from lane 0 of vector v - 1),
    // and the group's last row, whose finished cells go to the cells row, is
    // lane 0 of the last vector.
    constexpr int V = diffusion_vectors;
    __m128i index[V];
    for (int v = 0; v < V; ++v) {
        index[v] = _mm_setr_epi16(static_cast<short>(8 * v + 7), static_cast<short>(8 * v + 6),
                                  static_cast<short>(8 * v + 5), static_cast<short>(8 * v + 4),
                                  static_cast<short>(8 * v + 3), static_cast<short>(8 * v + 2),
                                  static_cast<short>(8 * v + 1), static_cast<short>(8 * v));
    }
    const auto window = [&](int32_t row, int32_t j0) {
        return values + row * row_words + diffusion_left_pad + j0 - diffusion_skew * row;
    };
    diffusion_lanes lanes[V];
    group_rows out;
    out.set(w, r0, rows, values, row_words);
    const int32_t tiles = (width + diffusion_lead) / 8 + 1;
    // The tiles whose lanes all lie inside their rows.
    const int32_t first_inner = (diffusion_lead + 7) / 8;
    const int32_t last_inner = (width - 8) / 8;
    for (int32_t b = 0; b < tiles; ++b) {
        const int32_t j0 = 8 * b;
        __m128i tile[V][8];
        for (int v = 0; v < V; ++v) {
            for (int k = 0; k < 8; ++k) {
                tile[v][k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window(8 * v + 7 - k, j0)));
            }
            transpose8(tile[v]);
        }
        // Step j stores the finished cells of lane 0 of the last vector (the
        // cell of the row below the group at column j - lead - 1) with the
        // other lanes' beside it; those land on cells that later steps store
        // again, or past the width.
        uint16_t* below_cells = cells + j0 - diffusion_lead - 1;
        if (b >= first_inner && b <= last_inner) {
            // Every lane inside its row.
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
            for (int k = 0; k < 8; ++k) {
                __m128i cell[V];
                cell[0] = _mm_srli_si128(lanes[0].below2, 2);
                for (int v = 1; v < V; ++v) {
                    cell[v] = ops::lanes_down(lanes[v - 1].below2, lanes[v].below2);
                }
                for (int v = 0; v < V; ++v) {
                    tile[v][k] = lanes[v].step(tile[v][k], cell[v], mask_vector);
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(below_cells + k), lanes[V - 1].below1);
            }
        } else {
            for (int k = 0; k < 8; ++k) {
                const int32_t j = j0 + k;
                const vframe::row_span inside_rows = vframe::rows_inside(j, width, diffusion_skew, diffusion_rows);
                const __m128i above_first = set16(inside_rows.first - 1);
                const __m128i past_last = set16(inside_rows.last + 1);
                __m128i cell[V];
                cell[0] = _mm_srli_si128(lanes[0].below2, 2);
                for (int v = 1; v < V; ++v) {
                    cell[v] = ops::lanes_down(lanes[v - 1].below2, lanes[v].below2);
                }
                for (int v = 0; v < V; ++v) {
                    const __m128i inside =
                        _mm_and_si128(_mm_cmpgt_epi16(index[v], above_first), _mm_cmpgt_epi16(past_last, index[v]));
                    tile[v][k] = lanes[v].step(tile[v][k], cell[v], _mm_and_si128(mask_vector, inside));
                }
                _mm_storeu_si128(reinterpret_cast<__m128i*>(below_cells + k), lanes[V - 1].below1);
            }
        }
        if constexpr (!word_output && V == 2) {
            if (b >= first_inner && b <= last_inner) {
                // Byte output: the steps are converted and packed first
                // (lanes 0..7 rows 7..0, lanes 8..15 rows 15..8), so that the
                // way back to rows is one transpose of bytes.
                __m128i p[8];
                for (int k = 0; k < 8; ++k) {
                    p[k] = packed_byte_levels(tile[0][k], tile[1][k], w.cv);
                }
                store_tile_bytes(out, j0, p);
                continue;
            }
        }
        for (int v = 0; v < V; ++v) {
            transpose8(tile[v]);
        }
        if (b >= first_inner && b <= last_inner) {
            // Every row's 8 columns lie inside the plane: stored at once.
            for (int v = 0; v < V; ++v) {
                for (int k = 0; k < 8; ++k) {
                    store_block<word_output, false>(tile[v][k], out.at<word_output>(8 * v + 7 - k, j0), w.cv, 8);
                }
            }
        } else {
            for (int v = 0; v < V; ++v) {
                for (int k = 0; k < 8; ++k) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(window(8 * v + 7 - k, j0)), tile[v][k]);
                }
            }
        }
    }

    store_group_ends<word_output>(w, r0, rows, values, row_words, first_inner, last_inner);
}


}  // namespace vk

// A 128-bit x86 family on the operations `Ops`, for the shared frame; a
// wider family derives from it and adds its pairs of blocks and its
// diffusion walk.
template <typename Ops>
struct x86_family {    using call_values = vk::call_values;

    static void set_call_values(call_values& cv, const process_plane_params& p, bool words) {
        cv.biased_threshold = vk::set16(p.threshold ^ 0x8000);
        cv.bias = vk::set16(0x8000);
        cv.one = vk::set16(1);
        cv.clamp = !(p.pixel_min <= 0 && p.pixel_max >= 65535);
        const int32_t clamp_a = 65535 - p.pixel_max;
        cv.clamp_a = vk::set16(clamp_a);
        cv.clamp_b = vk::set16(clamp_a + p.pixel_min);
        cv.clamp_min = vk::set16(p.pixel_min);
        const __m128i lowest = vk::clamped(_mm_setzero_si128(), cv);
        const __m128i highest = vk::clamped(_mm_set1_epi16(-1), cv);
        cv.level_min_bytes = _mm_packus_epi16(_mm_srli_epi16(lowest, 8), _mm_srli_epi16(lowest, 8));
        cv.level_max_bytes = _mm_packus_epi16(_mm_srli_epi16(highest, 8), _mm_srli_epi16(highest, 8));
        cv.input_shift = _mm_cvtsi32_si128(words ? INTERNAL_BIT_DEPTH - p.input_depth : 8);
        cv.word_max = vk::set16(words ? static_cast<int>((1u << p.input_depth) - 1u) : 0xFF);
        cv.output_shift = _mm_cvtsi32_si128(INTERNAL_BIT_DEPTH - p.output_depth);
        cv.level_min_words = _mm_srl_epi16(lowest, cv.output_shift);
        cv.level_max_words = _mm_srl_epi16(highest, cv.output_shift);
        cv.pitch = _mm_set1_epi32(p.src_pitch);
        cv.width_shift = _mm_cvtsi32_si128(p.width_subsampling);
        cv.height_shift = _mm_cvtsi32_si128(p.height_subsampling);
    }

    // The error rows: the values of 16 rows of diffusion_row_words, then
    // the cells row, which keeps the left padding of a values row (the
    // steps at both ends of a group store cells before column 0 and past
    // the width). All of them are cleared.
    static constexpr int32_t diffusion_rows = vk::diffusion_rows;
    struct diffusion_layout {
        uint16_t* values;
        std::ptrdiff_t row_words;
        uint16_t* cells;
    };
    static diffusion_layout diffusion_layout_of(void* storage, int32_t width) {
        const std::ptrdiff_t row_words = static_cast<std::ptrdiff_t>(diffusion_row_words(width));
        uint16_t* values = static_cast<uint16_t*>(storage);
        return {values, row_words, values + diffusion_rows * row_words + vk::diffusion_left_pad};
    }
    static std::size_t diffusion_row_words(int32_t width) {
        const std::size_t w = static_cast<std::size_t>(width > 0 ? width : 0);
        return ((w + 7) & ~std::size_t{7}) + vk::diffusion_row_padding;
    }
    static std::size_t diffusion_storage_bytes(int32_t width) {
        return (static_cast<std::size_t>(diffusion_rows) + 1) * diffusion_row_words(width) * sizeof(uint16_t);
    }

    // The block operations of the frame's walks (kernels/vector_frame.h).
    template <int sample_mode, bool blur_first, bool words, bool compute>
    struct blocks : vk::block_source<Ops, sample_mode, blur_first, words, compute> {
        using source = vk::block_source<Ops, sample_mode, blur_first, words, compute>;
        using vector = __m128i;

        // A group's values: rows of a multiple of 8 words from a 16-byte
        // boundary (diffusion_layout_of).
        static KALVO_VK_INLINE __m128i with_cells(__m128i v, const uint16_t* cells) {
            return _mm_adds_epu16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(cells)));
        }
        static KALVO_VK_INLINE void store_values(uint16_t* at, __m128i v) {
            _mm_store_si128(reinterpret_cast<__m128i*>(at), v);
        }

        static KALVO_VK_INLINE __m128i dithered(__m128i v, const uint16_t* dither) {
            return _mm_adds_epu16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(dither)));
        }
        template <bool word_output>
        static KALVO_VK_INLINE void store(const vk::plane_walk& w, int32_t r, int32_t b, __m128i v) {
            vk::store_row_block<word_output>(w, r, b * 8, v);
        }

        static constexpr bool pairs = false;

        template <bool word_output>
        static KALVO_VK_INLINE void diffusion_group(const vk::plane_walk& w, int32_t r0, const diffusion_layout& storage,
                                                    uint32_t mask) {
            vk::walk_diffusion_group<blocks, word_output>(w, r0, storage.values, storage.row_words, storage.cells,
                                                          mask);
        }
    };
};

}  // namespace
}  // namespace kalvo


