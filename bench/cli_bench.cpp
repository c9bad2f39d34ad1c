// The command-line program's frame pipeline on a 1920 x 1080 4:2:0 8-bit
// stream at the default parameters: frames are copied into the pipeline's
// slots as the program reads them, debanded plane by plane through the
// library on the worker threads, and copied out in order as the program
// writes them. Memory stands in for the files, so the figures are the
// filter's frames per second (items_per_second), without disk or pipe.
// Names: BM_cli_pipeline/threads:<worker threads>; the last one uses every
// processor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "include/kalvo.h"
#define KALVO_TEST_SUPPORT_NO_GTEST
#include "tests/support.h"
#include "tools/frame_pipeline.h"

namespace {

constexpr int frame_width = 1920;
constexpr int frame_height = 1080;
constexpr int frames_per_run = 120;
// Distinct frames in memory; the read stage cycles through them, so frame 5 of the stream is a
// copy of source[1].
constexpr int source_frames = 4;

// Where one plane lies within a frame buffer. Samples are one byte and rows are packed, so width
// also serves as the pitch.
struct plane_geometry {
    kalvo_plane code;
    int width;
    int height;
    std::size_t offset;
};

// The luma plane takes 2073600 bytes, so Cb starts there and Cr a quarter of that later, at
// 2592000; the frame ends at 3110400, which is frame_bytes.
const plane_geometry planes[] = {
    {PLANE_Y, frame_width, frame_height, 0},
    {PLANE_CB, frame_width / 2, frame_height / 2, std::size_t{frame_width} * frame_height},
    {PLANE_CR, frame_width / 2, frame_height / 2, std::size_t{frame_width} * frame_height * 5 / 4},
};
constexpr std::size_t frame_bytes = std::size_t{frame_width} * frame_height * 3 / 2;

// Banded gradients with a little noise, as a quantised source shows them.
std::vector<std::vector<unsigned char>> make_source() {
    std::vector<std::vector<unsigned char>> frames(source_frames);
    // The fixed seed gives every run the same noise, which keeps timings comparable.
    std::mt19937 gen(7);
    for (int f = 0; f < source_frames; ++f) {
        frames[f].resize(frame_bytes);
        for (const plane_geometry& p : planes) {
            for (int y = 0; y < p.height; ++y) {
                for (int x = 0; x < p.width; ++x) {
                    // The gradient moves two samples per frame and stays within 40 to 103.
                    int v = 40 + (x + 2 * f) * 48 / p.width + y * 16 / p.height;
                    // Rounding down to a multiple of 4 makes the bands, and the noise adds -1 to
                    // 1: 87 becomes 84, then 83 to 85. The result stays within 39 to 101, so the
                    // cast to a byte loses nothing.
                    v = v / 4 * 4 + static_cast<int>(gen() % 3) - 1;
                    frames[f][p.offset + static_cast<std::size_t>(y) * p.width + x] =
                        static_cast<unsigned char>(v);
                }
            }
        }
    }
    return frames;
}

void BM_cli_pipeline(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int slots = threads + 2;

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    // The pitches and the frame_bytes copies assume one output byte per sample.
    params.output_depth = 8;
    const _kalvo_video_info_t vi = kalvo_test::video(frame_width, frame_height, 8, 1, 1, frames_per_run);
    // One core serves all iterations, so its creation is not timed.
    kalvo_core_t* core = nullptr;
    char message[256];
    if (kalvo_create(&vi, &params, &core, message, sizeof message, INTERFACE_VERSION) !=
        RESULT_SUCCESS) {
        state.SkipWithError(message);
        return;
    }

    const std::vector<std::vector<unsigned char>> source = make_source();
    // One buffer per slot, in src and in dst: the stages index both by slot number, so frames in
    // flight do not share memory.
    std::vector<std::vector<unsigned char>> src(static_cast<std::size_t>(slots),
                                                std::vector<unsigned char>(frame_bytes + 128));
    std::vector<std::vector<unsigned char>> dst(static_cast<std::size_t>(slots),
                                                std::vector<unsigned char>(frame_bytes + 128));
    std::vector<unsigned char> sink(frame_bytes);

    kalvo_cli::pipeline_stages stages;
    stages.read = [&](int slot, int64_t index) {
        // Indices 0 to 119 deliver frames; 120 ends the run.
        if (index >= frames_per_run) {
            return kalvo_cli::read_result::end;
        }
        std::memcpy(src[static_cast<std::size_t>(slot)].data(),
                    source[static_cast<std::size_t>(index % source_frames)].data(), frame_bytes);
        return kalvo_cli::read_result::frame;
    };
    stages.process = [&](int slot, int64_t index) {
        for (const plane_geometry& p : planes) {
            if (kalvo_process_plane(core, static_cast<int>(index), p.code,
                                    dst[static_cast<std::size_t>(slot)].data() + p.offset, p.width,
                                    src[static_cast<std::size_t>(slot)].data() + p.offset,
                                    p.width) != RESULT_SUCCESS) {
                return false;
            }
        }
        return true;
    };
    // All slots are copied into the one sink without a lock, which relies on writes coming one at
    // a time.
    stages.write = [&](int slot, int64_t) {
        std::memcpy(sink.data(), dst[static_cast<std::size_t>(slot)].data(), frame_bytes);
        return true;
    };

    for (auto _ : state) {
        // Built inside the loop, so setting up and tearing down the pipeline counts towards the
        // time.
        kalvo_cli::frame_pipeline pipeline(threads, slots);
        const kalvo_cli::pipeline_outcome outcome = pipeline.run(stages);
        // A failed plane makes the process stage return false; the frame count is what reveals it
        // here.
        if (outcome.frames_written != frames_per_run) {
            state.SkipWithError("the pipeline stopped early");
            break;
        }
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetItemsProcessed(state.iterations() * frames_per_run);
    // Each pipeline has gone out of scope by now, so the stages no longer use the core.
    kalvo_destroy(core);
}

void pipeline_threads(benchmark::internal::Benchmark* b) {
    const unsigned all = std::thread::hardware_concurrency();
    b->ArgName("threads")->Arg(1);
    // hardware_concurrency may return 0 when the count is unknown; then, as with one processor,
    // only the single-thread case runs.
    if (all > 1) {
        b->Arg(static_cast<int64_t>(all));
    }
}

// Real time is needed because the filtering runs on worker threads, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_cli_pipeline)->Apply(pipeline_threads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
