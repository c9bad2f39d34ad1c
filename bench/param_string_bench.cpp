// Filling a record from a parameter string and from a preset list, as the
// adapters do once per clip; figures are bytes of text per second.
#include <benchmark/benchmark.h>

#include <cstring>

#include "include/kalvo.h"

namespace {

void BM_fill_by_string(benchmark::State& state) {
    const char* text =
        "range=20:y=48,cb=40,cr=40/grainy=32,grainc=16:sample_mode=1,seed=12345,"
        "blur_first=yes,dynamic_grain=false,dither_algo=2,random_param_ref=0.75";
    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kalvo_params_fill_by_string(&params, text, INTERFACE_VERSION));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::strlen(text)));
}
BENCHMARK(BM_fill_by_string);

void BM_fill_preset(benchmark::State& state) {
    const char* text = "veryhigh/luma";
    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kalvo_params_fill_preset(&params, text, INTERFACE_VERSION));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::strlen(text)));
}
BENCHMARK(BM_fill_preset);

}  // namespace
