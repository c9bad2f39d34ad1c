// Debands raw planar frames by calling the library directly, one call per
// plane, for comparison with the output of the kalvo program.
//
//   kalvo_cli_reference W H CWS CHS MONO DEPTH NUM_FRAMES PARAMS IN.raw OUT.raw
//
// IN.raw holds the frames' samples as a YUV4MPEG2 stream stores them, without
// headers. PARAMS is a parameter string ("-" for none). Frames whose luma
// size is not a multiple of the chroma factors are padded by repeating the
// last column and row, and cropped again, as the program does. The planes
// are handed over at their exact row size, another pitch than the program
// uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/kalvo.h"

namespace {

struct plane {
    kalvo_plane code;
    int stored_width;
    int stored_height;
    int width;
    int height;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "kalvo_cli_reference: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        return fail("usage: W H CWS CHS MONO DEPTH NUM_FRAMES PARAMS IN.raw OUT.raw");
    }
    const int w = std::atoi(argv[1]);
    const int h = std::atoi(argv[2]);
    const int cws = std::atoi(argv[3]);
    const int chs = std::atoi(argv[4]);
    const bool mono = std::atoi(argv[5]) != 0;
    const int depth = std::atoi(argv[6]);
    const int num_frames = std::atoi(argv[7]);
    const std::string param_string = argv[8];

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    if (param_string != "-") {
        const int code = kalvo_params_fill_by_string(&params, param_string.c_str(), INTERFACE_VERSION);
        if (code != RESULT_SUCCESS) {
            return fail("parameter string refused with code " + std::to_string(code));
        }
    }
    if (params.output_depth == -1) {
        params.output_depth = depth;
    }
    const int fw = 1 << cws;
    const int fh = 1 << chs;
    const int pw = (w + fw - 1) / fw * fw;
    const int ph = (h + fh - 1) / fh * fh;

    _kalvo_video_info_t vi{};
    vi.width = pw;
    vi.height = ph;
    vi.chroma_width_subsampling = cws;
    vi.chroma_height_subsampling = chs;
    vi.pixel_mode = depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;
    vi.depth = depth;
    vi.num_frames = num_frames;
    kalvo_core_t* core = nullptr;
    char message[256];
    if (kalvo_create(&vi, &params, &core, message, sizeof message, INTERFACE_VERSION) !=
        RESULT_SUCCESS) {
        return fail(std::string("kalvo_create: ") + message);
    }

    std::vector<plane> planes = {{PLANE_Y, w, h, pw, ph}};
    if (!mono) {
        const plane chroma{PLANE_CB, (w + fw - 1) / fw, (h + fh - 1) / fh, pw >> cws, ph >> chs};
        planes.push_back(chroma);
        planes.push_back(chroma);
        planes.back().code = PLANE_CR;
    }
    const std::size_t in_bytes = depth > 8 ? 2 : 1;
    const std::size_t out_bytes = params.output_depth > 8 ? 2 : 1;

    std::FILE* in = std::fopen(argv[9], "rb");
    std::FILE* out = std::fopen(argv[10], "wb");
    if (!in || !out) {
        return fail("cannot open the raw files");
    }
    // Room past the last row for kernels that walk whole blocks.
    const std::size_t slack = 256;
    for (int frame = 0;; ++frame) {
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const plane& p = planes[i];
            const std::size_t src_pitch = static_cast<std::size_t>(p.width) * in_bytes;
            const std::size_t dst_pitch = static_cast<std::size_t>(p.width) * out_bytes;
            std::vector<unsigned char> src(src_pitch * static_cast<std::size_t>(p.height) + slack);
            std::vector<unsigned char> dst(dst_pitch * static_cast<std::size_t>(p.height) + slack);
            for (int r = 0; r < p.stored_height; ++r) {
                unsigned char* row = src.data() + static_cast<std::size_t>(r) * src_pitch;
                const std::size_t size = static_cast<std::size_t>(p.stored_width) * in_bytes;
                const std::size_t got = std::fread(row, 1, size, in);
                if (got != size) {
                    if (got == 0 && i == 0 && r == 0) {
                        std::fclose(in);
                        kalvo_destroy(core);
                        return std::fclose(out) == 0 ? 0 : 1;
                    }
                    return fail("truncated raw input");
                }
                for (int c = p.stored_width; c < p.width; ++c) {
                    std::memcpy(row + static_cast<std::size_t>(c) * in_bytes,
                                row + static_cast<std::size_t>(p.stored_width - 1) * in_bytes,
                                in_bytes);
                }
            }
            for (int r = p.stored_height; r < p.height; ++r) {
                std::memcpy(src.data() + static_cast<std::size_t>(r) * src_pitch,
                            src.data() + static_cast<std::size_t>(p.stored_height - 1) * src_pitch,
                            src_pitch);
            }
            const int code = kalvo_process_plane(core, frame, p.code, dst.data(),
                                                 static_cast<int>(dst_pitch), src.data(),
                                                 static_cast<int>(src_pitch));
            if (code != RESULT_SUCCESS) {
                return fail("kalvo_process_plane returned " + std::to_string(code));
            }
            for (int r = 0; r < p.stored_height; ++r) {
                std::fwrite(dst.data() + static_cast<std::size_t>(r) * dst_pitch, 1,
                            static_cast<std::size_t>(p.stored_width) * out_bytes, out);
            }
        }
    }
}
