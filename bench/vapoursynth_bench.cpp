// One 1920 x 1080 8-bit 4:2:0 frame with the default parameters, three ways:
//   BM_vs_direct   — the library alone, kalvo_process_plane for the three
//                    planes of a source frame into a destination frame;
//   BM_vs_request  — a whole frame request through the VapourSynth adapter
//                    on the tests' fake host (source frame, new frame, three
//                    plane calls, release);
//   BM_vs_host     — the fake host's own share of a request: making the
//                    source frame and the new frame and releasing both.
// The adapter's overhead is BM_vs_request - BM_vs_host - BM_vs_direct.
// Figures are frames per second (items_per_second).
#include <benchmark/benchmark.h>

#include "include/kalvo.h"
#include "tests/vapoursynth_fake_host.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int frames = 100;

struct bench_setup {
    VSCore host;
    VSPlugin plugin;
    VSNodeRef* clip = nullptr;
    fake_vs::filter* filter = nullptr;

    bench_setup() {
        VapourSynthPluginInit(&fake_vs::config_plugin, &fake_vs::register_function, &plugin);
        clip = host.make_clip(host.format(fake_vs::cm_yuv, stInteger, 8, 1, 1), width, height,
                              frames);
        VSMap in;
        VSMap out;
        in.set_node("clip", clip);
        plugin.create(&in, &out, nullptr, &host, &host.api);
        if (!host.filters.empty()) filter = host.filters.back().get();
    }
};

void BM_vs_request(benchmark::State& state) {
    bench_setup s;
    if (!s.filter) {
        state.SkipWithError("kalvo.Deband could not be created");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        fake_vs::frame_result r = s.host.request(s.filter, n);
        benchmark::DoNotOptimize(r.frame);
        s.host.api.freeFrame(r.frame);
        n = (n + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_vs_host(benchmark::State& state) {
    bench_setup s;
    const VSFormat* format = s.clip->vi.format;
    int n = 0;
    for (auto _ : state) {
        const VSFrameRef* src = s.host.source_frame(s.clip, n);
        VSFrameRef* dst = s.host.api.newVideoFrame(format, width, height, src, &s.host);
        benchmark::DoNotOptimize(dst);
        s.host.api.freeFrame(src);
        s.host.api.freeFrame(dst);
        n = (n + 1) % frames;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_vs_direct(benchmark::State& state) {
    bench_setup s;
    if (!s.filter) {
        state.SkipWithError("kalvo.Deband could not be created");
        return;
    }
    kalvo_core_t* core = static_cast<const vs_filter_data*>(s.filter->instance)->core;
    const VSFormat* format = s.clip->vi.format;
    const VSFrameRef* src = s.host.source_frame(s.clip, 0);
    VSFrameRef* dst = s.host.api.newVideoFrame(format, width, height, src, &s.host);
    const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    int n = 0;
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p) {
            kalvo_process_plane(core, n, codes[p], dst->data[p].data(), dst->stride[p],
                                src->data[p].data(), src->stride[p]);
        }
        benchmark::ClobberMemory();
        n = (n + 1) % frames;
    }
    s.host.api.freeFrame(src);
    s.host.api.freeFrame(dst);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_vs_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vs_request)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_vs_host)->Unit(benchmark::kMillisecond);

}  // namespace
