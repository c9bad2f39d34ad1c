// The kernel call interface: what the core hands a kernel for one plane of
// one frame, the per-plane cache slot, and the table of kernels.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kalvo {

constexpr int INTERNAL_BIT_DEPTH = 16;

// One 32-bit entry of a reference table: the two reference distances of a
// sample position (absolute values, 0..31, in luma samples) and a grain value
// drawn for it. Kernels read only ref1 and ref2. Little-endian layout: ref1 in
// bits 0..7, ref2 in bits 8..15, grain_delta in bits 16..31.
struct ref_info {
    int8_t ref1;
    int8_t ref2;
    int16_t grain_delta;
};
static_assert(sizeof(ref_info) == 4, "ref_info is one 32-bit word");

// A per-plane cache slot in the core. Kernels that cache per-plane data
// install it with a compare-and-swap of `data` from null, after storing
// `release`; the core calls release(data) when it rebuilds its tables and
// when it is destroyed. The first call on an empty slot claims the build
// (`building`, under `build_lock`); the calls that come while it builds wait
// on `built` until the record is published or the build is given up, so
// that the record is built once.
using context_release_fn = void (*)(void* data);

struct process_plane_context {
    std::atomic<void*> data{nullptr};
    std::atomic<context_release_fn> release{nullptr};
    std::mutex build_lock;
    std::condition_variable built;
    bool building = false;  // under build_lock

    // Calls release(data) when data is non-null, then empties the slot.
    // Only for the owner, when no kernel call can be running.
    void release_data() {
        void* d = data.load(std::memory_order_acquire);
        context_release_fn fn = release.load(std::memory_order_acquire);
        if (d && fn) {
            fn(d);
        }
        data.store(nullptr, std::memory_order_release);
        release.store(nullptr, std::memory_order_release);
    }
};

// Everything a kernel needs for one plane; built anew (zeroed) per call.
struct process_plane_params {
    const uint8_t* src_plane_ptr;
    int32_t src_pitch;
    uint8_t* dst_plane_ptr;
    int32_t dst_pitch;
    int32_t plane_width_in_pixels;
    int32_t plane_height_in_pixels;
    int32_t input_mode;   // pixel mode of the source
    int32_t input_depth;  // significant bits of a source sample
    int32_t output_mode;  // 2 when output_depth > 8, else 0
    int32_t output_depth;
    uint16_t threshold;   // internal scale
    const ref_info* info_ptr_base;
    int32_t info_stride;
    const int16_t* grain_buffer;  // advanced to this frame's grain
    int32_t grain_buffer_stride;  // equal to info_stride
    uint8_t width_subsampling;
    uint8_t height_subsampling;
    int32_t pixel_max;  // internal scale
    int32_t pixel_min;  // internal scale
    // Error diffusion only: the error rows, 16-byte aligned, of
    // error_diffusion_storage_bytes(plane_width_in_pixels) bytes, private to
    // the call while it runs. The caller obtains them (and reports when it
    // cannot); a diffusion kernel handed none aborts.
    void* diffusion_storage;
};

// The error rows of a diffusion call: one block of storage that serves
// whichever family the core has chosen, so its size is the largest any
// family needs for the width.
//  - x86 (SSE2, SSE4.1, AVX2): the values of `x86_diffusion_rows` rows and
//    the finished error cells of the row below them, each row padded by
//    `x86_diffusion_row_padding` words (the columns a skewed row reaches
//    before 0 and past the width): x86_diffusion_row_words(width) words a
//    row;
//  - NEON: the finished error cells of the row below its group, width
//    words (its values live on the call's stack);
//  - the reference kernel: two rows of width + 2 cells.
constexpr int32_t x86_diffusion_rows = 16;
constexpr int32_t x86_diffusion_row_padding = 112;

// Defined once, at the baseline (diffusion_storage.cpp): this header is
// compiled into the instruction-set units too, and a function with external
// linkage defined here would be a weak symbol in each of them, of which the
// linker keeps any one, also a copy built for a wider instruction set.
std::size_t x86_diffusion_row_words(int32_t width);
std::size_t error_diffusion_storage_bytes(int32_t width);

using deband_kernel_fn = void (*)(const process_plane_params* params,
                                  process_plane_context* context);

// variant = sample_mode * 2 + (blur_first ? 0 : 1) - 1, in 1..4.
constexpr int kernel_variant(int sample_mode, bool blur_first) {
    return sample_mode * 2 + (blur_first ? 0 : 1) - 1;
}

// The processor levels of the kernel table: opt 0..3, which a caller may
// name, and level 4 (AVX2), which only opt -1 picks.
constexpr int kernel_levels = 5;
constexpr int auto_only_level = 4;

// Indexed by dither_algo (1..4), level (0..4) and variant (1..4); index 0 of
// the first and last level is empty.
extern const deband_kernel_fn deband_kernel_table[5][kernel_levels][5];

// The name of the kernel family in each level column of this build's table:
// "reference", "SSE2", "SSE4.1", "AVX2" or "NEON".
extern const char* const kernel_family_names[kernel_levels];

}  // namespace kalvo
