// The AVX2 kernel set, compiled for AVX2 (and nothing beyond it: no FMA, no
// BMI). Pairs of blocks (16 samples) on 256-bit registers, and the
// error-diffusion wavefront of 16 rows in one register; what is left of a
// row after its pairs runs the 128-bit x86 blocks on the SSE4.1 operations.
// Only the set has external linkage.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/x86/sse41_ops.h"
#include "kernels/x86/vector_kernel.h"

namespace kalvo {
namespace {
namespace vk {
// --- pairs of blocks on 256-bit registers ---------------------------------------------
//
// Lanes 0..7 are the block at x, lanes 8..15 the block at x + 8. Every lane
// operation of a pair is the 8-lane one of each half; the reference fetches
// are lane inserts, one 128-bit half at a time, with both references of an
// offset fetched together (gather16_both). (Gathers of 32-bit elements, two
// per reference vector, took 1.2 to 1.6 times as long on an AMD EPYC of the
// Zen 3 generation: see docs/performance.md.)

KALVO_VK_INLINE __m256i pair_of(__m128i low, __m128i high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

KALVO_VK_INLINE __m256i wide16(const __m128i& v) { return _mm256_broadcastsi128_si256(v); }

KALVO_VK_INLINE __m256i below_threshold16(__m256i a, __m256i b, __m256i biased_threshold, __m256i bias) {
    const __m256i d = _mm256_or_si256(_mm256_subs_epu16(a, b), _mm256_subs_epu16(b, a));
    return _mm256_cmpgt_epi16(biased_threshold, _mm256_sub_epi16(d, bias));
}

KALVO_VK_INLINE __m256i clamped16(__m256i v, const call_values& cv) {
    if (cv.clamp) {
        v = _mm256_add_epi16(_mm256_subs_epu16(_mm256_adds_epu16(v, wide16(cv.clamp_a)), wide16(cv.clamp_b)),
                             wide16(cv.clamp_min));
    }
    return v;
}

// The pair's own 16 samples, widened as own_samples does.
template <bool words>
KALVO_VK_INLINE __m256i own_samples16(const uint8_t* s, const call_values& cv) {
    if constexpr (words) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        return _mm256_sll_epi16(_mm256_min_epu16(v, wide16(cv.word_max)), cv.input_shift);
    } else {
        return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))), 8);
    }
}

// Two offsets by one 64-bit load, split in general registers: the fetches
// of the pairs are bound by the loads the processor can issue, and this
// halves the loads of the offsets.
KALVO_VK_INLINE void load_offset_pair(const int32_t* p, std::ptrdiff_t& first, std::ptrdiff_t& second) {
    int64_t both;
    std::memcpy(&both, p, sizeof(both));
    first = static_cast<int32_t>(both);  // the lower address: little-endian
    second = both >> 32;
}

// Lane k of `plus` from s + k * b + o, of `minus` from s + k * b - o, at
// once, so that the offset is live for one lane only.
template <bool words, int k>
KALVO_VK_INLINE void insert_both(const uint8_t* s, std::ptrdiff_t o, __m128i& plus, __m128i& minus) {
    if constexpr (words) {
        plus = _mm_insert_epi16(plus, load_word(s + 2 * k + o), k);
        minus = _mm_insert_epi16(minus, load_word(s + 2 * k - o), k);
    } else {
        plus = _mm_insert_epi8(plus, s[k + o], 2 * k + 1);
        minus = _mm_insert_epi8(minus, s[k - o], 2 * k + 1);
    }
}

// The references of the pair on both sides of each sample: lane k of `plus`
// is the sample at s + k * b + offset k, of `minus` the one at s + k * b -
// offset k (words bounded to the depth and widened, bytes in the high byte
// of each lane). Block x reads its offsets from `lo` (lanes 0..3) and `hi`
// (lanes 4..7), block x + 8 from `lo + per_block` and `hi + per_block`. Each
// offset serves both sides at once: an offset kept from one reference vector
// to the next would be kept in a register the lanes need, or spilled.
template <bool words>
KALVO_VK_INLINE void gather16_both(const uint8_t* s, const int32_t* lo, const int32_t* hi, int32_t per_block,
                                   const call_values& cv, __m256i& plus, __m256i& minus) {
    constexpr std::ptrdiff_t b = words ? 2 : 1;
    __m128i half_plus[2];
    __m128i half_minus[2];
    for (int h = 0; h < 2; ++h) {
        const uint8_t* base = s + 8 * b * h;
        std::ptrdiff_t o[8];
        load_offset_pair(lo + per_block * h, o[0], o[1]);
        load_offset_pair(lo + per_block * h + 2, o[2], o[3]);
        load_offset_pair(hi + per_block * h, o[4], o[5]);
        load_offset_pair(hi + per_block * h + 2, o[6], o[7]);
        __m128i a = _mm_setzero_si128();
        __m128i m = _mm_setzero_si128();
        insert_both<words, 0>(base, o[0], a, m);
        insert_both<words, 1>(base, o[1], a, m);
        insert_both<words, 2>(base, o[2], a, m);
        insert_both<words, 3>(base, o[3], a, m);
        insert_both<words, 4>(base, o[4], a, m);
        insert_both<words, 5>(base, o[5], a, m);
        insert_both<words, 6>(base, o[6], a, m);
        insert_both<words, 7>(base, o[7], a, m);
        half_plus[h] = a;
        half_minus[h] = m;
    }
    plus = pair_of(half_plus[0], half_plus[1]);
    minus = pair_of(half_minus[0], half_minus[1]);
    if constexpr (words) {
        const __m256i word_max = wide16(cv.word_max);
        plus = _mm256_sll_epi16(_mm256_min_epu16(plus, word_max), cv.input_shift);
        minus = _mm256_sll_epi16(_mm256_min_epu16(minus, word_max), cv.input_shift);
    } else {
        (void)cv;
    }
}

// blend_block for a pair of whole blocks: c0 = sel + g bounded to 0..65535.
template <int sample_mode, bool blur_first, bool words, bool compute>
KALVO_VK_INLINE __m256i blend_pair(const plane_walk& w, const uint8_t* s, const ref_info* info,
                                   const int16_t* grain, int32_t* off) {
    const call_values& cv = w.cv;
    constexpr int32_t per_block = offsets_per_block(sample_mode);
    if constexpr (compute) {
        compute_offsets<sse41_ops, sample_mode, words>(info, off, cv);
        compute_offsets<sse41_ops, sample_mode, words>(info + 8, off + per_block, cv);
    }
    const __m256i src = own_samples16<words>(s, cv);
    const __m256i threshold = wide16(cv.biased_threshold);
    const __m256i bias = wide16(cv.bias);
    __m256i avg;
    __m256i pass;
    if constexpr (sample_mode == 1) {
        __m256i down;
        __m256i up;
        gather16_both<words>(s, off, off + 4, per_block, cv, down, up);
        avg = _mm256_avg_epu16(down, up);
        if constexpr (blur_first) {
            pass = below_threshold16(avg, src, threshold, bias);
        } else {
            pass = _mm256_and_si256(below_threshold16(down, src, threshold, bias),
                                    below_threshold16(up, src, threshold, bias));
        }
    } else {
        __m256i p;
        __m256i q;
        __m256i p2;
        __m256i q2;
        gather16_both<words>(s, off, off + 8, per_block, cv, p, p2);
        gather16_both<words>(s, off + 4, off + 12, per_block, cv, q, q2);
        avg = _mm256_avg_epu16(_mm256_subs_epu16(_mm256_avg_epu16(p, q), wide16(cv.one)), _mm256_avg_epu16(p2, q2));
        if constexpr (blur_first) {
            pass = below_threshold16(avg, src, threshold, bias);
        } else {
            pass = _mm256_and_si256(
                _mm256_and_si256(below_threshold16(p, src, threshold, bias), below_threshold16(q, src, threshold, bias)),
                _mm256_and_si256(below_threshold16(p2, src, threshold, bias),
                                 below_threshold16(q2, src, threshold, bias)));
        }
    }
    const __m256i sel = _mm256_blendv_epi8(src, avg, pass);
    const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(grain));
    return _mm256_xor_si256(_mm256_adds_epi16(_mm256_xor_si256(sel, bias), g), bias);
}

// The clamp, the conversion and the store of a pair of whole blocks.
template <bool word_output>
KALVO_VK_INLINE void store_pair(__m256i v, uint8_t* d, const call_values& cv) {
    v = clamped16(v, cv);
    if constexpr (word_output) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_srl_epi16(v, cv.output_shift));
    } else {
        v = _mm256_srli_epi16(v, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
}

// Block sources with pairs: c0 of blocks b and b + 1 of row r, both inside
// the width.
template <int sample_mode, bool blur_first, bool words, bool compute>
struct pair_source : block_source<sse41_ops, sample_mode, blur_first, words, compute> {
    using base = block_source<sse41_ops, sample_mode, blur_first, words, compute>;
    static KALVO_VK_INLINE __m256i pair_value(const plane_walk& w, int32_t r, int32_t b) {
        const typename base::block_inputs in = base::inputs(w, r, b);
        return blend_pair<sample_mode, blur_first, words, compute>(w, in.s, in.info, in.grain, in.off);
    }
};

// Blocks of a row taken in pairs: those before the last whole pair inside
// the width.
KALVO_VK_INLINE int32_t paired_blocks(int32_t width) { return (width / 16) * 2; }

// --- error diffusion on 256-bit registers ------------------------------------------------

// The unpacks of both 128-bit halves, for transpose8.
template <>
struct unpacks<sizeof(__m256i)> {
    static KALVO_VK_INLINE __m256i lo16(__m256i a, __m256i b) { return _mm256_unpacklo_epi16(a, b); }
    static KALVO_VK_INLINE __m256i hi16(__m256i a, __m256i b) { return _mm256_unpackhi_epi16(a, b); }
    static KALVO_VK_INLINE __m256i lo32(__m256i a, __m256i b) { return _mm256_unpacklo_epi32(a, b); }
    static KALVO_VK_INLINE __m256i hi32(__m256i a, __m256i b) { return _mm256_unpackhi_epi32(a, b); }
    static KALVO_VK_INLINE __m256i lo64(__m256i a, __m256i b) { return _mm256_unpacklo_epi64(a, b); }
    static KALVO_VK_INLINE __m256i hi64(__m256i a, __m256i b) { return _mm256_unpackhi_epi64(a, b); }
};

// The 16 rows of a group in one register, lane i holding row
// 15 - i (the row above a lane is the next lane up, and the group's last
// row is lane 0). The values, windows and stores are those of the 128-bit
// group; a tile's 8 steps are two 8 x 8 transposes done side by side in the
// two halves (rows 15..8 in the low half, 7..0 in the high half).

// Lane i + 1 in lane i, 0 in lane 15.
KALVO_VK_INLINE __m256i lanes_down16(__m256i v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 2);
}

// The 8-bit levels of a tile's 8 steps of 16 rows (tile[k]: step k, row
// 15 - i in lane i) to the rows. The steps are packed in pairs (0 with 2,
// 1 with 3, 4 with 6, 5 with 7), so that three rounds of unpacks, in both
// 128-bit halves at once, leave each row's 8 bytes in step order: c[q]
// holds rows 15 - 2q and 14 - 2q in its low half, 7 - 2q and 6 - 2q in its
// high half. The levels (t >> 8) come from the multiplier, which the
// shuffles leave idle, and are clamped once packed, 32 an instruction.
KALVO_VK_INLINE void store_tile_bytes16(const group_rows& g, int32_t j0, const __m256i* tile, const call_values& cv) {
    __m256i level[8];
    for (int k = 0; k < 8; ++k) {
        level[k] = _mm256_mulhi_epu16(tile[k], _mm256_set1_epi16(1 << 8));
    }
    __m256i p[4] = {_mm256_packus_epi16(level[0], level[2]), _mm256_packus_epi16(level[1], level[3]),
                    _mm256_packus_epi16(level[4], level[6]), _mm256_packus_epi16(level[5], level[7])};
    if (cv.clamp) {
        for (__m256i& q : p) {
            q = _mm256_max_epu8(_mm256_min_epu8(q, wide16(cv.level_max_bytes)), wide16(cv.level_min_bytes));
        }
    }
    const __m256i a0 = _mm256_unpacklo_epi8(p[0], p[1]);  // steps 0, 1 of each row slot
    const __m256i a1 = _mm256_unpackhi_epi8(p[0], p[1]);  // steps 2, 3
    const __m256i a2 = _mm256_unpacklo_epi8(p[2], p[3]);  // steps 4, 5
    const __m256i a3 = _mm256_unpackhi_epi8(p[2], p[3]);  // steps 6, 7
    const __m256i b0 = _mm256_unpacklo_epi16(a0, a1);  // steps 0..3 of slots 0..3
    const __m256i b1 = _mm256_unpackhi_epi16(a0, a1);  // of slots 4..7
    const __m256i b2 = _mm256_unpacklo_epi16(a2, a3);  // steps 4..7 of slots 0..3
    const __m256i b3 = _mm256_unpackhi_epi16(a2, a3);
    const __m256i c[4] = {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2), _mm256_unpacklo_epi32(b1, b3),
                          _mm256_unpackhi_epi32(b1, b3)};
    for (int q = 0; q < 4; ++q) {
        const __m128i low = _mm256_castsi256_si128(c[q]);
        const __m128i high = _mm256_extracti128_si256(c[q], 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(g.at<false>(15 - 2 * q, j0)), low);
        _mm_storeh_pi(reinterpret_cast<__m64*>(g.at<false>(14 - 2 * q, j0)), _mm_castsi128_ps(low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(g.at<false>(7 - 2 * q, j0)), high);
        _mm_storeh_pi(reinterpret_cast<__m64*>(g.at<false>(6 - 2 * q, j0)), _mm_castsi128_ps(high));
    }
}

struct diffusion_lanes16 {
    __m256i carry = _mm256_setzero_si256();
    __m256i pending = _mm256_setzero_si256();
    __m256i next = _mm256_setzero_si256();
    __m256i below1 = _mm256_setzero_si256();
    __m256i below2 = _mm256_setzero_si256();

    // diffusion_lanes::step on 16 lanes.
    KALVO_VK_INLINE __m256i step(__m256i v, __m256i e_mask) {
        const __m256i cell = lanes_down16(below2);
        const __m256i t = _mm256_adds_epu16(_mm256_adds_epu16(v, cell), carry);
        const __m256i e = _mm256_and_si256(t, e_mask);
        carry = _mm256_mulhi_epu16(e, _mm256_set1_epi16(7 << 12));
        const __m256i below = _mm256_add_epi16(pending, _mm256_mulhi_epu16(e, _mm256_set1_epi16(3 << 12)));
        pending = _mm256_add_epi16(next, _mm256_mulhi_epu16(e, _mm256_set1_epi16(5 << 12)));
        // e >> 4 by the multiplier too: on processors whose shifts share
        // ports with the shuffles, the wavefront's lane moves and the
        // tiles' transposes keep those ports busy already.
        next = _mm256_mulhi_epu16(e, _mm256_set1_epi16(1 << 12));
        below2 = below1;
        below1 = below;
        return t;
    }
};

template <typename Blocks, bool word_output>
void walk_diffusion_group_pairs(const plane_walk walk, int32_t r0, uint16_t* values, std::ptrdiff_t row_words,
                                uint16_t* cells, uint32_t mask) {
    const plane_walk& w = walk;
    static_assert(diffusion_rows == 16, "one register of 16 rows");
    const int32_t rows = w.height - r0 < diffusion_rows ? w.height - r0 : diffusion_rows;
    const int32_t width = w.width;
    vframe::fill_group_values<Blocks>(w, r0, rows, 0, w.blocks, values + diffusion_left_pad, row_words, cells);

    const __m256i mask_vector = _mm256_set1_epi16(static_cast<short>(static_cast<uint16_t>(mask)));
    const __m256i index = _mm256_setr_epi16(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const auto window = [&](int32_t row, int32_t j0) {
        return values + row * row_words + diffusion_left_pad + j0 - diffusion_skew * row;
    };
    const auto load_rows = [&](int32_t high_row, int32_t low_row, int32_t j0) {
        return pair_of(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window(high_row, j0))),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(window(low_row, j0))));
    };
    diffusion_lanes16 lanes;
    group_rows out;
    out.set(w, r0, rows, values, row_words);
    const int32_t tiles = (width + diffusion_lead) / 8 + 1;
    const int32_t first_inner = (diffusion_lead + 7) / 8;
    const int32_t last_inner = (width - 8) / 8;
    // The steps of a tile wait on its transpose, and the steps of the tile
    // before: each tile is loaded and transposed one tile ahead, so that the
    // processor has the next tile's work at hand while a tile's steps run.
    // (A tile at both ends writes its results back into the windows, at
    // columns the next tile does not read.)
    const auto load_tile = [&](__m256i* tile, int32_t j0) {
        for (int k = 0; k < 8; ++k) {
            tile[k] = load_rows(15 - k, 7 - k, j0);
        }
        transpose8(tile);
    };
    __m256i ahead[8];
    load_tile(ahead, 0);
    for (int32_t b = 0; b < tiles; ++b) {
        const int32_t j0 = 8 * b;
        __m256i tile[8];
        for (int k = 0; k < 8; ++k) {
            tile[k] = ahead[k];
        }
        if (b + 1 < tiles) {
            load_tile(ahead, j0 + 8);
        }
        uint16_t* below_cells = cells + j0 - diffusion_lead - 1;
        const bool inner = b >= first_inner && b <= last_inner;
        if (inner) {
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
            for (int k = 0; k < 8; ++k) {
                tile[k] = lanes.step(tile[k], mask_vector);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(below_cells + k), _mm256_castsi256_si128(lanes.below1));
            }
        } else {
            for (int k = 0; k < 8; ++k) {
                const int32_t j = j0 + k;
                const vframe::row_span rows_in = vframe::rows_inside(j, width, diffusion_skew, diffusion_rows);
                const __m256i inside = _mm256_and_si256(
                    _mm256_cmpgt_epi16(index, _mm256_set1_epi16(static_cast<short>(rows_in.first - 1))),
                    _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(rows_in.last + 1)), index));
                tile[k] = lanes.step(tile[k], _mm256_and_si256(mask_vector, inside));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(below_cells + k), _mm256_castsi256_si128(lanes.below1));
            }
        }
        if constexpr (!word_output) {
            if (inner) {
                store_tile_bytes16(out, j0, tile, w.cv);
                continue;
            }
        }
        if constexpr (word_output) {
            if (inner) {
                // Shifted and clamped on the steps, 16 rows an instruction;
                // transposed, each half is a row's 8 words.
                for (int k = 0; k < 8; ++k) {
                    tile[k] = _mm256_srl_epi16(tile[k], w.cv.output_shift);
                    if (w.cv.clamp) {
                        tile[k] = _mm256_max_epu16(_mm256_min_epu16(tile[k], wide16(w.cv.level_max_words)),
                                                   wide16(w.cv.level_min_words));
                    }
                }
                transpose8(tile);
                for (int k = 0; k < 8; ++k) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.at<true>(15 - k, j0)), _mm256_castsi256_si128(tile[k]));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.at<true>(7 - k, j0)),
                                     _mm256_extracti128_si256(tile[k], 1));
                }
                continue;
            }
        }
        transpose8(tile);
        // tile[k]: row 15 - k in the low half, row 7 - k in the high half.
        for (int k = 0; k < 8; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(window(15 - k, j0)), _mm256_castsi256_si128(tile[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(window(7 - k, j0)), _mm256_extracti128_si256(tile[k], 1));
        }
    }
    store_group_ends<word_output>(w, r0, rows, values, row_words, first_inner, last_inner);
}

}  // namespace vk

// The AVX2 family: the SSE4.1 family with pairs of blocks and the
// wavefront of 16 rows in one register.
struct avx2_family : x86_family<vk::sse41_ops> {
    template <int sample_mode, bool blur_first, bool words, bool compute>
    struct blocks : x86_family<vk::sse41_ops>::blocks<sample_mode, blur_first, words, compute> {
        using source = vk::pair_source<sample_mode, blur_first, words, compute>;
        using base = x86_family<vk::sse41_ops>::blocks<sample_mode, blur_first, words, compute>;
        using base::store_values;
        using base::with_cells;

        static constexpr bool pairs = true;
        using pair_vector = __m256i;
        static KALVO_VK_INLINE int32_t paired_blocks(int32_t width) { return vk::paired_blocks(width); }
        static KALVO_VK_INLINE __m256i pair_value(const vk::plane_walk& w, int32_t r, int32_t b) {
            return source::pair_value(w, r, b);
        }
        static KALVO_VK_INLINE __m256i pair_dithered(__m256i v, const uint16_t* dither) {
            return _mm256_adds_epu16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dither)));
        }
        static KALVO_VK_INLINE __m256i pair_with_cells(__m256i v, const uint16_t* cells) {
            return _mm256_adds_epu16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells)));
        }
        static KALVO_VK_INLINE void store_pair_values(uint16_t* at, __m256i v) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
        }
        template <bool word_output>
        static KALVO_VK_INLINE void store_pair(const vk::plane_walk& w, int32_t r, int32_t b, __m256i v) {
            vk::store_pair<word_output>(v, w.dst + r * w.dst_pitch + b * 8 * (word_output ? 2 : 1), w.cv);
        }

        template <bool word_output>
        static KALVO_VK_INLINE void diffusion_group(const vk::plane_walk& w, int32_t r0, const diffusion_layout& storage,
                                                    uint32_t mask) {
            vk::walk_diffusion_group_pairs<blocks, word_output>(w, r0, storage.values, storage.row_words,
                                                                storage.cells, mask);
        }
    };
};

}  // namespace

extern const kernel_set avx2_kernel_set = vframe::family_kernel_set<avx2_family>(kernel_family::avx2);

}  // namespace kalvo
