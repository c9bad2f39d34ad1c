// The kernel call interface: what the core hands a kernel for one plane of
// one frame, the per-plane cache slot, and the kernel set each family
// defines (the table of the sets is kernels/kernel_table.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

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
    // Error diffusion only: the error rows, 16-byte aligned, of at least
    // the kernel set's diffusion_storage_bytes(plane_width_in_pixels) bytes, private to
    // the call while it runs. The caller obtains them (and reports when it
    // cannot); a diffusion kernel handed none aborts.
    void* diffusion_storage;
};

using deband_kernel_fn = void (*)(const process_plane_params* params,
                                  process_plane_context* context);

// The values of the C interface's dither_algo and sample_mode, named.
// dither_algo 4 is computed as 1.
enum class dither_algorithm : int32_t { none = 1, ordered = 2, error_diffusion = 3, none_as_well = 4 };
enum class sample_pattern : int32_t { two_references = 1, four_references = 2 };

using platform::kernel_family;  // each family is one kernel set

// What a kernel does with the bits the output drops: the three forms of a
// kernel set.
enum class dither_form : int32_t { truncation = 0, ordered = 1, error_diffusion = 2 };
constexpr int dither_forms = 3;

constexpr dither_form form_of(dither_algorithm d) {
    return d == dither_algorithm::ordered           ? dither_form::ordered
           : d == dither_algorithm::error_diffusion ? dither_form::error_diffusion
                                                    : dither_form::truncation;
}

// One family's kernels: one for each dither form, sample mode and
// blur_first, and the bytes of error rows its diffusion kernels need for a
// plane of `width` samples. Each instruction-set unit defines one, built by
// make_kernel_set.
struct kernel_set {
    kernel_family family;
    // [form][sample_mode - 1][blur_first ? 0 : 1]
    deband_kernel_fn kernels[dither_forms][2][2];
    std::size_t (*diffusion_storage_bytes)(int32_t width);

    deband_kernel_fn kernel(dither_form form, sample_pattern mode, bool blur_first) const {
        return kernels[static_cast<int>(form)][static_cast<int>(mode) - 1][blur_first ? 0 : 1];
    }
};

namespace {

// A kernel set from `Kernels::at<sample_mode, blur_first, dither_algo>`, the
// kernel of each combination (dither_algo 1, 2 and 3 for the three forms).
template <typename Kernels>
constexpr kernel_set make_kernel_set(kernel_family family, std::size_t (*diffusion_storage_bytes)(int32_t)) {
    return {family,
            {{{Kernels::template at<1, true, 1>, Kernels::template at<1, false, 1>},
              {Kernels::template at<2, true, 1>, Kernels::template at<2, false, 1>}},
             {{Kernels::template at<1, true, 2>, Kernels::template at<1, false, 2>},
              {Kernels::template at<2, true, 2>, Kernels::template at<2, false, 2>}},
             {{Kernels::template at<1, true, 3>, Kernels::template at<1, false, 3>},
              {Kernels::template at<2, true, 3>, Kernels::template at<2, false, 3>}}},
            diffusion_storage_bytes};
}

}  // namespace

}  // namespace kalvo
