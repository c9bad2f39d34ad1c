// Core creation, validation, destruction and plane processing.
#include "core/core.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/param_table.h"

namespace {

// Writes a formatted message into the caller's buffer, bounded to its size
// and always terminated; nothing when the buffer is null or has no room.
void write_message(char* buffer, int size, const char* format, ...) {
    // A negative size would turn into a huge size_t in the vsnprintf call.
    if (!buffer || size <= 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, static_cast<std::size_t>(size), format, args);
    va_end(args);
    buffer[size - 1] = '\0';
}

// The checks of the pointers and the video description, in their fixed
// order; returns the text of the first condition that holds, or null.
const char* first_invalid_condition(const _kalvo_video_info_t* vi, const _kalvo_params_t* params) {
    // The null checks come first because the later conditions read through vi. When several
    // conditions hold, only the earliest is reported, so the order decides which message the
    // caller sees.
    if (!vi) return "!video_info_in";
    if (!params) return "!params_in";
    if (vi->width < 16) return "video_info.width < 16";
    if (vi->height < 16) return "video_info.height < 16";
    // The cast folds both ends into one comparison: -1 becomes 4294967295, which is above 4. The
    // limit also keeps the shifts by this factor defined, and with a width of at least 16 a chroma
    // row has at least 16 >> 4 = 1 sample.
    if (static_cast<uint32_t>(vi->chroma_width_subsampling) > 4)
        return "video_info.chroma_width_subsampling < 0 || video_info.chroma_width_subsampling > 4";
    if (static_cast<uint32_t>(vi->chroma_height_subsampling) > 4)
        return "video_info.chroma_height_subsampling < 0 || video_info.chroma_height_subsampling > 4";
    // process_plane takes the frame index modulo num_frames, so zero must not get through.
    if (vi->num_frames <= 0) return "video_info.num_frames <= 0";
    if (vi->depth < 8 || vi->depth > kalvo::INTERNAL_BIT_DEPTH)
        return "video_info.depth < 8 || video_info.depth > INTERNAL_BIT_DEPTH";
    if (vi->pixel_mode < 0 || vi->pixel_mode >= PIXEL_MODE_COUNT)
        return "video_info.pixel_mode < 0 || video_info.pixel_mode >= PIXEL_MODE_COUNT";
    // Together with the next check this makes depth 8 and LOW_BIT_DEPTH imply each other, which
    // the plain copy in process_plane relies on.
    if (vi->pixel_mode == LOW_BIT_DEPTH && vi->depth != 8)
        return "video_info.pixel_mode == LOW_BIT_DEPTH && video_info.depth != 8";
    if (vi->pixel_mode != LOW_BIT_DEPTH && vi->depth == 8)
        return "video_info.pixel_mode != LOW_BIT_DEPTH && video_info.depth == 8";
    // No processing is defined for the reserved mode.
    if (vi->pixel_mode == HIGH_BIT_DEPTH_RESERVED)
        return "video_info.pixel_mode == HIGH_BIT_DEPTH_RESERVED";
    // A luma size that is not a multiple of the chroma factor would let the
    // shifted reference distances point past the edge of a chroma plane.
    if (vi->width % (1 << vi->chroma_width_subsampling) != 0)
        return "video_info.width % (1 << video_info.chroma_width_subsampling) != 0";
    if (vi->height % (1 << vi->chroma_height_subsampling) != 0)
        return "video_info.height % (1 << video_info.chroma_height_subsampling) != 0";
    return nullptr;
}

// The first integer parameter outside the bounds creation accepts, in the
// table's order with the output depth last (it is resolved from the stream
// just before); null when every one is inside.
const kalvo::param_info* first_parameter_out_of_bounds(const _kalvo_params_t& p) {
    for (const bool depth : {false, true}) {
        for (const kalvo::param_info& info : kalvo::param_table) {
            const bool is_depth = info.kind == kalvo::param_kind::depth;
            if (!kalvo::is_integer_kind(info.kind) || is_depth != depth) {
                continue;
            }
            const int64_t value = kalvo::integer_value(p, info);
            if (value < info.min || value > info.max) {
                return &info;
            }
        }
    }
    return nullptr;
}

// The bytes a plane spans, [first, end), from its pointer, pitch (which may
// be negative), row count and bytes per row. Addresses are compared as
// integers: comparing pointers into different objects is undefined.
struct byte_extent {
    uintptr_t first;
    uintptr_t end;
};

byte_extent plane_extent(const void* plane, int pitch, int rows, std::size_t row_bytes) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(plane);
    const int64_t wide_pitch = pitch;
    const auto step = static_cast<uintptr_t>(wide_pitch < 0 ? -wide_pitch : wide_pitch);
    const uintptr_t span = step * static_cast<uintptr_t>(rows > 0 ? rows - 1 : 0);
    if (pitch < 0) {
        return {base - span, base + row_bytes};
    }
    return {base, base + span + row_bytes};
}

bool extents_overlap(const byte_extent& a, const byte_extent& b) {
    return a.first < b.end && b.first < a.end;
}

}  // namespace

namespace kalvo {

diffusion_storage_pool::~diffusion_storage_pool() {
    for (std::atomic<void*>& slot : parked_) {
        platform::aligned_free(slot.exchange(nullptr));
    }
}

bool diffusion_storage_pool::prepare(std::size_t bytes) {
    for (std::atomic<void*>& slot : parked_) {
        platform::aligned_free(slot.exchange(nullptr));
    }
    bytes_ = bytes;
    void* block = platform::aligned_malloc(bytes_, 16);
    if (!block) {
        return false;
    }
    parked_[0].store(block, std::memory_order_release);
    return true;
}

void* diffusion_storage_pool::acquire() {
    for (std::atomic<void*>& slot : parked_) {
        if (slot.load(std::memory_order_relaxed)) {
            if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) {
                return block;
            }
        }
    }
    return platform::aligned_malloc(bytes_, 16);
}

void diffusion_storage_pool::release(void* block) {
    for (std::atomic<void*>& slot : parked_) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block, std::memory_order_release, std::memory_order_relaxed)) {
            return;
        }
    }
    platform::aligned_free(block);
}

}  // namespace kalvo

kalvo_core_t::kalvo_core_t(const _kalvo_video_info_t& vi, const _kalvo_params_t& p)
    : video_info(vi), params(p) {}

kalvo_core_t::~kalvo_core_t() {
    free_tables();
    release_contexts();
}

// Each pointer is nulled after it is freed, so the destructor can follow a failed init_tables
// without freeing a table twice. process_plane also reads a null grain_offsets as "no offset per
// frame".
void kalvo_core_t::free_tables() {
    // Every table comes from allocate_table (core/tables.cpp).
    using kalvo::platform::free_large_buffer;
    free_large_buffer(ref_info_y);
    free_large_buffer(ref_info_cb);
    free_large_buffer(ref_info_cr);
    ref_info_y = ref_info_cb = ref_info_cr = nullptr;
    free_large_buffer(grain_luma);
    free_large_buffer(grain_chroma);
    grain_luma = grain_chroma = nullptr;
    free_large_buffer(grain_offsets);
    grain_offsets = nullptr;
}

void kalvo_core_t::release_contexts() {
    context_y.release_data();
    context_cb.release_data();
    context_cr.release_data();
}

int32_t kalvo_core_t::chroma_width() const {
    // The shift loses nothing, because creation rejects a width that is not a multiple of the
    // chroma factor.
    return video_info.width >> video_info.chroma_width_subsampling;
}

int32_t kalvo_core_t::chroma_height() const {
    return video_info.height >> video_info.chroma_height_subsampling;
}

// Rounds the width up to a multiple of 16: 1920 stays 1920, and 1921 gives (1920 | 15) + 1 = 1936.
int32_t kalvo_core_t::ref_stride_luma() const { return ((video_info.width - 1) | 15) + 1; }

int32_t kalvo_core_t::ref_stride_chroma() const { return ((chroma_width() - 1) | 15) + 1; }

int64_t kalvo_core_t::grain_frame_size() const {
    // For 1920 x 1080 this is (2175 & ~127) * 1080 = 2048 * 1080 = 2211840 entries. The rounded
    // width is at least 128 above the real one, so it covers the row stride too. The product is
    // formed in 64 bits.
    return ((static_cast<int64_t>(video_info.width) + 255) & ~int64_t{127}) * video_info.height;
}

int64_t kalvo_core_t::grain_table_entries() const {
    return grain_frame_size() * (params.dynamic_grain ? 3 : 1);
}

void kalvo_core_t::choose_kernel(const kalvo::platform::cpu_features& features) {
    const int opt = kalvo::resolve_opt(params.opt, features);
    kernel = kalvo::kernel_at(opt, params.dither_algo, params.sample_mode, params.blur_first);
}

bool kalvo_core_t::prepare_diffusion_storage() {
    if (params.dither_algo != 3) {
        return true;
    }
    // The luma plane is the widest; every plane's calls share the blocks.
    return diffusion_storage.prepare(kalvo::error_diffusion_storage_bytes(video_info.width));
}

kalvo::deband_kernel_fn kalvo_core_t::kernel_for_pitch(int src_pitch) const {
    // The vector kernels form their reference offsets (up to 31 rows times
    // the pitch, plus a few samples) as 32-bit products; a pitch that would
    // wrap them is served by the reference kernel, which stores the same
    // samples.
    const int64_t largest_vector_pitch = (int64_t{INT32_MAX} - 64) / 31;
    const int64_t pitch = src_pitch;
    if (pitch > largest_vector_pitch || -pitch > largest_vector_pitch) {
        return kalvo::kernel_at(0, params.dither_algo, params.sample_mode, params.blur_first);
    }
    return kernel;
}

int kalvo_core_t::process_plane(int frame_index, int plane, unsigned char* dst_frame_ptr,
                                int dst_pitch, const unsigned char* src_frame_ptr, int src_pitch) {
    // A missing plane would be dereferenced by the copy or the kernel.
    if (!dst_frame_ptr || !src_frame_ptr) {
        return RESULT_INVALID_ARGUMENT;
    }
    kalvo::process_plane_params block;
    std::memset(&block, 0, sizeof(block));
    block.src_plane_ptr = src_frame_ptr;
    block.src_pitch = src_pitch;
    block.dst_plane_ptr = dst_frame_ptr;
    block.dst_pitch = dst_pitch;
    block.input_mode = video_info.pixel_mode;
    block.input_depth = video_info.depth;
    block.output_depth = params.output_depth;
    block.output_mode = params.output_depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;

    const bool tv = params.keep_tv_range;
    int grain_strength = 0;
    const int16_t* grain_table = nullptr;
    kalvo::process_plane_context* context = nullptr;
    switch (plane) {
        case PLANE_Y:
            block.plane_width_in_pixels = video_info.width;
            block.plane_height_in_pixels = video_info.height;
            block.threshold = params.Y;
            block.info_ptr_base = ref_info_y;
            block.info_stride = ref_stride_luma();
            grain_table = grain_luma;
            grain_strength = params.grainY;
            block.pixel_max = tv ? 0xEB00 : 0xFFFF;
            block.pixel_min = tv ? 0x1000 : 0;
            context = &context_y;
            break;
        case PLANE_CB:
        case PLANE_CR:
            block.plane_width_in_pixels = chroma_width();
            block.plane_height_in_pixels = chroma_height();
            block.width_subsampling = static_cast<uint8_t>(video_info.chroma_width_subsampling);
            block.height_subsampling = static_cast<uint8_t>(video_info.chroma_height_subsampling);
            block.threshold = plane == PLANE_CB ? params.Cb : params.Cr;
            block.info_ptr_base = plane == PLANE_CB ? ref_info_cb : ref_info_cr;
            block.info_stride = ref_stride_chroma();
            grain_table = grain_chroma;
            grain_strength = params.grainC;
            block.pixel_max = tv ? 0xF000 : 0xFFFF;
            block.pixel_min = tv ? 0x1000 : 0;
            context = plane == PLANE_CB ? &context_cb : &context_cr;
            break;
        default:
            return RESULT_INVALID_ARGUMENT;
    }
    block.grain_buffer_stride = block.info_stride;

    // The kernels read rows of the source around the one they write: a
    // destination sharing bytes with the source would be read back after
    // being written, differently by each kernel family.
    const int rows = block.plane_height_in_pixels;
    const auto width = static_cast<std::size_t>(block.plane_width_in_pixels);
    const std::size_t src_row_bytes = width * (block.input_mode == HIGH_BIT_DEPTH_NATIVE ? 2 : 1);
    const std::size_t dst_row_bytes = width * (block.output_mode == HIGH_BIT_DEPTH_NATIVE ? 2 : 1);
    if (extents_overlap(plane_extent(src_frame_ptr, src_pitch, rows, src_row_bytes),
                        plane_extent(dst_frame_ptr, dst_pitch, rows, dst_row_bytes))) {
        return RESULT_OVERLAPPING_PLANES;
    }

    block.grain_buffer = grain_table;
    if (grain_offsets) {
        // A negative frame index wraps into 0..num_frames-1 like any other.
        int index = frame_index % video_info.num_frames;
        if (index < 0) {
            index += video_info.num_frames;
        }
        block.grain_buffer = grain_table + grain_offsets[index];
    }

    if (block.input_depth == block.output_depth && grain_strength == 0 && block.threshold == 0) {
        const std::size_t row_size = static_cast<std::size_t>(block.plane_width_in_pixels) *
                                     (block.input_mode == HIGH_BIT_DEPTH_NATIVE ? 2 : 1);
        const int height = block.plane_height_in_pixels;
        if (row_size == static_cast<std::size_t>(src_pitch) &&
            row_size == static_cast<std::size_t>(dst_pitch)) {
            std::memcpy(dst_frame_ptr, src_frame_ptr, row_size * static_cast<std::size_t>(height));
        } else {
            const unsigned char* s = src_frame_ptr;
            unsigned char* d = dst_frame_ptr;
            for (int row = 0; row < height; ++row) {
                std::memcpy(d, s, row_size);
                s += src_pitch;
                d += dst_pitch;
            }
        }
        return RESULT_SUCCESS;
    }

    if (params.dither_algo == 3) {
        block.diffusion_storage = diffusion_storage.acquire();
        if (!block.diffusion_storage) {
            return RESULT_OUT_OF_MEMORY;
        }
    }
    kernel_for_pitch(src_pitch)(&block, context);
    if (block.diffusion_storage) {
        diffusion_storage.release(block.diffusion_storage);
    }
    return RESULT_SUCCESS;
}

extern "C" {

KALVO_API int kalvo_create(const _kalvo_video_info_t* video_info_in,
                           const _kalvo_params_t* params_in, kalvo_core_t** core_out,
                           char* error_msg, int error_msg_size, int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (core_out) {
        *core_out = nullptr;
    }
    if (error_msg && error_msg_size > 0) {
        error_msg[0] = '\0';
    }

    if (const char* condition = first_invalid_condition(video_info_in, params_in)) {
        write_message(error_msg, error_msg_size, "Invalid parameter condition: %s", condition);
        return RESULT_INVALID_ARGUMENT;
    }

    const _kalvo_video_info_t vi = *video_info_in;
    _kalvo_params_t p = *params_in;

    if (p.output_depth == -1) {
        p.output_depth = vi.depth;
    }

    // Plane processing is defined for output depths 8 to 16 only, which the
    // output depth's bounds say. Every field is checked as given, whatever
    // the output depth.
    if (const kalvo::param_info* b = first_parameter_out_of_bounds(p)) {
        write_message(error_msg, error_msg_size, "Invalid parameter %s, must be between %d and %d",
                      b->name, b->min, b->max);
        return RESULT_INVALID_ARGUMENT;
    }
    for (const kalvo::param_info& info : kalvo::param_table) {
        if (info.kind == kalvo::param_kind::real && !kalvo::value_accepted(p, info)) {
            write_message(error_msg, error_msg_size, "Invalid parameter %s, must be a finite number",
                          info.name);
            return RESULT_INVALID_ARGUMENT;
        }
    }
    // At 16 bits nothing is reduced: every dither algorithm stores as 4.
    if (p.output_depth == 16) {
        p.dither_algo = 4;
    }

    p.Y = static_cast<uint16_t>(p.Y * 4);
    p.Cb = static_cast<uint16_t>(p.Cb * 4);
    p.Cr = static_cast<uint16_t>(p.Cr * 4);
    p.grainY *= 4;
    p.grainC *= 4;

    if (!core_out) {
        write_message(error_msg, error_msg_size, "Invalid parameter condition: %s", "!core_out");
        return RESULT_INVALID_ARGUMENT;
    }

    kalvo_core_t* core = nullptr;
    if (kalvo::platform::allocation_may_proceed()) {
        core = new (std::nothrow) kalvo_core_t(vi, p);
    }
    if (!core) {
        return RESULT_OUT_OF_MEMORY;
    }
    if (!core->init_tables() || !core->prepare_diffusion_storage()) {
        delete core;
        return RESULT_OUT_OF_MEMORY;
    }
    core->choose_kernel(kalvo::platform::query_cpu_features());
    *core_out = core;
    return RESULT_SUCCESS;
}

KALVO_API int kalvo_process_plane(kalvo_core_t* core, int frame_index, kalvo_plane plane,
                                  unsigned char* dst_frame_ptr, int dst_pitch,
                                  const unsigned char* src_frame_ptr, int src_pitch) {
    if (!core) {
        return RESULT_INVALID_ARGUMENT;
    }
    return core->process_plane(frame_index, static_cast<int>(plane), dst_frame_ptr, dst_pitch,
                               src_frame_ptr, src_pitch);
}

KALVO_API int kalvo_destroy(kalvo_core_t* core) {
    // Deleting null does nothing, so a null core also returns RESULT_SUCCESS.
    delete core;
    return RESULT_SUCCESS;
}

}  // extern "C"
