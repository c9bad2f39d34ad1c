// Core creation: the table build draws every random value of a stream, so its
// time is the cost of opening a stream. 4:2:0 8-bit at 1080p and 2160p with
// the default parameters, with dynamic grain (three frames of grain) and with
// both generators Gaussian.
#include <benchmark/benchmark.h>

#include "core/random.h"
#include "include/kalvo.h"
#define KALVO_TEST_SUPPORT_NO_GTEST
#include "tests/support.h"

namespace {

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
