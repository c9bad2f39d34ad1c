// The NEON kernels: blocks of 8 samples of a row held as eight unsigned
// 16-bit lanes on the internal scale, every result that could leave
// 0..65535 bounded by saturating lane operations. They store exactly what the
// reference kernel stores for every sample inside the plane.
//
// NEON is part of the aarch64 baseline, so this translation unit needs no
// flags of its own; the slot's atomics are handled in offset_cache.cpp all
// the same, so the kernels share one look-up with every other family.
//
// Fetching the references: aarch64 has no gather either. Each reference
// sample is one scalar load at the block's own address plus or minus the
// lane's byte offset (the offsets come from the plane's cache, one
// contiguous read of 32 or 64 bytes a block), inserted straight into its
// lane: bytes into the high byte of a 16-bit lane (LD1 {v.b}[2k+1], which is
// the widening byte << 8 for free), words into the lane (LD1 {v.h}[k]). The
// + and - references of a lane share one offset load.
//
// What NEON gives that SSE lacks, and the kernels use: an unsigned absolute
// difference and an unsigned compare (the threshold test is two
// instructions), unsigned minimum and maximum (the clamp), an unsigned add
// of a signed value with saturation (the grain in one instruction), and a
// narrowing shift (the 8-bit store).
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "include/kalvo.h"
#include "kernels/averages.h"
#include "kernels/ordered_dither.h"
#include "kernels/kernel.h"
#include "kernels/offset_cache.h"
#include "kernels/vector_frame.h"

// The per-block helpers are forced inline: the compiler's size heuristics
// would otherwise leave the gathers as calls inside the block loop.
#if defined(__GNUC__)
#define KALVO_NK_INLINE inline __attribute__((always_inline))
#else
#define KALVO_NK_INLINE inline
#endif

namespace kalvo {
namespace {
namespace nk {

// --- lane helpers -------------------------------------------------------------

KALVO_NK_INLINE uint16x8_t set16(int32_t value) { return vdupq_n_u16(static_cast<uint16_t>(value)); }

KALVO_NK_INLINE int16x8_t shift16(int32_t value) { return vdupq_n_s16(static_cast<int16_t>(value)); }

// Unaligned 8-lane load and store through byte pointers (byte accesses may
// alias anything).
KALVO_NK_INLINE uint16x8_t load16x8(const void* p) {
    return vreinterpretq_u16_u8(vld1q_u8(static_cast<const uint8_t*>(p)));
}
KALVO_NK_INLINE void store16x8(void* p, uint16x8_t v) { vst1q_u8(static_cast<uint8_t*>(p), vreinterpretq_u8_u16(v)); }

KALVO_NK_INLINE uint16_t load_word(const uint8_t* p) {
    uint16_t w;
    std::memcpy(&w, p, sizeof(w));
    return w;
}

// |a - b| < threshold, unsigned.
KALVO_NK_INLINE uint16x8_t below_threshold(uint16x8_t a, uint16x8_t b, uint16x8_t threshold) {
    return vcltq_u16(vabdq_u16(a, b), threshold);
}

// --- per-call values ------------------------------------------------------------

struct call_values {
    uint16x8_t threshold;     // threshold in every lane
    uint16x8_t one;           // the decrement
    uint16x8_t pixel_min;     // clamp bounds
    uint16x8_t pixel_max;
    int16x8_t input_shift;    // 16 - input_depth (words), as a left shift
    int16x8_t output_shift;   // -(16 - output_depth) (word output), a right shift
    int32x4_t pitch;          // src_pitch in every 32-bit lane
    int32x4_t width_shift;    // -width_subsampling, an arithmetic right shift
    int32x4_t height_shift;   // -height_subsampling
    uint16x8_t word_max;      // (1 << input_depth) - 1 (words)
    const uint16_t* dither;   // ordered_dither_scaled, rows of 16 entries
};

// The plane's positions and strides (kernels/vector_frame.h).
using plane_walk = vframe::plane_walk<call_values>;

// --- offsets --------------------------------------------------------------------

// The block's offsets from the 8 reference-table entries of columns x..x+7,
// read as two groups of four: ref1 (and ref2) sign-extended, shifted by the
// subsampling, vertical parts multiplied by the pitch (full 32-bit product),
// horizontal parts by the bytes per sample.
template <int sample_mode, bool words>
KALVO_NK_INLINE void compute_offsets(const ref_info* info, int32_t* out, const call_values& cv) {
    for (int g = 0; g < 2; ++g) {
        const int32x4_t e = vreinterpretq_s32_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(info + 4 * g)));
        const int32x4_t r1 = vshrq_n_s32(vshlq_n_s32(e, 24), 24);
        if constexpr (sample_mode == 1) {
            vst1q_s32(out + 4 * g, vmulq_s32(vshlq_s32(r1, cv.height_shift), cv.pitch));
        } else {
            const int32x4_t r2 = vshrq_n_s32(vshlq_n_s32(e, 16), 24);
            const int32x4_t y1 = vshlq_s32(r1, cv.height_shift);
            const int32x4_t y2 = vshlq_s32(r2, cv.height_shift);
            int32x4_t x1 = vshlq_s32(r1, cv.width_shift);
            int32x4_t x2 = vshlq_s32(r2, cv.width_shift);
            if constexpr (words) {
                x1 = vshlq_n_s32(x1, 1);
                x2 = vshlq_n_s32(x2, 1);
            }
            vst1q_s32(out + 8 * g, vmlaq_s32(x1, y2, cv.pitch));      // P: x1 right, y2 down
            vst1q_s32(out + 8 * g + 4, vmlsq_s32(x2, y1, cv.pitch));  // Q: x2 right, y1 up
        }
    }
}

// --- gathering --------------------------------------------------------------------

// Lane k of a gather: the sample at s + k * b +/- offset, loaded straight
// into its lane. Bytes go into the high byte of the lane (byte << 8); words
// are left as they are (raw), to be checked and widened by the caller.
template <bool words, bool negative, int k>
KALVO_NK_INLINE uint16x8_t gather_lane(const uint8_t* s, std::ptrdiff_t o, uint16x8_t v) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    const uint8_t* p = s + k * b + (negative ? -o : o);
    if constexpr (words) {
        return vsetq_lane_u16(load_word(p), v, k);
    } else {
        return vreinterpretq_u16_u8(vld1q_lane_u8(p, vreinterpretq_u8_u16(v), 2 * k + 1));
    }
}

// The 8 lanes at s + k * b +/- offset k, with lane k's offset lo[k] for
// k < 4 and hi[k - 4] above.
template <bool words, bool negative>
KALVO_NK_INLINE uint16x8_t gather(const uint8_t* s, const int32_t* lo, const int32_t* hi) {
    uint16x8_t v = vdupq_n_u16(0);
    v = gather_lane<words, negative, 0>(s, lo[0], v);
    v = gather_lane<words, negative, 1>(s, lo[1], v);
    v = gather_lane<words, negative, 2>(s, lo[2], v);
    v = gather_lane<words, negative, 3>(s, lo[3], v);
    v = gather_lane<words, negative, 4>(s, hi[0], v);
    v = gather_lane<words, negative, 5>(s, hi[1], v);
    v = gather_lane<words, negative, 6>(s, hi[2], v);
    v = gather_lane<words, negative, 7>(s, hi[3], v);
    return v;
}

// The same for the last block of a row when it reaches past the plane width:
// only the first `valid` lanes are loaded (their references lie inside the
// plane); the others are 0 and never stored.
template <bool words, bool negative>
KALVO_NK_INLINE uint16x8_t gather_tail(const uint8_t* s, const int32_t* lo, const int32_t* hi, int32_t valid) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    alignas(16) uint16_t lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t k = 0; k < valid; ++k) {
        const std::ptrdiff_t o = k < 4 ? lo[k] : hi[k - 4];
        const uint8_t* at = s + k * b + (negative ? -o : o);
        lanes[k] = words ? load_word(at) : static_cast<uint16_t>(*at << 8);
    }
    return vld1q_u16(lanes);
}

template <bool words, bool negative, bool tail>
KALVO_NK_INLINE uint16x8_t gather_lanes(const uint8_t* s, const int32_t* lo, const int32_t* hi, int32_t valid) {
    if constexpr (tail) {
        return gather_tail<words, negative>(s, lo, hi, valid);
    } else {
        (void)valid;
        return gather<words, negative>(s, lo, hi);
    }
}

// --- one block ----------------------------------------------------------------------

// The block's own 8 samples: bytes in the high byte of each lane (already
// widened), words raw.
template <bool words, bool tail>
KALVO_NK_INLINE uint16x8_t own_samples(const uint8_t* s, int32_t valid) {
    if constexpr (tail) {
        // The row's storage may end inside this block: copy what is there.
        alignas(16) uint8_t own[16] = {};
        std::memcpy(own, s, static_cast<std::size_t>(valid) * (words ? 2 : 1));
        return own_samples<words, false>(own, 8);
    } else {
        (void)valid;
        if constexpr (words) {
            return load16x8(s);
        } else {
            return vshll_n_u8(vld1_u8(s), 8);
        }
    }
}

// Offsets, gathering, averages, the threshold test and the grain: the block's
// value c0 = sel + g bounded to 0..65535, before any dither term.
template <int sample_mode, bool blur_first, bool words, bool compute, bool tail>
KALVO_NK_INLINE uint16x8_t blend_block(const plane_walk& w, const uint8_t* s, const ref_info* info,
                                       const int16_t* grain, int32_t* off, int32_t valid) {
    const call_values& cv = w.cv;
    if constexpr (compute) {
        compute_offsets<sample_mode, words>(info, off, cv);
    }
    constexpr int n = sample_mode == 1 ? 2 : 4;
    uint16x8_t src = own_samples<words, tail>(s, valid);
    uint16x8_t refs[n];
    if constexpr (sample_mode == 1) {
        refs[0] = gather_lanes<words, false, tail>(s, off, off + 4, valid);
        refs[1] = gather_lanes<words, true, tail>(s, off, off + 4, valid);
    } else {
        refs[0] = gather_lanes<words, false, tail>(s, off, off + 8, valid);
        refs[1] = gather_lanes<words, false, tail>(s, off + 4, off + 12, valid);
        refs[2] = gather_lanes<words, true, tail>(s, off, off + 8, valid);
        refs[3] = gather_lanes<words, true, tail>(s, off + 4, off + 12, valid);
    }
    if constexpr (words) {
        // A word with bits above input_depth counts as the largest value of
        // that depth: bounded before the widening shift.
        src = vshlq_u16(vminq_u16(src, cv.word_max), cv.input_shift);
        for (int i = 0; i < n; ++i) {
            refs[i] = vshlq_u16(vminq_u16(refs[i], cv.word_max), cv.input_shift);
        }
    }
    uint16x8_t avg;
    uint16x8_t pass;
    if constexpr (sample_mode == 1) {
        avg = vrhaddq_u16(refs[0], refs[1]);
        if constexpr (blur_first) {
            pass = below_threshold(avg, src, cv.threshold);
        } else {
            pass = vandq_u16(below_threshold(refs[0], src, cv.threshold), below_threshold(refs[1], src, cv.threshold));
        }
    } else {
        // The pair (p, q) is decremented, stopping at zero, before the final
        // average.
        avg = vrhaddq_u16(vqsubq_u16(vrhaddq_u16(refs[0], refs[1]), cv.one), vrhaddq_u16(refs[2], refs[3]));
        if constexpr (blur_first) {
            pass = below_threshold(avg, src, cv.threshold);
        } else {
            pass = vandq_u16(vandq_u16(below_threshold(refs[0], src, cv.threshold),
                                       below_threshold(refs[1], src, cv.threshold)),
                             vandq_u16(below_threshold(refs[2], src, cv.threshold),
                                       below_threshold(refs[3], src, cv.threshold)));
        }
    }
    const uint16x8_t sel = vbslq_u16(pass, avg, src);
    // sel + g bounded to 0..65535: the unsigned add of a signed value with
    // saturation. Grain rows are 16-byte aligned, of a multiple of 16
    // entries.
    return vsqaddq_u16(sel, vld1q_s16(grain));
}

// The clamp, the conversion and the store of one block; a tail block stores
// only its first `valid` samples.
template <bool word_output, bool tail>
KALVO_NK_INLINE void store_block(uint16x8_t v, uint8_t* d, const call_values& cv, int32_t valid) {
    v = vminq_u16(vmaxq_u16(v, cv.pixel_min), cv.pixel_max);
    if constexpr (word_output) {
        v = vshlq_u16(v, cv.output_shift);
        if constexpr (tail) {
            alignas(16) uint8_t out[16];
            store16x8(out, v);
            std::memcpy(d, out, static_cast<std::size_t>(valid) * 2);
        } else {
            store16x8(d, v);
        }
    } else {
        const uint8x8_t bytes = vshrn_n_u16(v, 8);
        if constexpr (tail) {
            alignas(8) uint8_t out[8];
            vst1_u8(out, bytes);
            std::memcpy(d, out, static_cast<std::size_t>(valid));
        } else {
            vst1_u8(d, bytes);
        }
    }
}

// --- walks ---------------------------------------------------------------------------

template <int sample_mode, bool blur_first, bool words, bool compute>
struct block_source {
    static constexpr std::ptrdiff_t src_step = words ? 2 : 1;
    static constexpr int32_t per_block = offsets_per_block(sample_mode);

    // c0 of block b of row r.
    static KALVO_NK_INLINE uint16x8_t value(const plane_walk& w, int32_t r, int32_t b) {
        const int32_t x = b * 8;
        const uint8_t* s = w.src + r * w.src_pitch + x * src_step;
        const ref_info* info = w.info + r * w.info_stride + x;
        const int16_t* grain = w.grain + r * w.grain_stride + x;
        int32_t* off = w.block_offsets(r, b, per_block);
        if (x + 8 <= w.width) {
            return blend_block<sample_mode, blur_first, words, compute, false>(w, s, info, grain, off, 8);
        }
        return blend_block<sample_mode, blur_first, words, compute, true>(w, s, info, grain, off, w.width - x);
    }
};

template <bool word_output>
KALVO_NK_INLINE void store_row_block(const plane_walk& w, int32_t r, int32_t x, uint16x8_t v) {
    uint8_t* d = w.dst + r * w.dst_pitch + x * (word_output ? 2 : 1);
    if (x + 8 <= w.width) {
        store_block<word_output, false>(v, d, w.cv, 8);
    } else {
        store_block<word_output, true>(v, d, w.cv, w.width - x);
    }
}

// --- error diffusion -------------------------------------------------------------------
//
// Floyd-Steinberg with one row per lane. Row r + 1 at column c needs only
// row r to have finished column c + 1, so a group of 8 rows runs in steps:
// in step j, lane i works on column j - 2i of row i, and the finished cell
// of the next row that lane i produces (column j - 2i - 1) is exactly what
// lane i + 1 needs in step j + 1. Per step the lanes go through
//   E = cell + carry, t = min(c0 + E, 65535) (the unsigned saturating add),
//   e = t & mask, carry = (7e) >> 4,
//   below left = pending + ((3e) >> 4), pending = next + ((5e) >> 4),
//   next = e >> 4,
// and the "below left" vector, moved up one lane, is the next step's cell
// vector; lane 0 takes its cells from the row above the group and lane 7
// leaves its finished cells for the row below. Every cell stays below
// 2^(16 - output_depth) (it collects at most 16 sixteenths of errors below
// that bound), so the 16-bit lanes never wrap. A lane outside its row
// (column below 0 or at or past the width) has e forced to 0: its state
// stays as it is, and the lane just past the last column hands on its last
// finished cell.
//
// The values of 8 rows x 8 columns come in as row vectors; skewed by two
// columns per row and transposed they give the 8 step vectors, and the
// results go back the same way. The output is that of the plain row-by-row
// pass, column by column.

// Lanes n..n+7 of low:high (low first), 0 <= n <= 8.
template <int n>
KALVO_NK_INLINE uint16x8_t align_lanes(uint16x8_t low, uint16x8_t high) {
    if constexpr (n == 0) {
        return low;
    } else if constexpr (n == 8) {
        return high;
    } else {
        return vextq_u16(low, high, n);
    }
}

KALVO_NK_INLINE void transpose8(uint16x8_t* v) {
    const uint16x8_t t0 = vtrn1q_u16(v[0], v[1]);
    const uint16x8_t t1 = vtrn2q_u16(v[0], v[1]);
    const uint16x8_t t2 = vtrn1q_u16(v[2], v[3]);
    const uint16x8_t t3 = vtrn2q_u16(v[2], v[3]);
    const uint16x8_t t4 = vtrn1q_u16(v[4], v[5]);
    const uint16x8_t t5 = vtrn2q_u16(v[4], v[5]);
    const uint16x8_t t6 = vtrn1q_u16(v[6], v[7]);
    const uint16x8_t t7 = vtrn2q_u16(v[6], v[7]);
    const uint32x4_t u0 = vtrn1q_u32(vreinterpretq_u32_u16(t0), vreinterpretq_u32_u16(t2));
    const uint32x4_t u2 = vtrn2q_u32(vreinterpretq_u32_u16(t0), vreinterpretq_u32_u16(t2));
    const uint32x4_t u1 = vtrn1q_u32(vreinterpretq_u32_u16(t1), vreinterpretq_u32_u16(t3));
    const uint32x4_t u3 = vtrn2q_u32(vreinterpretq_u32_u16(t1), vreinterpretq_u32_u16(t3));
    const uint32x4_t u4 = vtrn1q_u32(vreinterpretq_u32_u16(t4), vreinterpretq_u32_u16(t6));
    const uint32x4_t u6 = vtrn2q_u32(vreinterpretq_u32_u16(t4), vreinterpretq_u32_u16(t6));
    const uint32x4_t u5 = vtrn1q_u32(vreinterpretq_u32_u16(t5), vreinterpretq_u32_u16(t7));
    const uint32x4_t u7 = vtrn2q_u32(vreinterpretq_u32_u16(t5), vreinterpretq_u32_u16(t7));
    const auto join_low = [](uint32x4_t a, uint32x4_t b) {
        return vreinterpretq_u16_u64(vtrn1q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
    };
    const auto join_high = [](uint32x4_t a, uint32x4_t b) {
        return vreinterpretq_u16_u64(vtrn2q_u64(vreinterpretq_u64_u32(a), vreinterpretq_u64_u32(b)));
    };
    v[0] = join_low(u0, u4);
    v[1] = join_low(u1, u5);
    v[2] = join_low(u2, u6);
    v[3] = join_low(u3, u7);
    v[4] = join_high(u0, u4);
    v[5] = join_high(u1, u5);
    v[6] = join_high(u2, u6);
    v[7] = join_high(u3, u7);
}

// Lanes n .. n + 7 of the 24 lanes x0:x1:x2 (x0 lowest), 0 <= n <= 16.
template <int n>
KALVO_NK_INLINE uint16x8_t window(uint16x8_t x0, uint16x8_t x1, uint16x8_t x2) {
    if constexpr (n < 8) {
        return align_lanes<n>(x0, x1);
    } else {
        return align_lanes<n - 8>(x1, x2);
    }
}

// Row i's values for the steps of tile b: columns 8b - 2i .. 8b + 7 - 2i,
// from its blocks b - 2, b - 1 and b.
template <std::size_t... I>
KALVO_NK_INLINE void skew_rows(uint16x8_t* out, const uint16x8_t* older, const uint16x8_t* old, const uint16x8_t* cur,
                               std::index_sequence<I...>) {
    ((out[I] = window<16 - 2 * static_cast<int>(I)>(older[I], old[I], cur[I])), ...);
}

// Row i's block b - 2 (columns 8b - 16 .. 8b - 9) from its skewed results of
// tiles b - 2, b - 1 and b.
template <std::size_t... I>
KALVO_NK_INLINE void unskew_rows(uint16x8_t* out, const uint16x8_t* older, const uint16x8_t* old,
                                 const uint16x8_t* cur, std::index_sequence<I...>) {
    ((out[I] = window<2 * static_cast<int>(I)>(older[I], old[I], cur[I])), ...);
}

struct diffusion_lanes {
    uint16x8_t carry = vdupq_n_u16(0);
    uint16x8_t pending = vdupq_n_u16(0);
    uint16x8_t next = vdupq_n_u16(0);
    uint16x8_t cell = vdupq_n_u16(0);  // this step's cells, lane i for row i

    // One step; `v` holds the values, `e_mask` the error mask in the lanes
    // inside their rows (0 elsewhere). Returns t and leaves the finished
    // cells (lane i: row i + 1's cell at column j - i - 1) in `below`.
    KALVO_NK_INLINE uint16x8_t step(uint16x8_t v, uint16x8_t e_mask, uint16x8_t& below) {
        // min(c0 + carry + cell, 65535).
        const uint16x8_t t = vqaddq_u16(vqaddq_u16(v, carry), cell);
        const uint16x8_t e = vandq_u16(t, e_mask);
        carry = vshrq_n_u16(vmulq_n_u16(e, 7), 4);
        below = vsraq_n_u16(pending, vmulq_n_u16(e, 3), 4);
        pending = vsraq_n_u16(next, vmulq_n_u16(e, 5), 4);
        next = vshrq_n_u16(e, 4);
        return t;
    }
};

// The values of a group are computed a chunk of blocks at a time, row after
// row (few memory streams at once), into the call's own storage, and the
// diffusion reads them back: 8 rows x 32 blocks x 8 lanes, 4 KiB.
constexpr int32_t chunk_blocks = 32;

template <typename Blocks, bool word_output>
void walk_diffusion_group(const plane_walk walk, int32_t r0, uint16_t* cells, uint16_t mask) {
    const plane_walk& w = walk;
    const int32_t rows = w.height - r0 < 8 ? w.height - r0 : 8;
    const int32_t width = w.width;
    const uint16x8_t zero = vdupq_n_u16(0);
    const uint16x8_t mask_vector = vdupq_n_u16(mask);
    alignas(16) static constexpr int16_t lane_numbers[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const int16x8_t lane_index = vld1q_s16(lane_numbers);
    diffusion_lanes lanes;
    // Blocks b - 2 and b - 1 of the values, tiles b - 2 and b - 1 of the
    // results, one vector per row.
    uint16x8_t in_older[8], in_old[8], out_older[8], out_old[8];
    for (int i = 0; i < 8; ++i) {
        in_older[i] = in_old[i] = out_older[i] = out_old[i] = zero;
    }
    lanes.cell = vsetq_lane_u16(cells[0], zero, 0);
    alignas(16) uint16_t values[8][chunk_blocks * 8];
    const int32_t steps_end = w.blocks + 2;
    for (int32_t c0 = 0; c0 < steps_end; c0 += chunk_blocks) {
        const int32_t c1 = c0 + chunk_blocks < steps_end ? c0 + chunk_blocks : steps_end;
        const int32_t v1 = c1 < w.blocks ? c1 : w.blocks;
        vframe::fill_group_values<Blocks>(w, r0, rows, c0, v1, values[0], chunk_blocks * 8, nullptr);
        for (int32_t b = c0; b < c1; ++b) {
            uint16x8_t cur[8];
            for (int i = 0; i < 8; ++i) {
                cur[i] = b < w.blocks && i < rows ? vld1q_u16(values[i] + 8 * (b - c0)) : zero;
            }
            uint16x8_t tile[8];
            skew_rows(tile, in_older, in_old, cur, std::make_index_sequence<8>{});
            transpose8(tile);
            const int32_t j0 = 8 * b;
            if (b >= 2 && j0 + 8 < width) {
                // Every lane inside its row; lane 0's cells and lane 7's
                // finished cells inside the plane.
                for (int k = 0; k < 8; ++k) {
                    const int32_t j = j0 + k;
                    uint16x8_t below;
                    tile[k] = lanes.step(tile[k], mask_vector, below);
                    vst1q_lane_u16(cells + (j - 15), below, 7);
                    // Lane 0 takes the cell of the row above at column j + 1.
                    lanes.cell = vextq_u16(vld1q_dup_u16(cells + j + 1), below, 7);
                }
            } else {
                for (int k = 0; k < 8; ++k) {
                    const int32_t j = j0 + k;
                    const vframe::row_span rows_in = vframe::rows_inside(j, width, 2, 8);
                    const uint16x8_t inside =
                        vandq_u16(vcgtq_s16(lane_index, shift16(rows_in.first > 8 ? 7 : rows_in.first - 1)),
                                  vcltq_s16(lane_index, shift16(rows_in.last + 1)));
                    uint16x8_t below;
                    tile[k] = lanes.step(tile[k], vandq_u16(mask_vector, inside), below);
                    if (j >= 15 && j - 15 < width) {
                        cells[j - 15] = vgetq_lane_u16(below, 7);
                    }
                    lanes.cell = vsetq_lane_u16(j + 1 < width ? cells[j + 1] : static_cast<uint16_t>(0),
                                                vextq_u16(zero, below, 7), 0);
                }
            }
            transpose8(tile);
            if (b >= 2) {
                uint16x8_t done[8];
                unskew_rows(done, out_older, out_old, tile, std::make_index_sequence<8>{});
                for (int i = 0; i < rows; ++i) {
                    store_row_block<word_output>(w, r0 + i, 8 * (b - 2), done[i]);
                }
            }
            for (int i = 0; i < 8; ++i) {
                in_older[i] = in_old[i];
                in_old[i] = cur[i];
                out_older[i] = out_old[i];
                out_old[i] = tile[i];
            }
        }
    }
}

}  // namespace nk

// The NEON family, for the shared frame.
struct neon_family {
    using call_values = nk::call_values;

    static void set_call_values(call_values& cv, const process_plane_params& p, bool words) {
        const int32_t input_shift = words ? INTERNAL_BIT_DEPTH - p.input_depth : 8;
        cv.threshold = nk::set16(p.threshold);
        cv.one = nk::set16(1);
        cv.pixel_min = nk::set16(p.pixel_min < 0 ? 0 : (p.pixel_min > 65535 ? 65535 : p.pixel_min));
        cv.pixel_max = nk::set16(p.pixel_max < 0 ? 0 : (p.pixel_max > 65535 ? 65535 : p.pixel_max));
        cv.input_shift = nk::shift16(input_shift);
        cv.output_shift = nk::shift16(-(INTERNAL_BIT_DEPTH - p.output_depth));
        cv.pitch = vdupq_n_s32(p.src_pitch);
        cv.width_shift = vdupq_n_s32(-static_cast<int32_t>(p.width_subsampling));
        cv.height_shift = vdupq_n_s32(-static_cast<int32_t>(p.height_subsampling));
        cv.word_max = nk::set16(words && input_shift > 0 ? (1 << p.input_depth) - 1 : 0xFFFF);
    }

    // The error rows: the cells of the row below each group of 8 rows,
    // width of them, cleared; the values of a group's chunk live in the
    // group walk's own storage.
    static constexpr int32_t diffusion_rows = 8;
    struct diffusion_layout {
        uint16_t* cells;
    };
    static diffusion_layout diffusion_layout_of(void* storage, int32_t) { return {static_cast<uint16_t*>(storage)}; }
    static std::size_t diffusion_storage_bytes(int32_t width) {
        return static_cast<std::size_t>(width > 0 ? width : 0) * sizeof(uint16_t);
    }

    // The block operations of the frame's walks (kernels/vector_frame.h).
    template <int sample_mode, bool blur_first, bool words, bool compute>
    struct blocks : nk::block_source<sample_mode, blur_first, words, compute> {
        using source = nk::block_source<sample_mode, blur_first, words, compute>;
        using vector = uint16x8_t;

        static KALVO_NK_INLINE uint16x8_t dithered(uint16x8_t v, const uint16_t* dither) {
            return vqaddq_u16(v, vld1q_u16(dither));
        }
        template <bool word_output>
        static KALVO_NK_INLINE void store(const nk::plane_walk& w, int32_t r, int32_t b, uint16x8_t v) {
            nk::store_row_block<word_output>(w, r, b * 8, v);
        }

        static constexpr bool pairs = false;

        // A group's values, in the walk's own storage.
        static KALVO_NK_INLINE uint16x8_t with_cells(uint16x8_t v, const uint16_t* cells) {
            return vqaddq_u16(v, vld1q_u16(cells));
        }
        static KALVO_NK_INLINE void store_values(uint16_t* at, uint16x8_t v) { vst1q_u16(at, v); }

        template <bool word_output>
        static KALVO_NK_INLINE void diffusion_group(const nk::plane_walk& w, int32_t r0, const diffusion_layout& storage,
                                                    uint32_t mask) {
            nk::walk_diffusion_group<blocks, word_output>(w, r0, storage.cells, static_cast<uint16_t>(mask));
        }
    };
};

}  // namespace

extern const kernel_set neon_kernel_set = vframe::family_kernel_set<neon_family>(kernel_family::neon);

}  // namespace kalvo
