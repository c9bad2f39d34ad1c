// Kernels of every processor level this machine has, on a 1920 x 1080 luma
// plane, next to a plain copy of the same plane as the bandwidth baseline.
// Names: BM_kernel/opt:<level>/mode:<sample_mode>/dither:<algo>/in:<bits
// per stored source sample>/out:<output depth>, blur_first on; figures are
// samples per second (items_per_second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"

namespace {

constexpr int32_t plane_width = 1920;
constexpr int32_t plane_height = 1080;
constexpr int32_t plane_stride = 1920;  // already a multiple of 16

// One plane with tables like the core's: reference distances 0..15 that stay
// inside the plane in both sample modes, grain of the default strength, and
// a gradient with noise as the picture.
struct bench_plane {
    int32_t bytes_per_sample;
    std::vector<uint8_t> src;
    std::vector<uint8_t> dst;
    std::vector<kalvo::ref_info> info;
    std::vector<int16_t> grain;

    // The generator's seed is fixed, so every run of the program measures the same picture,
    // references and grain. dst gets two bytes per sample whatever `bytes` is, which leaves room
    // for either output form.
    explicit bench_plane(int32_t bytes)
        : bytes_per_sample(bytes),
          src(static_cast<size_t>(plane_width) * plane_height * bytes),
          dst(static_cast<size_t>(plane_width) * plane_height * 2),
          info(static_cast<size_t>(plane_stride) * plane_height),
          grain(static_cast<size_t>(plane_stride) * plane_height) {
        std::mt19937 gen(1);
        for (int32_t r = 0; r < plane_height; ++r) {
            for (int32_t c = 0; c < plane_width; ++c) {
                const size_t i = static_cast<size_t>(r) * plane_width + c;
                // The level is on a 16-bit scale and cannot overflow it: it starts at 8000 in
                // column 0 and reaches at most 39979 + 8000 + 299 = 48278 in column 1919. The
                // 8-bit plane keeps the high byte, so its samples lie between 31 and 188.
                const uint32_t level =
                    static_cast<uint32_t>(c) * 40000u / plane_width + 8000u + static_cast<uint32_t>(gen() % 300u);
                if (bytes == 1) {
                    src[i] = static_cast<uint8_t>(level >> 8);
                } else {
                    const uint16_t w = static_cast<uint16_t>(level);
                    std::memcpy(&src[2 * i], &w, 2);
                }
                // d is the distance to the nearest plane edge, capped at 15, and bounds both
                // references. At row 3, column 100 it is 3, so each reference is drawn from 0..3;
                // on the border it is 0 and the pixel refers to itself.
                const int32_t d = std::min({15, r, plane_height - 1 - r, c, plane_width - 1 - c});
                const size_t e = static_cast<size_t>(r) * plane_stride + c;
                info[e].ref1 = static_cast<int8_t>(d > 0 ? gen() % (d + 1) : 0);
                info[e].ref2 = static_cast<int8_t>(d > 0 ? gen() % (d + 1) : 0);
                // The remainder 0..512 is made signed before 256 is subtracted, which gives grain
                // from -256 to 256 inclusive; an unsigned subtraction would wrap.
                grain[e] = static_cast<int16_t>(static_cast<int32_t>(gen() % 513) - 256);
            }
        }
    }

    // The record points into this object's vectors, so it is valid only while the plane lives.
    // Pitches are counted in bytes, the info and grain strides in elements.
    kalvo::process_plane_params params(int32_t output_depth) {
        kalvo::process_plane_params p;
        // Fields not set below stay zero; diffusion_storage is one that the caller fills in.
        std::memset(&p, 0, sizeof(p));
        p.src_plane_ptr = src.data();
        p.src_pitch = plane_width * bytes_per_sample;
        p.plane_width_in_pixels = plane_width;
        p.plane_height_in_pixels = plane_height;
        p.input_mode = bytes_per_sample == 1 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        // Two-byte samples are declared as 16 bits deep because the constructor stores the whole
        // 16-bit level.
        p.input_depth = bytes_per_sample == 1 ? 8 : 16;
        p.output_mode = output_depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;
        p.output_depth = output_depth;
        p.dst_plane_ptr = dst.data();
        p.dst_pitch = plane_width * (output_depth > 8 ? 2 : 1);
        p.threshold = 64 * 4;
        p.info_ptr_base = info.data();
        p.info_stride = plane_stride;
        p.grain_buffer = grain.data();
        p.grain_buffer_stride = plane_stride;
        p.pixel_max = 0xFFFF;
        p.pixel_min = 0;
        return p;
    }
};

// The first call builds both planes, whichever is asked for, and later benchmarks reuse them. They
// share dst as well, so they must not run at the same time.
bench_plane& shared_plane(int32_t bytes) {
    static bench_plane eight(1);
    static bench_plane sixteen(2);
    return bytes == 1 ? eight : sixteen;
}

void run_kernel(benchmark::State& state, kalvo::deband_kernel_fn kernel, int32_t bytes, int32_t output_depth) {
    bench_plane& plane = shared_plane(bytes);
    kalvo::process_plane_params params = plane.params(output_depth);
    // One context serves all iterations and is released after the loop, so anything a kernel keeps
    // in it carries over from one iteration to the next.
    kalvo::process_plane_context context;
    // Allocated for every dither algorithm alike and outside the loop, so the allocation is not
    // timed.
    void* diffusion_rows = kalvo::platform::aligned_malloc(kalvo::error_diffusion_storage_bytes(plane_width), 16);
    params.diffusion_storage = diffusion_rows;
    for (auto _ : state) {
        kernel(&params, &context);
        // Makes the output count as used, so that the compiler cannot drop the writes.
        benchmark::DoNotOptimize(plane.dst.data());
        benchmark::ClobberMemory();
    }
    context.release_data();
    kalvo::platform::aligned_free(diffusion_rows);
    state.SetItemsProcessed(state.iterations() * int64_t{plane_width} * plane_height);
}

void run_copy(benchmark::State& state, int32_t bytes) {
    bench_plane& plane = shared_plane(bytes);
    // The copy moves the source's size, 2073600 bytes for 8-bit samples and twice that for 16-bit
    // ones.
    const size_t size = static_cast<size_t>(plane_width) * plane_height * bytes;
    for (auto _ : state) {
        std::memcpy(plane.dst.data(), plane.src.data(), size);
        benchmark::DoNotOptimize(plane.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{plane_width} * plane_height);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// Registered at start-up: one benchmark per level the processor has, sample
// mode, dither algorithm and input form.
const bool registered = [] {
    // `levels` is the highest level itself, not a count, hence the inclusive loop below.
    const int levels = kalvo::resolve_opt(-1, kalvo::platform::query_cpu_features());
    struct input_form {
        int32_t bytes;
        int32_t output_depth;
    };
    const input_form forms[] = {{1, 8}, {2, 10}};
    for (const input_form& form : forms) {
        const std::string io = "/in:" + std::to_string(8 * form.bytes) + "/out:" + std::to_string(form.output_depth);
        benchmark::RegisterBenchmark(("BM_memcpy" + io).c_str(), run_copy, form.bytes)->Unit(benchmark::kMillisecond);
        for (int opt = 0; opt <= levels; ++opt) {
            for (int mode = 1; mode <= 2; ++mode) {
                for (int dither = 1; dither <= 3; ++dither) {
                    // kernel_at takes the dither algorithm before the sample mode, the reverse of
                    // their order in the benchmark's name.
                    const kalvo::deband_kernel_fn kernel = kalvo::kernel_at(opt, dither, mode, true);
                    const std::string name = "BM_kernel/opt:" + std::to_string(opt) + "/mode:" + std::to_string(mode) +
                                             "/dither:" + std::to_string(dither) + io;
                    benchmark::RegisterBenchmark(name.c_str(), run_kernel, kernel, form.bytes, form.output_depth)
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    // The value only gives the initializer something to store; the registering happens as a side
    // effect, before main runs.
    return true;
}();

}  // namespace
