// The reference and grain tables, drawn once per core from one random state
// in one fixed order: that order is what makes the output reproducible.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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

// What the draws of one build read and where they store.
struct draw_layout {
    int32_t width;
    int32_t height;
    int32_t chroma_width_shift;
    int32_t chroma_height_shift;
    int32_t chroma_width;
    int32_t chroma_height;
    int32_t stride_y;
    int32_t stride_c;
    int32_t range;
    bool both_axes;  // sample_mode 2: distances clipped on both axes, two per position
    int algo_ref;
    int algo_grain;
    double param_ref;
    double param_grain;
    int grain_y;
    int grain_c;
    kalvo::ref_info* ref_y;
    kalvo::ref_info* ref_cb;
    kalvo::ref_info* ref_cr;
};

// Draws of reference row i: a grain value for every luma position, the
// reference draws of the positions with a distance, and two chroma grain
// values for every chroma position of a chroma row, stored or not.
int64_t row_draws(const draw_layout& l, int32_t i) {
    int64_t draws = l.width;
    if (std::min({l.range, i, l.height - 1 - i}) > 0) {
        // In sample_mode 2 the first and last columns have distance 0.
        draws += l.both_axes ? 2 * int64_t{std::max(0, l.width - 2)} : l.width;
    }
    if ((i & ((1 << l.chroma_height_shift) - 1)) == 0) {
        const int32_t column_mask = (1 << l.chroma_width_shift) - 1;
        draws += 2 * int64_t{(l.width + column_mask) >> l.chroma_width_shift};
    }
    return draws;
}

// Rows first .. last - 1 of the three reference tables, drawn from `state`
// in the fixed order; returns the state after them.
kalvo::random_state draw_reference_rows(const draw_layout& l, kalvo::random_state state,
                                        int32_t first, int32_t last) {
    const int32_t W = l.width;
    const int32_t H = l.height;
    const int32_t row_mask = (1 << l.chroma_height_shift) - 1;
    const int32_t column_mask = (1 << l.chroma_width_shift) - 1;
    for (int32_t i = first; i < last; ++i) {
        kalvo::ref_info* luma_row = l.ref_y + static_cast<std::ptrdiff_t>(i) * l.stride_y;
        const bool chroma_row = (i & row_mask) == 0;
        const int32_t ci = i >> l.chroma_height_shift;
        kalvo::ref_info* cb_row = nullptr;
        kalvo::ref_info* cr_row = nullptr;
        if (chroma_row && ci < l.chroma_height) {
            cb_row = l.ref_cb + static_cast<std::ptrdiff_t>(ci) * l.stride_c;
            cr_row = l.ref_cr + static_cast<std::ptrdiff_t>(ci) * l.stride_c;
        }
        const int32_t row_distance = std::min({l.range, i, H - 1 - i});
        // The draws below store every entry inside the planes, so only the
        // entries between a plane's width and its stride need zeroing.
        zero_entries(luma_row + W, l.stride_y - W);
        if (cb_row) {
            zero_entries(cb_row + l.chroma_width, l.stride_c - l.chroma_width);
            zero_entries(cr_row + l.chroma_width, l.stride_c - l.chroma_width);
        }

        for (int32_t j = 0; j < W; ++j) {
            const int g = kalvo::random_sample(l.algo_grain, state, l.grain_y, l.param_grain);

            const int32_t d = l.both_axes ? std::min({row_distance, j, W - 1 - j}) : row_distance;
            int ref1 = 0;
            int ref2 = 0;
            if (d > 0) {
                ref1 = kalvo::random_sample(l.algo_ref, state, d, l.param_ref);
                if (l.both_axes) {
                    ref2 = kalvo::random_sample(l.algo_ref, state, d, l.param_ref);
                }
                ref1 = std::abs(ref1);
                ref2 = std::abs(ref2);
            }
            const auto r1 = static_cast<int8_t>(ref1);
            const auto r2 = static_cast<int8_t>(ref2);
            luma_row[j] = kalvo::ref_info{r1, r2, static_cast<int16_t>(g)};

            if (chroma_row && (j & column_mask) == 0) {
                const int gb = kalvo::random_sample(l.algo_grain, state, l.grain_c, l.param_grain);
                const int gr = kalvo::random_sample(l.algo_grain, state, l.grain_c, l.param_grain);
                // Positions past the chroma plane (a luma size that is not a
                // multiple of the subsampling factor) draw but store nothing.
                const int32_t cj = j >> l.chroma_width_shift;
                if (cb_row && cj < l.chroma_width) {
                    cb_row[cj] = kalvo::ref_info{r1, r2, static_cast<int16_t>(gb)};
                    cr_row[cj] = kalvo::ref_info{r1, r2, static_cast<int16_t>(gr)};
                }
            }
        }
    }
    return state;
}

// Entries first .. last - 1 of a grain table, drawn from `state`; returns
// the state after them.
kalvo::random_state draw_grain(int16_t* table, int64_t first, int64_t last, int algo, int range,
                               double param, kalvo::random_state state) {
    for (int64_t k = first; k < last; ++k) {
        table[k] = static_cast<int16_t>(kalvo::random_sample(algo, state, range, param));
    }
    return state;
}

// A part of a build drawn on its own: rows of the reference tables, or
// entries of a grain table, with the state the single pass has there.
struct draw_task {
    int16_t* grain;  // the grain table, or null for reference rows
    int range;       // of the grain draws
    int64_t first;
    int64_t last;
    kalvo::random_state state;
};

// About this many draws a part (a quarter of a millisecond or so): enough
// parts for the threads to share the work evenly, few enough for the jumps
// between them to cost nothing.
constexpr int64_t draws_per_task = int64_t{1} << 17;

// More threads than this would not draw a table any sooner.
constexpr int max_table_threads = 64;

// The parts of a build, taken in turn by the threads that draw them.
struct task_runner {
    const draw_layout* layout;
    const std::vector<draw_task>* tasks;
    std::atomic<std::size_t> next{0};

    void run() {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= tasks->size()) {
                return;
            }
            const draw_task& t = (*tasks)[k];
            if (t.grain) {
                draw_grain(t.grain, t.first, t.last, layout->algo_grain, t.range,
                           layout->param_grain, t.state);
            } else {
                draw_reference_rows(*layout, t.state, static_cast<int32_t>(t.first),
                                    static_cast<int32_t>(t.last));
            }
        }
    }
};

unsigned run_tasks_on_thread(void* runner) {
    static_cast<task_runner*>(runner)->run();
    return 0;
}

// Draws every part, on the calling thread and up to threads - 1 more. A
// thread that cannot start leaves its share to the others.
void run_tasks(const draw_layout& layout, const std::vector<draw_task>& tasks, int threads) {
    task_runner runner;
    runner.layout = &layout;
    runner.tasks = &tasks;
    const int helpers =
        static_cast<int>(std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(
                                                                 std::min(threads, max_table_threads)))) -
        1;
    kalvo::platform::thread* started[max_table_threads] = {};
    int count = 0;
    while (count < helpers &&
           kalvo::platform::thread_start(&started[count], run_tasks_on_thread, &runner) == 0) {
        ++count;
    }
    runner.run();
    for (int t = 0; t < count; ++t) {
        kalvo::platform::thread_join(started[t]);
        kalvo::platform::thread_close(started[t]);
    }
}

// Splits the reference rows into parts of whole rows of about
// draws_per_task draws, each with its own starting state; returns the state
// after the last row. Every draw of the rows uses the grain's generator.
kalvo::random_state split_reference_rows(std::vector<draw_task>& tasks, const draw_layout& l,
                                         kalvo::random_state state) {
    int32_t first = 0;
    int64_t draws = 0;
    for (int32_t i = 0; i < l.height; ++i) {
        draws += row_draws(l, i);
        if (draws >= draws_per_task || i == l.height - 1) {
            tasks.push_back(draw_task{nullptr, 0, first, i + 1, state});
            state = kalvo::random_jump(l.algo_grain, state, static_cast<uint64_t>(draws));
            first = i + 1;
            draws = 0;
        }
    }
    return state;
}

// Splits the `entries` draws of a grain table starting from `state` into
// parts of about draws_per_task, each with its own starting state; returns
// the state after them all.
kalvo::random_state split_grain(std::vector<draw_task>& tasks, int16_t* table, int64_t entries,
                                int range, int algo, kalvo::random_state state) {
    for (int64_t first = 0; first < entries; first += draws_per_task) {
        const int64_t last = std::min(entries, first + draws_per_task);
        tasks.push_back(draw_task{table, range, first, last, state});
        state = kalvo::random_jump(algo, state, static_cast<uint64_t>(last - first));
    }
    return state;
}

}  // namespace

bool kalvo_core_t::init_tables() {
    return init_tables(kalvo::platform::processor_count());
}

bool kalvo_core_t::init_tables(int threads) {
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

    draw_layout l;
    l.width = vi.width;
    l.height = vi.height;
    l.chroma_width_shift = vi.chroma_width_subsampling;
    l.chroma_height_shift = vi.chroma_height_subsampling;
    l.chroma_width = chroma_width();
    l.chroma_height = chroma_height();
    l.stride_y = ref_stride_luma();
    l.stride_c = ref_stride_chroma();
    l.range = params.range;
    l.both_axes = params.sample_mode == 2;
    l.algo_ref = params.random_algo_ref;
    l.algo_grain = params.random_algo_grain;
    l.param_ref = params.random_param_ref;
    l.param_grain = params.random_param_grain;
    l.grain_y = params.grainY;
    l.grain_c = params.grainC;
    const int64_t luma_entries = static_cast<int64_t>(l.stride_y) * l.height;
    const int64_t chroma_entries = static_cast<int64_t>(l.stride_c) * l.chroma_height;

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
    l.ref_y = ref_info_y;
    l.ref_cb = ref_info_cb;
    l.ref_cr = ref_info_cr;

    kalvo::random_state state =
        kalvo::initial_random_state(params.seed, vi.width, vi.height, vi.num_frames);

    // The draws share one state in one order. Where every draw of a stretch
    // advances it by one step of one uniform generator, the stretch is cut
    // into parts whose starting states are found by jumping ahead, and the
    // parts are drawn side by side: the entries are those of the single
    // pass, whatever the number of threads.
    const bool grain_jumps = threads > 0 && kalvo::jumpable(l.algo_grain);
    const bool has_reference_draws =
        l.range > 0 && l.height > 2 && (!l.both_axes || l.width > 2);
    const bool same_generator = (l.algo_ref == kalvo::RANDOM_ALGO_XORSHIFT) ==
                                    (l.algo_grain == kalvo::RANDOM_ALGO_XORSHIFT) &&
                                kalvo::jumpable(l.algo_ref);
    const bool rows_jump = grain_jumps && (!has_reference_draws || same_generator);

    std::vector<draw_task> tasks;
    bool split = grain_jumps;
    if (split) {
        try {
            tasks.reserve(static_cast<std::size_t>(
                (rows_jump ? l.height : 0) + 2 * (grain_entries / draws_per_task + 1)));
        } catch (const std::bad_alloc&) {
            split = false;  // drawn in one pass instead
        }
    }
    if (split && rows_jump) {
        state = split_reference_rows(tasks, l, state);
    } else {
        state = draw_reference_rows(l, state, 0, l.height);
    }
    if (split) {
        state = split_grain(tasks, grain_luma, grain_entries, l.grain_y, l.algo_grain, state);
        state = split_grain(tasks, grain_chroma, grain_entries, l.grain_c, l.algo_grain, state);
        run_tasks(l, tasks, threads);
    } else {
        state = draw_grain(grain_luma, 0, grain_entries, l.algo_grain, l.grain_y, l.param_grain, state);
        state = draw_grain(grain_chroma, 0, grain_entries, l.algo_grain, l.grain_c, l.param_grain, state);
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
