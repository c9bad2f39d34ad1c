// The core: one per stream. It holds copies of the caller's records (the
// parameters on the internal scale), the random tables drawn once at
// creation, one cache slot per plane and the kernel chosen for the stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "include/kalvo.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"
#include "platform/platform.h"

namespace kalvo {

// The error rows of the core's error-diffusion calls, kept for the core's
// life: a call takes a block, or obtains a new one when every block is in
// use (so there are as many blocks as calls have run at once), and gives it
// back when it returns. Blocks are parked in a fixed set of slots by atomic
// exchange; a block given back when every slot is taken is freed.
class diffusion_storage_pool {
public:
    static constexpr int slots = 64;

    diffusion_storage_pool() = default;
    ~diffusion_storage_pool();
    diffusion_storage_pool(const diffusion_storage_pool&) = delete;
    diffusion_storage_pool& operator=(const diffusion_storage_pool&) = delete;

    // Blocks of `bytes` bytes from now on, with one obtained at once; false
    // when it cannot be. Only while no call runs.
    bool prepare(std::size_t bytes);
    // A block, or null when a new one is needed and cannot be obtained.
    void* acquire();
    void release(void* block);

private:
    std::size_t bytes_ = 0;
    std::atomic<void*> parked_[slots] = {};
};

}  // namespace kalvo

struct kalvo_core_t {
public:
    // Null tables, copies of both records (the parameters already
    // validated and scaled), empty context slots. The caller then runs
    // init_tables and choose_kernel.
    kalvo_core_t(const _kalvo_video_info_t& video_info, const _kalvo_params_t& params);
    virtual ~kalvo_core_t();

    kalvo_core_t(const kalvo_core_t&) = delete;
    kalvo_core_t& operator=(const kalvo_core_t&) = delete;

    // Draws every random table from the seed. Frees and releases what the
    // core already holds first, so running it again rebuilds identical tables.
    // Returns false, with every table freed, when an allocation fails.
    // Draws on up to as many threads as the system has processors.
    bool init_tables();
    // The same on up to `threads` threads (the calling one among them); 0
    // draws everything in one pass on the calling thread. The tables are the
    // same whatever the number.
    bool init_tables(int threads);

    // Picks `kernel` from the kernel set of the processor level that opt
    // resolves to, by dither_algo, sample_mode and blur_first.
    void choose_kernel(const kalvo::platform::cpu_features& features);

    // The kernel for a plane with this source pitch: `kernel`, or the
    // reference kernel of the same variant when the pitch is too large for
    // the vector kernels' 32-bit offsets.
    kalvo::deband_kernel_fn kernel_for_pitch(int src_pitch) const;

    // Obtains the first block of error rows when the stream diffuses
    // errors; false when it cannot be obtained.
    bool prepare_diffusion_storage();

    // One plane of one frame; RESULT_SUCCESS, RESULT_INVALID_ARGUMENT, or
    // RESULT_OUT_OF_MEMORY when error rows for the call cannot be obtained
    // (nothing is written then).
    int process_plane(int frame_index, int plane, unsigned char* dst_frame_ptr, int dst_pitch,
                      const unsigned char* src_frame_ptr, int src_pitch);

    // Table geometry.
    int32_t ref_stride_luma() const;
    int32_t ref_stride_chroma() const;
    int32_t chroma_width() const;
    int32_t chroma_height() const;
    // Grain entries one frame may use: ((width + 255) & ~127) * height.
    int64_t grain_frame_size() const;
    // Entries of each grain table (three frames' worth with dynamic grain).
    int64_t grain_table_entries() const;

    kalvo::deband_kernel_fn kernel = nullptr;
    kalvo::ref_info* ref_info_y = nullptr;
    kalvo::ref_info* ref_info_cb = nullptr;
    kalvo::ref_info* ref_info_cr = nullptr;
    kalvo::process_plane_context context_y;
    kalvo::process_plane_context context_cb;
    kalvo::process_plane_context context_cr;
    int16_t* grain_luma = nullptr;
    int16_t* grain_chroma = nullptr;
    int32_t* grain_offsets = nullptr;
    _kalvo_video_info_t video_info;
    _kalvo_params_t params;
    kalvo::diffusion_storage_pool diffusion_storage;

private:
    // Frees the three reference tables, the grain tables and the offsets.
    void free_tables();
    // Releases the three context slots in the order Y, Cb, Cr.
    void release_contexts();
};
