// The reference and grain tables, drawn once per core from one random state
// in one fixed order: that order is what makes the output reproducible.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/core.h"
#include "core/random.h"

namespace {

// Every index a kernel forms into a table (a frame's grain start plus
// row * stride + column) stays below the entries of the largest table, so
// bounding every table to this many entries keeps all indexing, including
// 32-bit grain offsets, inside int32.
constexpr int64_t max_table_entries = std::numeric_limits<int32_t>::max();

// Bytes of `count` elements of `size` bytes, or false when that does not fit
// an allocation size.
bool byte_size(int64_t count, std::size_t size, std::size_t& bytes) {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (count <= 0 || static_cast<uint64_t>(count) > limit / size) {
        return false;
    }
    bytes = static_cast<std::size_t>(static_cast<uint64_t>(count) * size);
    return true;
}

// The tables are large (at 2160p some 90 MB) and written once, right after
// their allocation: in large pages that first writing takes a page fault per
// large page instead of one per small page. Freed with free_large_buffer.
template <typename T>
T* allocate_table(int64_t count) {
    std::size_t bytes = 0;
    if (!byte_size(count, sizeof(T), bytes)) {
        return nullptr;
    }
    return static_cast<T*>(kalvo::platform::allocate_large_buffer(bytes));
}

void zero_entries(kalvo::ref_info* first, int32_t count) {
    if (count > 0) {
        std::memset(first, 0, static_cast<std::size_t>(count) * sizeof(kalvo::ref_info));
    }
}

}  // namespace

bool kalvo_core_t::init_tables() {
    free_tables();
    release_contexts();

    const _kalvo_video_info_t& vi = video_info;
    // Only validated descriptions reach here through kalvo_create; anything
    // else cannot describe a table.
    if (vi.width < 1 || vi.height < 1 || vi.num_frames < 1 ||
        vi.chroma_width_subsampling < 0 || vi.chroma_width_subsampling > 4 ||
        vi.chroma_height_subsampling < 0 || vi.chroma_height_subsampling > 4 ||
        chroma_width() < 1 || chroma_height() < 1) {
        return false;
    }
    // Descriptions too large for the tables fail like an allocation. The
    // frame size bounds every reference table too (rows * stride of each
    // plane is at most one frame's grain), so the strides below cannot wrap.
    const int64_t frame_size = grain_frame_size();
    const int64_t frames_per_table = params.dynamic_grain ? 3 : 1;
    if (frame_size > max_table_entries / frames_per_table) {
        return false;
    }
    const int64_t grain_entries = frame_size * frames_per_table;

    const int32_t W = vi.width;
    const int32_t H = vi.height;
    const int32_t cws = vi.chroma_width_subsampling;
    const int32_t chs = vi.chroma_height_subsampling;
    const int32_t chroma_w = chroma_width();
    const int32_t chroma_h = chroma_height();
    const int32_t stride_y = ref_stride_luma();
    const int32_t stride_c = ref_stride_chroma();
    const int64_t luma_entries = static_cast<int64_t>(stride_y) * H;
    const int64_t chroma_entries = static_cast<int64_t>(stride_c) * chroma_h;

    kalvo::random_state state =
        kalvo::initial_random_state(params.seed, vi.width, vi.height, vi.num_frames);

    // Everything is allocated before the first draw, so a failure costs no
    // drawing and leaves nothing behind.
    ref_info_y = allocate_table<kalvo::ref_info>(luma_entries);
    ref_info_cb = allocate_table<kalvo::ref_info>(chroma_entries);
    ref_info_cr = allocate_table<kalvo::ref_info>(chroma_entries);
    grain_luma = allocate_table<int16_t>(grain_entries);
    grain_chroma = allocate_table<int16_t>(grain_entries);
    if (params.dynamic_grain) {
        grain_offsets = allocate_table<int32_t>(vi.num_frames);
    }
    if (!ref_info_y || !ref_info_cb || !ref_info_cr || !grain_luma || !grain_chroma ||
        (params.dynamic_grain && !grain_offsets)) {
        free_tables();
        return false;
    }

    const int algo_ref = params.random_algo_ref;
    const int algo_grain = params.random_algo_grain;
    const double param_ref = params.random_param_ref;
    const double param_grain = params.random_param_grain;
    const int grain_y = params.grainY;
    const int grain_c = params.grainC;
    const bool both_axes = params.sample_mode == 2;
    const int32_t row_mask = (1 << chs) - 1;
    const int32_t column_mask = (1 << cws) - 1;

    for (int32_t i = 0; i < H; ++i) {
        kalvo::ref_info* luma_row = ref_info_y + static_cast<std::ptrdiff_t>(i) * stride_y;
        const bool chroma_row = (i & row_mask) == 0;
        const int32_t ci = i >> chs;
        kalvo::ref_info* cb_row = nullptr;
        kalvo::ref_info* cr_row = nullptr;
        if (chroma_row && ci < chroma_h) {
            cb_row = ref_info_cb + static_cast<std::ptrdiff_t>(ci) * stride_c;
            cr_row = ref_info_cr + static_cast<std::ptrdiff_t>(ci) * stride_c;
        }
        const int32_t row_distance = std::min({params.range, i, H - 1 - i});
        // The draws below store every entry inside the planes, so only the
        // entries between a plane's width and its stride need zeroing.
        zero_entries(luma_row + W, stride_y - W);
        if (cb_row) {
            zero_entries(cb_row + chroma_w, stride_c - chroma_w);
            zero_entries(cr_row + chroma_w, stride_c - chroma_w);
        }

        for (int32_t j = 0; j < W; ++j) {
            const int g = kalvo::random_sample(algo_grain, state, grain_y, param_grain);

            const int32_t d = both_axes ? std::min({row_distance, j, W - 1 - j}) : row_distance;
            int ref1 = 0;
            int ref2 = 0;
            if (d > 0) {
                ref1 = kalvo::random_sample(algo_ref, state, d, param_ref);
                if (both_axes) {
                    ref2 = kalvo::random_sample(algo_ref, state, d, param_ref);
                }
                ref1 = std::abs(ref1);
                ref2 = std::abs(ref2);
            }
            const auto r1 = static_cast<int8_t>(ref1);
            const auto r2 = static_cast<int8_t>(ref2);
            luma_row[j] = kalvo::ref_info{r1, r2, static_cast<int16_t>(g)};

            if (chroma_row && (j & column_mask) == 0) {
                const int gb = kalvo::random_sample(algo_grain, state, grain_c, param_grain);
                const int gr = kalvo::random_sample(algo_grain, state, grain_c, param_grain);
                // Positions past the chroma plane (a luma size that is not a
                // multiple of the subsampling factor) draw but store nothing.
                const int32_t cj = j >> cws;
                if (cb_row && cj < chroma_w) {
                    cb_row[cj] = kalvo::ref_info{r1, r2, static_cast<int16_t>(gb)};
                    cr_row[cj] = kalvo::ref_info{r1, r2, static_cast<int16_t>(gr)};
                }
            }
        }
    }

    for (int64_t k = 0; k < grain_entries; ++k) {
        grain_luma[k] =
            static_cast<int16_t>(kalvo::random_sample(algo_grain, state, grain_y, param_grain));
    }
    for (int64_t k = 0; k < grain_entries; ++k) {
        grain_chroma[k] =
            static_cast<int16_t>(kalvo::random_sample(algo_grain, state, grain_c, param_grain));
    }

    if (params.dynamic_grain) {
        // Each frame's grain starts 16-aligned somewhere in 0 .. 2 * frame_size,
        // so a whole frame's window always lies inside the three-frame table.
        const auto frame = static_cast<int32_t>(frame_size);
        for (int32_t f = 0; f < vi.num_frames; ++f) {
            const int m = kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, state, frame, 1.0);
            grain_offsets[f] = (frame + m) & ~int32_t{15};
        }
    }
    return true;
}
