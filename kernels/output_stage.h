// The output stage shared by every kernel: grain has been added to the
// blended value; what is left is the dither term or the error diffusion, the
// clamp to the plane's range, the truncating conversion from the internal
// 16-bit scale to the output depth, and the store as a byte or a 16-bit word.
//
// Linkage: this header is included by translation units compiled for wider
// instruction sets (the vector kernels) as well as by baseline ones. Every
// inline function and class here therefore lives in an unnamed namespace, so
// each translation unit keeps its own copy and no baseline code can end up
// linked against one compiled with newer instructions. The dither matrix is
// constant data (kernels/ordered_dither.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/ordered_dither.h"

namespace kalvo {

namespace {

// clamp(x): pixel_max above it, pixel_min below it, else x.
inline int32_t clamp_to_range(int32_t x, int32_t pixel_min, int32_t pixel_max) {
    return x > pixel_max ? pixel_max : (x < pixel_min ? pixel_min : x);
}

// Bounds a value to the unsigned 16-bit range 0..65535.
inline int32_t limit_to_16_bits(int32_t x) { return x < 0 ? 0 : (x > 65535 ? 65535 : x); }

// The conversion from the internal scale: drops the low `shift` bits
// (16 - output_depth), truncating, never rounding. `value` is already clamped
// and therefore not negative.
inline int32_t convert_to_output(int32_t value, int shift) { return value >> shift; }

// The ordered-dither term of row r, column c: the matrix entry scaled to the
// bits the conversion drops (0..255 at 8 bits, 0..63 at 10, 0 at 16).
inline int32_t ordered_dither_term(int32_t r, int32_t c, int32_t output_depth) {
    return ordered_dither_matrix.entries[r & 15][c & 15] >> (output_depth - 8);
}

// Stores the low 8 bits of a converted value.
inline void store_8(uint8_t* dst, int32_t value) { *dst = static_cast<uint8_t>(value); }

// Stores the low 16 bits of a converted value as one word in the processor's
// byte order; the destination need not be aligned.
inline void store_16(uint8_t* dst, int32_t value) {
    const uint16_t word = static_cast<uint16_t>(value);
    std::memcpy(dst, &word, sizeof(word));
}

// The error rows of one Floyd-Steinberg call: two rows of width + 2 cells.
// Cell 0 and cell width + 1 of each row are guard cells that take the error
// pushed past an edge and are never read; cells 1..width hold columns
// 0..width-1. Rows are scanned left to right; after each row the row offset
// changes sign, the next row becomes current and the old current row is
// zeroed to become the next.
//
// Storage: the two rows (4 * width + 8 bytes) live in storage the caller
// hands over with the call, storage_bytes(width) of them; nothing is
// allocated here. Every cell stays below
// 2^(16 - output_depth): a cell collects at most 7 + 3 + 5 + 1 sixteenths of
// errors below that bound, each share truncated.
class error_diffusion_buffer {
public:
    error_diffusion_buffer(int32_t width, int32_t output_depth, uint16_t* storage)
        : mask_(output_depth >= 16 ? 0 : (1 << (16 - output_depth)) - 1),
          row_cells_(width > 0 ? static_cast<std::ptrdiff_t>(width) + 2 : 2),
          cells_(storage) {
        std::memset(cells_, 0, static_cast<std::size_t>(row_cells_) * 2 * sizeof(uint16_t));
        row_offset_ = row_cells_;
        cell_ = 1;
    }

    static std::size_t storage_bytes(int32_t width) {
        return 2 * (static_cast<std::size_t>(width > 0 ? width : 0) + 2) * sizeof(uint16_t);
    }

    error_diffusion_buffer(const error_diffusion_buffer&) = delete;
    error_diffusion_buffer& operator=(const error_diffusion_buffer&) = delete;

    // One sample, with c0 the sample plus grain already limited to 0..65535:
    // t = min(c0 + E, 65535) for E the current cell; the bits that the
    // conversion drops from t are spread 7/16 to the right, 3/16 below left,
    // 5/16 below and 1/16 below right, each share truncated on its own. The
    // current cell then moves one cell right. Returns t, to be clamped and
    // converted by the caller.
    int32_t diffuse(int32_t c0) {
        uint16_t* e_cell = cells_ + cell_;
        int32_t t = c0 + static_cast<int32_t>(*e_cell);
        if (t > 65535) {
            t = 65535;
        }
        const int32_t e = t & mask_;
        add(e_cell[1], (7 * e) >> 4);
        uint16_t* below = e_cell + row_offset_;
        add(below[-1], (3 * e) >> 4);
        add(below[0], (5 * e) >> 4);
        add(below[1], e >> 4);
        ++cell_;
        return t;
    }

    // Moves the current cell one cell right without reading or writing any
    // cell (for lanes past the plane width).
    void skip() { ++cell_; }

    // End of a row: the next row becomes current, the old current row is
    // zeroed and becomes the next, and the current cell is cell 1 of the new
    // current row.
    void next_row() {
        const std::ptrdiff_t old_start = row_offset_ > 0 ? 0 : row_cells_;
        row_offset_ = -row_offset_;
        const std::ptrdiff_t new_start = row_offset_ > 0 ? 0 : row_cells_;
        cell_ = new_start + 1;
        std::memset(cells_ + old_start, 0, static_cast<std::size_t>(row_cells_) * sizeof(uint16_t));
    }

private:
    static void add(uint16_t& cell, int32_t share) { cell = static_cast<uint16_t>(cell + share); }

    int32_t mask_;                // (1 << (16 - output_depth)) - 1
    std::ptrdiff_t row_cells_;    // width + 2
    std::ptrdiff_t row_offset_;   // +row_cells_ or -row_cells_
    std::ptrdiff_t cell_;         // index of the current cell in the storage
    uint16_t* cells_;
};

}  // namespace
}  // namespace kalvo
