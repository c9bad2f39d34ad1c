// The AviSynth pixel types and image flags that the tests' fake hosts of the
// C and the C++ interface describe, with the host's values: planar YUV with
// the subsampling codes in bits 0-2 (width) and 8-10 (height), the sample
// size in bits 16-18, the kind of format in bits 28-31.
#pragma once

#include <cstdint>

namespace avs_pixel_types {

constexpr int planar_flag = static_cast<int>(0x80000000u);
constexpr int interleaved_flag = 0x40000000;
constexpr int yuv_flag = 0x20000000;
constexpr int rgb_flag = 0x10000000;

constexpr int yv12 = static_cast<int>(0xA0000008u);
constexpr int i420 = static_cast<int>(0xA0000010u);
constexpr int yv16 = static_cast<int>(0xA0000308u);
constexpr int yv24 = static_cast<int>(0xA000030Bu);
constexpr int yv411 = static_cast<int>(0xA0000309u);
constexpr int y8 = static_cast<int>(0xE0000000u);
constexpr int yuy2 = interleaved_flag | yuv_flag | 0x4;
constexpr int rgb24 = interleaved_flag | rgb_flag | 0x1;
constexpr int rgb32 = interleaved_flag | rgb_flag | 0x2;
// Planar RGB: this hosts' own code, from the same flag bits.
constexpr int planar_rgb = planar_flag | rgb_flag | 0x1000;

constexpr int sample_bits_mask = 0x70000;
constexpr int bits_10 = 0x50000;
constexpr int bits_12 = 0x60000;
constexpr int bits_14 = 0x70000;
constexpr int bits_16 = 0x10000;
constexpr int bits_32 = 0x20000;  // float samples

// image_type flag of a field-based clip.
constexpr int field_based = 1 << 2;

inline int bits_of(int pixel_type) {
    switch (pixel_type & sample_bits_mask) {
        case bits_10: return 10;
        case bits_12: return 12;
        case bits_14: return 14;
        case bits_16: return 16;
        case bits_32: return 32;
        default: return 8;
    }
}

}  // namespace avs_pixel_types
