// Core creation: the table build draws every random value of a stream, so its
// time, with that of the first frame, is the cost of opening a stream. 4:2:0
// 8-bit at 1080p and 2160p with the default parameters, with dynamic grain
// (three frames of grain) and with both generators Gaussian; and the table
// build alone, in one pass and in parts side by side.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/core.h"
#include "core/random.h"
#include "include/kalvo.h"
#define KALVO_TEST_SUPPORT_NO_GTEST
#include "tests/support.h"

namespace {

// A stream's start runs in fresh memory, whose page faults are part of its
// cost. The C library would otherwise raise its threshold for mapping large
// blocks after the first one is freed and then hand the same memory to the
// next iteration; fixing the threshold keeps every large table and cache
// freshly mapped, as in a new process.
#if defined(__GLIBC__)
const bool fresh_large_blocks = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
#endif

enum class setup { defaults, dynamic_grain, gaussian };

void create_core(benchmark::State& state, int width, int height, setup kind) {
    const _kalvo_video_info_t vi = kalvo_test::video(width, height, 8, 1, 1, 1000);
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    if (kind == setup::dynamic_grain) {
        p.dynamic_grain = true;
    }
    if (kind == setup::gaussian) {
        p.random_algo_ref = kalvo::RANDOM_ALGO_GAUSSIAN;
        p.random_algo_grain = kalvo::RANDOM_ALGO_GAUSSIAN;
    }
    for (auto _ : state) {
        kalvo_core_t* core = nullptr;
        if (kalvo_create(&vi, &p, &core, nullptr, 0, INTERFACE_VERSION) != RESULT_SUCCESS) {
            state.SkipWithError("kalvo_create failed");
            break;
        }
        benchmark::DoNotOptimize(core);
        kalvo_destroy(core);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}

BENCHMARK_CAPTURE(create_core, 1080p_defaults, 1920, 1080, setup::defaults)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_core, 1080p_dynamic_grain, 1920, 1080, setup::dynamic_grain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_core, 1080p_gaussian, 1920, 1080, setup::gaussian)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_core, 2160p_defaults, 3840, 2160, setup::defaults)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_core, 2160p_dynamic_grain, 3840, 2160, setup::dynamic_grain)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(create_core, 2160p_gaussian, 3840, 2160, setup::gaussian)
    ->Unit(benchmark::kMillisecond);

// The table build alone, rebuilt on one core: drawn in one pass on the
// calling thread against in parts on one thread per processor (the way
// kalvo_create draws), the default parameters at 1080p and 2160p.
void table_build(benchmark::State& state, int width, int height, bool one_pass) {
    const _kalvo_video_info_t vi = kalvo_test::video(width, height, 8, 1, 1, 1000);
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    kalvo_core_t* core = nullptr;
    if (kalvo_create(&vi, &p, &core, nullptr, 0, INTERFACE_VERSION) != RESULT_SUCCESS) {
        state.SkipWithError("kalvo_create failed");
        return;
    }
    for (auto _ : state) {
        if (!(one_pass ? core->init_tables(0) : core->init_tables())) {
            state.SkipWithError("the tables could not be built");
            break;
        }
    }
    kalvo_destroy(core);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}

BENCHMARK_CAPTURE(table_build, 1080p_one_pass, 1920, 1080, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(table_build, 1080p_all_processors, 1920, 1080, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(table_build, 2160p_one_pass, 3840, 2160, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(table_build, 2160p_all_processors, 3840, 2160, false)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first frame of a stream: a new core, then its three planes, each of
// which builds the plane's offset cache in fresh memory as it goes, against
// a later frame of the same core. 4:2:0 with the default parameters (error
// diffusion), 8-bit at 1080p and 10-bit at 2160p.
struct frame_planes {
    int bytes;
    int width[3];
    int height[3];
    std::vector<unsigned char> src[3];
    std::vector<unsigned char> dst[3];

    frame_planes(const _kalvo_video_info_t& vi) : bytes(vi.depth > 8 ? 2 : 1) {
        for (int i = 0; i < 3; ++i) {
            width[i] = i == 0 ? vi.width : vi.width >> vi.chroma_width_subsampling;
            height[i] = i == 0 ? vi.height : vi.height >> vi.chroma_height_subsampling;
            const std::size_t size = static_cast<std::size_t>(width[i]) * height[i];
            src[i].resize(size * bytes);
            dst[i].resize(size * bytes);
            // A gradient with a little noise, inside the depth.
            for (std::size_t k = 0; k < size; ++k) {
                const uint32_t x = static_cast<uint32_t>(k % static_cast<std::size_t>(width[i]));
                const uint32_t level = (x * 40000u / static_cast<uint32_t>(width[i]) + 8000u +
                                        static_cast<uint32_t>((k * 2654435761u) >> 24)) >> (16 - vi.depth);
                kalvo_test::store_sample(&src[i][k * bytes], bytes, level);
            }
        }
    }

    bool process(kalvo_core_t* core, int frame_index) {
        const kalvo_plane codes[3] = {PLANE_Y, PLANE_CB, PLANE_CR};
        for (int i = 0; i < 3; ++i) {
            const int pitch = width[i] * bytes;
            if (kalvo_process_plane(core, frame_index, codes[i], dst[i].data(), pitch, src[i].data(), pitch) !=
                RESULT_SUCCESS) {
                return false;
            }
        }
        return true;
    }
};

// Times one frame: with `first`, the first frame of a new core (created and
// destroyed outside the timing), else a later frame of one core.
void frame_of_core(benchmark::State& state, int width, int height, int depth, bool first) {
    const _kalvo_video_info_t vi = kalvo_test::video(width, height, depth, 1, 1, 100);
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    frame_planes planes(vi);
    kalvo_core_t* kept = nullptr;
    if (!first && kalvo_create(&vi, &p, &kept, nullptr, 0, INTERFACE_VERSION) == RESULT_SUCCESS) {
        planes.process(kept, 0);
    }
    int frame = 1;
    for (auto _ : state) {
        kalvo_core_t* core = kept;
        if (first) {
            state.PauseTiming();
            if (kalvo_create(&vi, &p, &core, nullptr, 0, INTERFACE_VERSION) != RESULT_SUCCESS) {
                core = nullptr;
            }
            state.ResumeTiming();
        }
        if (!core || !planes.process(core, first ? 0 : frame++)) {
            state.SkipWithError("creation or processing failed");
            break;
        }
        benchmark::DoNotOptimize(planes.dst[0].data());
        benchmark::ClobberMemory();
        if (first) {
            state.PauseTiming();
            kalvo_destroy(core);
            state.ResumeTiming();
        }
    }
    kalvo_destroy(kept);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}

BENCHMARK_CAPTURE(frame_of_core, 1080p_first, 1920, 1080, 8, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frame_of_core, 1080p_later, 1920, 1080, 8, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frame_of_core, 2160p_10bit_first, 3840, 2160, 10, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(frame_of_core, 2160p_10bit_later, 3840, 2160, 10, false)->Unit(benchmark::kMillisecond);

// One draw of each generator, for the cost per value.
void draw(benchmark::State& state, int algo) {
    kalvo::random_state s = 0x953288FEu;
    int sum = 0;
    for (auto _ : state) {
        sum += kalvo::random_sample(algo, s, 256, 1.0);
    }
    benchmark::DoNotOptimize(sum);
}

BENCHMARK_CAPTURE(draw, xorshift, kalvo::RANDOM_ALGO_XORSHIFT);
BENCHMARK_CAPTURE(draw, lcg, kalvo::RANDOM_ALGO_LCG);
BENCHMARK_CAPTURE(draw, gaussian, kalvo::RANDOM_ALGO_GAUSSIAN);

}  // namespace
