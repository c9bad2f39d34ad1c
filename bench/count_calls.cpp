// kalvo-count-calls: processes one 1920x64 luma plane CALLS times through the
// public interface, for an instruction counter (bench/count_instructions.sh):
// the difference between two call counts is what the calls cost, without the
// program's start, the core's creation and the first call's cache build.
//
//   kalvo-count-calls CALLS SAMPLE_MODE DITHER INPUT_DEPTH OUTPUT_DEPTH [OPT]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/kalvo.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: kalvo-count-calls CALLS SAMPLE_MODE DITHER INPUT_DEPTH OUTPUT_DEPTH [OPT]\n");
        return 2;
    }
    const int calls = std::atoi(argv[1]);
    const int in = std::atoi(argv[4]);
    const int out = std::atoi(argv[5]);
    constexpr int width = 1920;
    constexpr int height = 64;
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    p.sample_mode = std::atoi(argv[2]);
    p.dither_algo = std::atoi(argv[3]);
    p.output_depth = out;
    p.opt = argc > 6 ? std::atoi(argv[6]) : -1;
    const _kalvo_video_info_t vi{width, height, 1, 1, in > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH, in, 100};
    kalvo_core_t* core = nullptr;
    char message[256];
    if (kalvo_create(&vi, &p, &core, message, sizeof message, INTERFACE_VERSION) != RESULT_SUCCESS) {
        std::fprintf(stderr, "%s\n", message);
        return 1;
    }
    const int in_bytes = in > 8 ? 2 : 1;
    const int out_bytes = out > 8 ? 2 : 1;
    std::vector<unsigned char> src(width * height * in_bytes), dst(width * height * out_bytes);
    // A banded ramp with a little noise.
    unsigned state = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1103515245u + 12345u;
            const unsigned v = (x * (1u << in) / width) / 4 * 4 + ((state >> 16) & 3);
            if (in_bytes == 1) {
                src[y * width + x] = static_cast<unsigned char>(v);
            } else {
                const unsigned short word = static_cast<unsigned short>(v);
                std::memcpy(&src[(y * width + x) * 2], &word, 2);
            }
        }
    }
    for (int i = 0; i < calls; ++i) {
        kalvo_process_plane(core, 0, PLANE_Y, dst.data(), width * out_bytes, src.data(), width * in_bytes);
    }
    kalvo_destroy(core);
    return 0;
}
