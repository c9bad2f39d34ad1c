// The 16 x 16 ordered-dither matrix: each of 0..255 exactly once, in
// recursive Bayer order, indexed by row, then column. 16-bit entries, so
// that each row is two 8-lane vectors (columns 0..7 and 8..15) for the
// vector kernels. A constant table, built by the compiler, so it needs no
// start-up work and no publication.
//
// Internal linkage: included by translation units compiled for different
// instruction sets.
#pragma once

#include <cstdint>

namespace kalvo {
namespace {

struct dither_matrix {
    alignas(16) uint16_t entries[16][16];
};

// M(1) = [0]; M(2n) is four n x n blocks: top-left 4 M(n), top-right
// 4 M(n) + 2, bottom-left 4 M(n) + 3, bottom-right 4 M(n) + 1.
constexpr dither_matrix make_ordered_dither_matrix() {
    dither_matrix m{};
    for (int n = 1; n < 16; n *= 2) {
        dither_matrix next{};
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const int v = 4 * m.entries[i][j];
                next.entries[i][j] = static_cast<uint16_t>(v);
                next.entries[i][j + n] = static_cast<uint16_t>(v + 2);
                next.entries[i + n][j] = static_cast<uint16_t>(v + 3);
                next.entries[i + n][j + n] = static_cast<uint16_t>(v + 1);
            }
        }
        m = next;
    }
    return m;
}

constexpr dither_matrix ordered_dither_matrix = make_ordered_dither_matrix();

static_assert(ordered_dither_matrix.entries[0][1] == 128 && ordered_dither_matrix.entries[1][0] == 192 &&
                  ordered_dither_matrix.entries[15][15] == 85,
              "recursive Bayer order");

// The matrix scaled to the bits that the
// conversion to `output_depth` drops, 16 rows of 16 entries.
inline void scale_ordered_dither(int output_depth, uint16_t* scaled) {
    const int shift = output_depth - 8;
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 16; ++c) {
            const uint32_t m = ordered_dither_matrix.entries[r][c];
            scaled[r * 16 + c] = static_cast<uint16_t>(shift >= 16 ? 0u : (shift <= 0 ? m : m >> shift));
        }
    }
}

}  // namespace
}  // namespace kalvo
