// The SSE4.1 operations of the 128-bit x86 blocks (kernels/x86/vector_kernel.h):
// PMULLD for the 32-bit products, PBLENDVB for the selection, the unsigned
// 16-bit minimum, PALIGNR for the lane moves of the wavefront, and byte
// inserts that widen 8-bit references directly. Included by the units
// compiled for SSE4.1 or wider (vector_kernel_sse41.cpp,
// vector_kernel_avx2.cpp), after vector_kernel.h.
#pragma once

#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernels/x86/vector_kernel.h"

namespace kalvo {
namespace {
namespace vk {

struct sse41_ops {
    static KALVO_VK_INLINE __m128i mul32(__m128i a, __m128i b) { return _mm_mullo_epi32(a, b); }
    static KALVO_VK_INLINE __m128i select(__m128i mask, __m128i a, __m128i b) { return _mm_blendv_epi8(b, a, mask); }
    static KALVO_VK_INLINE __m128i min_u16(__m128i v, __m128i m) { return _mm_min_epu16(v, m); }
    static KALVO_VK_INLINE __m128i lanes_down(__m128i high, __m128i low) { return _mm_alignr_epi8(high, low, 2); }

    static constexpr bool byte_inserts = true;
    // Bytes inserted straight into the high byte of each lane: byte << 8.
    template <bool negative>
    static KALVO_VK_INLINE __m128i insert_bytes(const uint8_t* s, const int32_t* lo, const int32_t* hi) {
        const auto at = [s, lo, hi](int k) -> int {
            const std::ptrdiff_t o = k < 4 ? lo[k] : hi[k - 4];
            return *(s + k + (negative ? -o : o));
        };
        __m128i v = _mm_setzero_si128();
        v = _mm_insert_epi8(v, at(0), 1);
        v = _mm_insert_epi8(v, at(1), 3);
        v = _mm_insert_epi8(v, at(2), 5);
        v = _mm_insert_epi8(v, at(3), 7);
        v = _mm_insert_epi8(v, at(4), 9);
        v = _mm_insert_epi8(v, at(5), 11);
        v = _mm_insert_epi8(v, at(6), 13);
        v = _mm_insert_epi8(v, at(7), 15);
        return v;
    }
};

}  // namespace vk
}  // namespace
}  // namespace kalvo
