// Runs kalvo.Deband inside a real VapourSynth host (its core library, no
// Python) and compares every output plane with the library's
// kalvo_process_plane on the same source planes.
//
//   vs_host_check run PLUGIN API [HOST]
//     Creates a core, loads PLUGIN (libkalvo.so, kalvo.dll) with std.LoadPlugin, checks
//     that kalvo.Deband is registered through API API (3 or 4: its argument
//     string and return type as the host reports them), then runs the table
//     of cases below: clips made by a small source filter of this program
//     (generated planes, a frame property per frame), every frame requested
//     at once so that the host's threads run them in parallel, each output
//     frame compared with the library, its format checked and its
//     properties compared with the source frame's; every error case must
//     give its exact message. On Windows the host's library HOST
//     (libvapoursynth.dll) is loaded at run time; on Linux the program is
//     linked to it.
//
//   vs_host_check compare LIBRARY FORMAT WIDTH HEIGHT FRAMES SRC OUT [key=value...]
//     Compares a dump of output planes (OUT, rows without padding, frame
//     after frame, plane after plane) with the library's output on the
//     dumped source planes (SRC) for the arguments given as key=value.
//     FORMAT is FAMILY:BITS:SSW:SSH (FAMILY gray, yuv or rgb).
//
// Prints one line per case and a summary; the exit status is 0 only when
// every case passed.
#include <VapourSynth4.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "include/kalvo.h"

namespace {

// --- the library, from the same file the host loaded ---------------------------

#if defined(_WIN32)
// The folder of the library is searched for the libraries it needs.
void* open_library(const char* path) {
    return reinterpret_cast<void*>(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}
// GetProcAddress returns a generic function pointer. It travels as void* so that both platforms
// share one signature, and library::open casts it back to the real type before use.
void* library_symbol(void* h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(h), name));
}
// GetLastError holds the code of the calling thread's last failed call, so this has to be asked
// for right after the failure, before another system call can replace it.
std::string library_error() { return "error " + std::to_string(GetLastError()); }
#else
// RTLD_NOW resolves every undefined symbol during dlopen, so a library with a missing dependency
// fails here, with a message, and not at its first call in the middle of a case.
void* open_library(const char* path) { return dlopen(path, RTLD_NOW); }
void* library_symbol(void* h, const char* name) { return dlsym(h, name); }
std::string library_error() { return dlerror(); }
#endif

// The C functions of the library, fetched by name at run time. The decltype expressions take only
// the types from kalvo.h and never evaluate the functions, so the program needs no link to the
// library, while a changed signature in the header still changes these pointers with it.
struct library {
    decltype(&kalvo_params_init_defaults) init_defaults = nullptr;
    decltype(&kalvo_params_fill_preset) fill_preset = nullptr;
    decltype(&kalvo_params_fill_by_string) fill_by_string = nullptr;
    decltype(&kalvo_create) create = nullptr;
    decltype(&kalvo_process_plane) process_plane = nullptr;
    decltype(&kalvo_destroy) destroy = nullptr;

    // Fills all six pointers from the file at path. The handle is not kept and the library is
    // never closed, so the pointers stay valid until the process ends. A true result means that
    // every symbol was found; callers test it once and then call through the pointers without
    // further null checks.
    bool open(const char* path) {
        void* h = open_library(path);
        if (!h) {
            std::fprintf(stderr, "cannot open %s: %s\n", path, library_error().c_str());
            return false;
        }
        init_defaults = reinterpret_cast<decltype(init_defaults)>(library_symbol(h, "kalvo_params_init_defaults"));
        fill_preset = reinterpret_cast<decltype(fill_preset)>(library_symbol(h, "kalvo_params_fill_preset"));
        fill_by_string = reinterpret_cast<decltype(fill_by_string)>(library_symbol(h, "kalvo_params_fill_by_string"));
        create = reinterpret_cast<decltype(create)>(library_symbol(h, "kalvo_create"));
        process_plane = reinterpret_cast<decltype(process_plane)>(library_symbol(h, "kalvo_process_plane"));
        destroy = reinterpret_cast<decltype(destroy)>(library_symbol(h, "kalvo_destroy"));
        return init_defaults && fill_preset && fill_by_string && create && process_plane && destroy;
    }
};

// Filled once by run or compare before anything else uses it, then only read. That order matters
// because frame_done calls through it from several host threads without a lock.
library lib;

// --- arguments --------------------------------------------------------------------

// One argument of a call, as text: an integer, a real (with a '.') or, for
// "preset", a string.
struct argument {
    std::string key;
    std::string value;
};

// Splits each word at its first '=', so a value may itself contain one: "preset=high/nograin"
// becomes key "preset" and value "high/nograin". A word without '=' becomes a key with an empty
// value. Order and duplicates are kept.
std::vector<argument> parse_arguments(const std::vector<std::string>& words) {
    std::vector<argument> out;
    for (const std::string& w : words) {
        const std::size_t eq = w.find('=');
        out.push_back({w.substr(0, eq), eq == std::string::npos ? "" : w.substr(eq + 1)});
    }
    return out;
}

// The parameter record the arguments stand for: the defaults, the preset,
// then the explicit values, the output depth defaulting to the input's.
bool expected_params(const std::vector<argument>& args, int input_bits, _kalvo_params_t* p) {
    if (lib.init_defaults(p, INTERFACE_VERSION) != RESULT_SUCCESS) return false;
    // The presets go in during a pass of their own, ahead of all other values, so the position of
    // the preset among the arguments does not matter: "y=20 preset=medium" and "preset=medium
    // y=20" both end with y at 20.
    for (const argument& a : args) {
        if (a.key == "preset" && lib.fill_preset(p, a.value.c_str(), INTERFACE_VERSION) != 0) {
            return false;
        }
    }
    for (const argument& a : args) {
        if (a.key == "preset") continue;
        // Values are handed over as text, in the library's own "key=value" form, so it is the
        // library that parses them and decides which keys exist.
        const std::string pair = a.key + "=" + a.value;
        if (lib.fill_by_string(p, pair.c_str(), INTERFACE_VERSION) != RESULT_SUCCESS) {
            std::fprintf(stderr, "the library refuses %s\n", pair.c_str());
            return false;
        }
    }
    // Here -1 means that no depth was chosen. This has to come after both passes, since either may
    // set the depth. A 10-bit clip without output_depth is thus expected to come out with 10 bits,
    // and callers can rely on a real bit count when they size the output.
    if (p->output_depth == -1) p->output_depth = input_bits;
    return true;
}

// --- clip layout ------------------------------------------------------------------

struct layout {
    int family;      // cfGray, cfRGB, cfYUV
    int sample_type; // stInteger, stFloat
    int bits;
    int ssw, ssh;
    int width, height, frames;

    int planes() const { return family == cfGray ? 1 : 3; }
    // Bytes per stored sample: 8 bits take 1, 9 to 16 bits take 2, and anything wider takes 4, so
    // 10-bit samples take 2 and 20-bit samples take 4.
    int bytes() const { return bits > 16 ? 4 : bits > 8 ? 2 : 1; }
    // Subsampling is a power-of-two shift that applies to planes 1 and 2 only. At width 80, ssw 1
    // gives 40 samples and ssw 2 gives 20; RGB and 4:4:4 use ssw 0 and keep the full width.
    int plane_w(int p) const { return p == 0 ? width : width >> ssw; }
    int plane_h(int p) const { return p == 0 ? height : height >> ssh; }
};

// Debands one frame of packed planes (rows without padding) with the core;
// the output planes are packed too.
std::vector<std::vector<uint8_t>> library_frame(kalvo_core_t* core, const layout& in, int n,
                                                int out_bytes,
                                                const std::vector<const uint8_t*>& src) {
    // Indexed by plane number. Grey clips stop after the first entry; RGB clips pass their three
    // planes under the same Y, CB and CR codes.
    static const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    std::vector<std::vector<uint8_t>> out(in.planes());
    for (int p = 0; p < in.planes(); ++p) {
        // Pitches are in bytes, and because the planes are packed they equal the row size: an
        // 80-sample row is 80 bytes at 8 bits and 160 bytes at 16 bits.
        const int pitch = in.plane_w(p) * out_bytes;
        out[p].assign(static_cast<std::size_t>(pitch) * in.plane_h(p), 0);
        const int r = lib.process_plane(core, n, codes[p], out[p].data(), pitch, src[p],
                                        in.plane_w(p) * in.bytes());
        if (r != RESULT_SUCCESS) {
            std::fprintf(stderr, "kalvo_process_plane failed: %d\n", r);
            out.clear();
            return out;
        }
    }
    return out;
}

// Creates a core for this clip shape, or prints the library's reason and returns null. The caller
// owns the core and must pass it to lib.destroy once no thread is using it.
kalvo_core_t* library_core(const layout& in, const _kalvo_params_t& params) {
    _kalvo_video_info_t vi{};
    vi.width = in.width;
    vi.height = in.height;
    vi.chroma_width_subsampling = in.ssw;
    vi.chroma_height_subsampling = in.ssh;
    // Only 8-bit input is declared as low bit depth. Everything deeper is declared as native high
    // depth with the real bit count in vi.depth, matching the samples written by source_planes,
    // which are not scaled up to 16 bits.
    vi.pixel_mode = in.bits == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    vi.depth = in.bits;
    vi.num_frames = in.frames;
    kalvo_core_t* core = nullptr;
    // The buffer starts zeroed and its last byte is kept out of the size given to the library, so
    // the text is terminated even if the library fills all the space it was offered.
    char message[1024] = {};
    if (lib.create(&vi, &params, &core, message, sizeof(message) - 1, INTERFACE_VERSION) != 0) {
        std::fprintf(stderr, "the library refuses the stream: %s\n", message);
        return nullptr;
    }
    return core;
}

// --- the source filter ------------------------------------------------------------

// Sample x, y of plane p of frame n: a slow gradient with a little texture
// and flat steps, so that debanding, grain and dithering all have work.
uint32_t source_sample(int n, int p, int x, int y, int bits) {
    const uint32_t max = (1u << bits) - 1u;
    const uint32_t base = static_cast<uint32_t>((x / 3) * 2 + y + n * 5 + p * 37);
    const uint32_t texture = static_cast<uint32_t>((x * 7 + y * 13 + n) % 5);
    const int shift = bits > 8 ? bits - 8 : 0;
    // The gradient is scaled to the depth and the texture to a quarter of an 8-bit step. For n 0,
    // p 0, x 8, y 4 the base is 2 * 2 + 4 = 8 and the texture 108 % 5 = 3. That gives 35 at 10
    // bits (8 * 4 + 3 * 1) and 2240 at 16 bits (8 * 256 + 3 * 64). At 8 bits the texture step
    // cannot go below 1, so the value is 11. The modulo wraps large sums, so the result always
    // fits the depth.
    return ((base << shift) + texture * (1u << (shift > 2 ? shift - 2 : 0))) % (max + 1u);
}

// The packed planes of source frame n.
std::vector<std::vector<uint8_t>> source_planes(const layout& in, int n) {
    std::vector<std::vector<uint8_t>> planes(in.planes());
    const int bps = in.bytes();
    for (int p = 0; p < in.planes(); ++p) {
        planes[p].assign(static_cast<std::size_t>(in.plane_w(p)) * bps * in.plane_h(p), 0);
        // Float planes stay zero. Skipping them also keeps 32 bits away from source_sample, where
        // 1u << 32 would be undefined.
        if (in.sample_type != stInteger) continue;
        for (int y = 0; y < in.plane_h(p); ++y) {
            for (int x = 0; x < in.plane_w(p); ++x) {
                const uint32_t v = source_sample(n, p, x, y, in.bits);
                uint8_t* at = planes[p].data() + (static_cast<std::size_t>(y) * in.plane_w(p) + x) * bps;
                // Stores the sample with its low byte first, so 0x0123 becomes the bytes 23 01,
                // the order in which a little-endian host reads a 16-bit sample.
                for (int b = 0; b < bps; ++b) at[b] = static_cast<uint8_t>(v >> (8 * b));
            }
        }
    }
    return planes;
}

// Instance data of the source filter: vi is what the host is told about the clip, and in is what
// the sample generator works from. One heap object exists per clip; source_free deletes it when
// the host drops the filter. It is not changed once the filter exists, so parallel frame requests
// can read it freely.
struct source_data {
    VSVideoInfo vi;
    layout in;
};

const VSFrame* VS_CC source_get_frame(int n, int reason, void* instance, void**, VSFrameContext*,
                                      VSCore* core, const VSAPI* vsapi) {
    // The filter depends on no other clip, so it has no frames to request first and produces its
    // result in the initial activation.
    if (reason != arInitial) return nullptr;
    const auto* d = static_cast<const source_data*>(instance);
    VSFrame* f = vsapi->newVideoFrame(&d->vi.format, d->vi.width, d->vi.height, nullptr, core);
    const std::vector<std::vector<uint8_t>> planes = source_planes(d->in, n);
    for (int p = 0; p < d->in.planes(); ++p) {
        uint8_t* row = vsapi->getWritePtr(f, p);
        // The host may pad its rows for alignment, so the stride can be larger than the row. The
        // packed planes are therefore copied row by row; one copy of the whole plane would shift
        // every row after the first whenever there is padding.
        const ptrdiff_t stride = vsapi->getStride(f, p);
        const std::size_t row_bytes = static_cast<std::size_t>(d->in.plane_w(p)) * d->in.bytes();
        for (int y = 0; y < d->in.plane_h(p); ++y) {
            std::memcpy(row + y * stride, planes[p].data() + y * row_bytes, row_bytes);
        }
    }
    VSMap* props = vsapi->getFramePropertiesRW(f);
    // Two values that depend on n, so that frame_done can tell a frame carrying the properties of
    // its own source frame from one carrying none or those of another frame.
    vsapi->mapSetInt(props, "KalvoSourceFrame", n, maReplace);
    vsapi->mapSetInt(props, "KalvoMarker", 1000 + n, maReplace);
    return f;
}

void VS_CC source_free(void* instance, VSCore*, const VSAPI*) {
    delete static_cast<source_data*>(instance);
}

// --- the cases --------------------------------------------------------------------

struct host_case {
    const char* name;
    layout in;
    std::vector<std::string> args;
    const char* error;   // the exact message, or null for a clip
    bool variable_format = false;
};

constexpr int gray = cfGray, yuv = cfYUV, rgb = cfRGB;

// Builds a layout in a shorter argument order than the struct has: the sample type comes last here
// because nearly all rows are integer clips. The default of 80 by 48 with 6 frames keeps a case
// small while all planes, even 4:1:1 chroma at 20 samples, stay several samples wide.
layout L(int family, int bits, int ssw, int ssh, int w = 80, int h = 48, int frames = 6,
         int sample_type = stInteger) {
    return {family, sample_type, bits, ssw, ssh, w, h, frames};
}

const std::string core_failed = "kalvo: Core initialization failed, code = 3. Invalid parameter ";

std::vector<host_case> cases() {
    // These strings are static because the rows keep only c_str() pointers to them; a local string
    // would be gone by the time run_case compares the message.
    static const std::string width_message = core_failed + "condition: video_info.width < 16";
    static const std::string depth_message = core_failed + "output_depth, must be between 8 and 16";
    static const std::string mode_message = core_failed + "sample_mode, must be between 1 and 2";
    // The first rows expect clips and cover families, subsamplings, depths and dither modes; the
    // 160 by 96 rows queue many frames to put load on the threads. The remaining rows expect
    // errors. The huge integers are chosen so that a cut to 32 bits would show: 4294967304 is 2^32
    // + 8, whose low 32 bits are 8, a valid depth, so a plugin that cut it would accept the call
    // and fail the row.
    return {
        {"8-bit 4:2:0, defaults", L(yuv, 8, 1, 1), {}, nullptr},
        {"8-bit 4:2:0 to 16 bits", L(yuv, 8, 1, 1), {"output_depth=16"}, nullptr},
        {"8-bit 4:2:0, preset medium, y=20", L(yuv, 8, 1, 1), {"preset=medium", "y=20"}, nullptr},
        {"8-bit 4:2:2, preset high/nograin, sample_mode 1, no blur first", L(yuv, 8, 1, 0),
         {"preset=high/nograin", "sample_mode=1", "blur_first=0"}, nullptr},
        {"8-bit 4:4:4, Gaussian references, TV range, dynamic grain, portable kernel",
         L(yuv, 8, 0, 0), {"random_algo_ref=2", "random_param_ref=1.5", "random_algo_grain=2",
                           "keep_tv_range=1", "dynamic_grain=1", "seed=7", "opt=0"}, nullptr},
        {"8-bit 4:1:1", L(yuv, 8, 2, 0), {"range=8", "cb=90", "cr=10"}, nullptr},
        {"10-bit 4:2:0 to 8 bits, truncated", L(yuv, 10, 1, 1), {"output_depth=8", "dither_algo=1"}, nullptr},
        {"10-bit 4:2:2 to 8 bits, ordered", L(yuv, 10, 1, 0), {"output_depth=8", "dither_algo=2"}, nullptr},
        {"12-bit 4:2:0 to 16 bits, diffusion", L(yuv, 12, 1, 1), {"output_depth=16", "dither_algo=3"}, nullptr},
        {"16-bit 4:4:4, defaults", L(yuv, 16, 0, 0), {}, nullptr},
        {"16-bit 4:4:4 to 10 bits, dither 4", L(yuv, 16, 0, 0), {"output_depth=10", "dither_algo=4"}, nullptr},
        {"16-bit 4:2:0, preset veryhigh", L(yuv, 16, 1, 1), {"preset=veryhigh"}, nullptr},
        {"10-bit 4:4:4, preset depth to 16 bits", L(yuv, 10, 0, 0), {"preset=depth", "output_depth=16"}, nullptr},
        {"8-bit greyscale", L(gray, 8, 0, 0), {"grainy=100"}, nullptr},
        {"16-bit greyscale to 12 bits, ordered", L(gray, 16, 0, 0), {"output_depth=12", "dither_algo=2"}, nullptr},
        {"8-bit RGB", L(rgb, 8, 0, 0), {"preset=luma"}, nullptr},
        {"many frames at once: 8-bit 4:2:0, dynamic grain", L(yuv, 8, 1, 1, 160, 96, 96),
         {"dynamic_grain=1", "seed=3"}, nullptr},
        {"many frames at once: 16-bit 4:2:0 to 8 bits", L(yuv, 16, 1, 1, 160, 96, 48),
         {"output_depth=8", "dynamic_grain=1"}, nullptr},

        {"32-bit float", L(yuv, 32, 0, 0, 80, 48, 2, stFloat), {}, "kalvo: Only integer sample format is supported"},
        {"16-bit float greyscale", L(gray, 16, 0, 0, 80, 48, 2, stFloat), {}, "kalvo: Only integer sample format is supported"},
        {"20-bit integer", L(yuv, 20, 1, 1), {}, "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"variable format and size", L(yuv, 8, 1, 1, 0, 0), {}, "kalvo: Only constant format is supported", true},
        {"unknown preset", L(yuv, 8, 1, 1), {"preset=sharp"}, "kalvo: Invalid preset"},
        {"unknown preset after a known one", L(yuv, 8, 1, 1), {"preset=medium/sharp"}, "kalvo: Invalid preset"},
        {"y 70000", L(yuv, 8, 1, 1), {"y=70000"}, "kalvo: Argument out of range: y"},
        {"cb -1", L(yuv, 8, 1, 1), {"cb=-1"}, "kalvo: Argument out of range: cb"},
        {"range 2^31", L(yuv, 8, 1, 1), {"range=2147483648"}, "kalvo: Argument out of range: range"},
        {"output_depth 2^32+8", L(yuv, 8, 1, 1), {"output_depth=4294967304"}, "kalvo: Argument out of range: output_depth"},
        // No integer is cut to its low 32 bits.
        {"opt 2^32+1", L(yuv, 8, 1, 1), {"opt=4294967297"}, "kalvo: Argument out of range: opt"},
        {"dither_algo 77 at 16 bits", L(yuv, 8, 1, 1), {"dither_algo=77", "output_depth=16"},
         "kalvo: Core initialization failed, code = 3. Invalid parameter dither_algo, must be between 1 and 4"},
        {"output depth 0", L(yuv, 8, 1, 1), {"output_depth=0"}, depth_message.c_str()},
        {"output depth 7", L(yuv, 8, 1, 1), {"output_depth=7"}, depth_message.c_str()},
        {"output depth -2", L(yuv, 8, 1, 1), {"output_depth=-2"}, depth_message.c_str()},
        {"output depth 17", L(yuv, 8, 1, 1), {"output_depth=17"}, depth_message.c_str()},
        {"output depth 33", L(yuv, 8, 1, 1), {"output_depth=33"}, depth_message.c_str()},
        {"8 pixels wide", L(yuv, 8, 1, 1, 8, 48), {}, width_message.c_str()},
        {"sample_mode 3", L(yuv, 8, 1, 1), {"sample_mode=3"}, mode_message.c_str()},
    };
}

// --- running a case in the host -----------------------------------------------------

const VSAPI* vsapi = nullptr;

// Shared between run_case, which owns it on its stack, and the frame_done callbacks. c, core and
// out_bits are set before the first request and only read after that; pending and faults change
// under the mutex. It must outlive the last callback, which is why run_case waits for pending to
// reach 0 before leaving its scope.
struct frame_check {
    const host_case* c = nullptr;
    kalvo_core_t* core = nullptr;
    int out_bits = 0;
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
    std::vector<std::string> faults;

    void fault(const std::string& what) {
        // Takes the mutex itself, so it must not be called by code that already holds it:
        // std::mutex is not recursive. Only the first five faults are kept, which keeps the
        // printed line readable when every frame of a long clip differs.
        std::lock_guard<std::mutex> lock(mutex);
        if (faults.size() < 5) faults.push_back(what);
    }
};

// Compares one output frame with the library; runs on the host's threads.
void VS_CC frame_done(void* user, const VSFrame* f, int n, VSNode*, const char* error) {
    auto* check = static_cast<frame_check*>(user);
    const layout& in = check->c->in;
    if (!f) {
        check->fault("frame " + std::to_string(n) + ": " + (error ? error : "no frame"));
    } else {
        const VSVideoFormat* format = vsapi->getVideoFrameFormat(f);
        const int out_bytes = check->out_bits > 8 ? 2 : 1;
        // The format has to be right before any sample is read: the loops below take their row
        // sizes and plane count from the expected layout, and a smaller frame would be read past
        // its end.
        if (format->colorFamily != in.family || format->sampleType != stInteger ||
            format->bitsPerSample != check->out_bits || format->subSamplingW != in.ssw ||
            format->subSamplingH != in.ssh || format->numPlanes != in.planes() ||
            vsapi->getFrameWidth(f, 0) != in.width || vsapi->getFrameHeight(f, 0) != in.height) {
            check->fault("frame " + std::to_string(n) + ": not in the output format");
        } else {
            const std::vector<std::vector<uint8_t>> src = source_planes(in, n);
            std::vector<const uint8_t*> src_ptrs;
            for (const auto& plane : src) src_ptrs.push_back(plane.data());
            const std::vector<std::vector<uint8_t>> expected =
                library_frame(check->core, in, n, out_bytes, src_ptrs);
            if (expected.empty()) check->fault("the library failed");
            for (int p = 0; p < static_cast<int>(expected.size()); ++p) {
                const uint8_t* row = vsapi->getReadPtr(f, p);
                const ptrdiff_t stride = vsapi->getStride(f, p);
                const std::size_t row_bytes = static_cast<std::size_t>(in.plane_w(p)) * out_bytes;
                // Only the visible bytes of each row are compared, since the padding up to the
                // stride has no defined content. Counting rows per plane gives one message per
                // plane instead of one per row.
                int differing_rows = 0;
                for (int y = 0; y < in.plane_h(p); ++y) {
                    if (std::memcmp(row + y * stride, expected[p].data() + y * row_bytes, row_bytes) != 0) {
                        ++differing_rows;
                    }
                }
                if (differing_rows) {
                    check->fault("frame " + std::to_string(n) + " plane " + std::to_string(p) + ": " +
                                 std::to_string(differing_rows) + " rows differ from the library");
                }
            }
            // The source frame is the property source.
            const VSMap* props = vsapi->getFramePropertiesRO(f);
            int e1 = 0, e2 = 0;
            // The error flags are needed besides the values: a missing property reads as 0, which
            // for frame 0 equals the expected number. Passing a flag also makes the host report
            // the missing key instead of treating it as a fatal error.
            if (vsapi->mapGetInt(props, "KalvoSourceFrame", 0, &e1) != n || e1 ||
                vsapi->mapGetInt(props, "KalvoMarker", 0, &e2) != 1000 + n || e2) {
                check->fault("frame " + std::to_string(n) + ": the source frame's properties are missing");
            }
        }
        // The callback owns the reference to the frame it was given and has to release it, whether
        // or not the checks passed.
        vsapi->freeFrame(f);
    }
    // This must stay the last use of check. As soon as pending is 0 and the mutex is free,
    // run_case may go on and destroy the object. Notifying while the mutex is still held keeps the
    // waiting thread from getting that far before notify_all has returned.
    std::lock_guard<std::mutex> lock(check->mutex);
    if (--check->pending == 0) check->done.notify_all();
}

// Builds the source clip, calls Deband on it through the host and judges the result: an expected
// error by its text, a clip by comparing all its frames with a core created here from the same
// arguments. Prints one line and returns whether the case passed.
bool run_case(const host_case& c, VSCore* core, VSPlugin* kalvo) {
    // The source clip.
    auto* src = new source_data{};
    src->in = c.in;
    src->vi.fpsNum = 24000;
    src->vi.fpsDen = 1001;
    src->vi.width = c.in.width;
    src->vi.height = c.in.height;
    src->vi.numFrames = c.in.frames;
    // For a variable clip the query is skipped and the zeroed format stays as it is. Otherwise the
    // host fills in the format and returns 0 for a combination it does not know; src still belongs
    // to this function at that point and is deleted here.
    if (!c.variable_format &&
        !vsapi->queryVideoFormat(&src->vi.format, c.in.family, c.in.sample_type, c.in.bits,
                                 c.in.ssw, c.in.ssh, core)) {
        std::printf("FAIL %s: the host has no such source format\n", c.name);
        delete src;
        return false;
    }
    // From here on the filter owns src and source_free deletes it. fmParallel lets the host call
    // source_get_frame from several threads at once, which is possible because it only reads src.
    VSNode* source = vsapi->createVideoFilter2("KalvoCheckSource", &src->vi, source_get_frame,
                                               source_free, fmParallel, nullptr, 0, src, core);
    if (!source) {
        std::printf("FAIL %s: the host refuses the source clip\n", c.name);
        return false;
    }

    const std::vector<argument> args = parse_arguments(c.args);
    VSMap* in = vsapi->createMap();
    // The map takes over the reference to the source, so this function must not free the node as
    // well. Freeing the map later releases it, and the source lives on for as long as Deband holds
    // it.
    vsapi->mapConsumeNode(in, "clip", source, maReplace);
    for (const argument& a : args) {
        if (a.key == "preset") {
            vsapi->mapSetData(in, a.key.c_str(), a.value.c_str(), -1, dtUtf8, maReplace);
        } else if (a.value.find('.') != std::string::npos) {
            // The text decides the type: "1.5" is sent as a real and "2" as an integer. strtoll
            // below keeps 64 bits, so 4294967297 reaches the plugin whole and its range check can
            // be tested.
            vsapi->mapSetFloat(in, a.key.c_str(), std::strtod(a.value.c_str(), nullptr), maReplace);
        } else {
            vsapi->mapSetInt(in, a.key.c_str(), std::strtoll(a.value.c_str(), nullptr, 10), maReplace);
        }
    }
    // invoke returns a map in either case, holding the result or an error message. The message
    // read below belongs to that map, so every branch copies it into detail before the map is
    // freed.
    VSMap* out = vsapi->invoke(kalvo, "Deband", in);
    vsapi->freeMap(in);
    const char* error = vsapi->mapGetError(out);

    bool ok = true;
    std::string detail;
    if (c.error) {
        if (!error) {
            ok = false;
            detail = "no error; expected \"" + std::string(c.error) + "\"";
        } else if (std::string(error) != c.error) {
            ok = false;
            detail = "\"" + std::string(error) + "\"; expected \"" + c.error + "\"";
        } else {
            detail = "\"" + std::string(error) + "\"";
        }
        vsapi->freeMap(out);
    } else if (error) {
        ok = false;
        detail = error;
        vsapi->freeMap(out);
    } else {
        // mapGetNode returns a reference of its own, so the clip survives the freeing of the map
        // and has to be released with freeNode at the end of this branch.
        VSNode* node = vsapi->mapGetNode(out, "clip", 0, nullptr);
        vsapi->freeMap(out);
        frame_check check;
        check.c = &c;
        _kalvo_params_t params;
        // The order counts: the parameters have to be complete, with the output depth resolved,
        // before the core is created from them.
        if (!expected_params(args, c.in.bits, &params) || !(check.core = library_core(c.in, params))) {
            ok = false;
            detail = "no library core for the case";
        } else {
            check.out_bits = params.output_depth;
            const VSVideoInfo* vi = vsapi->getVideoInfo(node);
            if (vi->numFrames != c.in.frames || vi->width != c.in.width ||
                vi->format.bitsPerSample != check.out_bits) {
                ok = false;
                detail = "the clip's description differs";
            }
            // Every frame at once: the host's threads run the requests in
            // parallel.
            check.pending = c.in.frames;
            for (int n = 0; n < c.in.frames; ++n) {
                vsapi->getFrameAsync(n, node, frame_done, &check);
            }
            std::unique_lock<std::mutex> lock(check.mutex);
            // The predicate covers spurious wakeups and also the case where all frames were
            // finished before the wait began. The lock is held again when the wait returns, so the
            // faults can be read directly.
            check.done.wait(lock, [&] { return check.pending == 0; });
            for (const std::string& f : check.faults) {
                ok = false;
                detail += (detail.empty() ? "" : "; ") + f;
            }
            // All callbacks have reported by now, so no host thread can still be inside a library
            // call on this core.
            lib.destroy(check.core);
            if (ok) {
                detail = std::to_string(c.in.frames) + " frames, " + std::to_string(check.out_bits) +
                         "-bit output, equal to the library";
            }
        }
        vsapi->freeNode(node);
    }
    std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", c.name, detail.c_str());
    return ok;
}

// Messages below warning level are dropped. The rest goes to stderr, which leaves the lines on
// stdout one per case.
void VS_CC log_handler(int type, const char* message, void*) {
    if (type >= mtWarning) std::fprintf(stderr, "host message (%d): %s\n", type, message);
}

// Opens the library, starts the host, loads the plugin from the same path, checks its registration
// and runs the table. Trouble before the table ends the run at once with status 1, since no case
// could give a useful answer; a failed case is only counted and the next one still runs.
int run(const char* plugin_path, int api, const char* host_path) {
    if (!lib.open(plugin_path)) return 1;
#if defined(_WIN32)
    void* host = host_path ? open_library(host_path) : nullptr;
    // Windows has no link-time dependency on the host, so its entry point is looked up by name. A
    // missing argument, a library that does not load and a missing symbol all end in the same null
    // test.
    auto get_api = host ? reinterpret_cast<VSGetVapourSynthAPI>(library_symbol(host, "getVapourSynthAPI"))
                        : nullptr;
    if (!get_api) {
        std::fprintf(stderr, "no getVapourSynthAPI in %s\n", host_path ? host_path : "(no host given)");
        return 1;
    }
    vsapi = get_api(VAPOURSYNTH_API_VERSION);
#else
    (void)host_path;
    vsapi = getVapourSynthAPI(VAPOURSYNTH_API_VERSION);
#endif
    if (!vsapi) {
        std::fprintf(stderr, "the host does not serve API %d.%d\n", VAPOURSYNTH_API_MAJOR,
                     VAPOURSYNTH_API_MINOR);
        return 1;
    }
    // Without autoloading, plugins installed on the machine stay out of this core, so the plugin
    // found by its identifier below comes from the explicit LoadPlugin call.
    VSCore* core = vsapi->createCore(ccfDisableAutoLoading);
    vsapi->addLogHandler(log_handler, nullptr, nullptr, core);
    // A fixed number of threads makes frames run in parallel on any machine, whatever its
    // processor count.
    vsapi->setThreadCount(8, core);
    VSCoreInfo info;
    vsapi->getCoreInfo(core, &info);
    // The API version is packed with the major number in the high 16 bits and the minor in the low
    // 16: 0x40001 prints as 4.1.
    std::printf("host: VapourSynth R%d, API %d.%d, %d threads\n", info.core, info.api >> 16,
                info.api & 0xffff, info.numThreads);

    int failed = 0, passed = 0;
    VSPlugin* std_plugin = vsapi->getPluginByID("com.vapoursynth.std", core);
    VSMap* load = vsapi->createMap();
    vsapi->mapSetData(load, "path", plugin_path, -1, dtUtf8, maReplace);
    VSMap* loaded = vsapi->invoke(std_plugin, "LoadPlugin", load);
    vsapi->freeMap(load);
    // The message points into the loaded map, so it is printed before the map is freed.
    if (const char* e = vsapi->mapGetError(loaded)) {
        std::printf("FAIL std.LoadPlugin: %s\n", e);
        vsapi->freeMap(loaded);
        vsapi->freeCore(core);
        return 1;
    }
    vsapi->freeMap(loaded);

    VSPlugin* kalvo = vsapi->getPluginByID("org.kalvo.deband", core);
    VSPluginFunction* deband = kalvo ? vsapi->getPluginFunctionByName("Deband", kalvo) : nullptr;
    if (!deband || std::strcmp(vsapi->getPluginNamespace(kalvo), "kalvo") != 0) {
        std::printf("FAIL registration: no kalvo.Deband\n");
        vsapi->freeCore(core);
        return 1;
    }
    const std::string returns = vsapi->getPluginFunctionReturnType(deband);
    const std::string arguments = vsapi->getPluginFunctionArguments(deband);
    // An API-3 function's return type is unknown to the host ("any"); API 4
    // declares it. (The host reports an API-3 "clip" argument as a "vnode".)
    const std::string want_returns = api == 4 ? "clip:vnode;" : "any";
    const std::string want_clip = "clip:vnode;range:int:opt;";
    // The return type must match in full, while the arguments are only compared at their start:
    // the clip and the range right after it. A shorter argument string simply compares unequal.
    if (returns == want_returns && arguments.compare(0, want_clip.size(), want_clip) == 0) {
        std::printf("ok   registration: kalvo.Deband through API %d (returns \"%s\", arguments \"%s...\")\n",
                    api, returns.c_str(), want_clip.c_str());
        ++passed;
    } else {
        std::printf("FAIL registration: returns \"%s\", arguments \"%s\"; expected API %d\n",
                    returns.c_str(), arguments.c_str(), api);
        ++failed;
    }

    // The temporary vector lives until the loop ends, so the reference is valid in every round.
    // The conditional picks the counter to increment.
    for (const host_case& c : cases()) {
        (run_case(c, core, kalvo) ? passed : failed)++;
    }
    // run_case has released its nodes and maps by now, so the core can be freed without anything
    // still referring to it.
    vsapi->freeCore(core);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

// --- comparing dumps from another host --------------------------------------------

bool read_file(const char* path, std::vector<uint8_t>* data) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) data->insert(data->end(), buffer, buffer + got);
    std::fclose(f);
    return true;
}

// Needs no host: it creates a core from the arguments, feeds it the dumped source frames and
// compares the result with the dumped output. The status is 2 for wrong usage and 1 for a dump
// that cannot be checked or differs.
int compare(int argc, char** argv) {
    if (argc < 9) {
        std::fprintf(stderr, "usage: compare LIBRARY FORMAT WIDTH HEIGHT FRAMES SRC OUT [key=value...]\n");
        return 2;
    }
    if (!lib.open(argv[2])) return 1;
    layout in{};
    char family[16] = {};
    // The width of 15 leaves room for the terminator in the 16-byte buffer, and all four fields
    // must be present: "yuv:10:1:1" is a 10-bit 4:2:0 clip.
    if (std::sscanf(argv[3], "%15[a-z]:%d:%d:%d", family, &in.bits, &in.ssw, &in.ssh) != 4) {
        std::fprintf(stderr, "bad format %s\n", argv[3]);
        return 2;
    }
    in.family = !std::strcmp(family, "gray") ? cfGray : !std::strcmp(family, "rgb") ? cfRGB : cfYUV;
    in.sample_type = stInteger;
    in.width = std::atoi(argv[4]);
    in.height = std::atoi(argv[5]);
    in.frames = std::atoi(argv[6]);
    std::vector<uint8_t> src, out;
    if (!read_file(argv[7], &src) || !read_file(argv[8], &out)) {
        std::fprintf(stderr, "cannot read the dumps\n");
        return 1;
    }
    // With exactly nine words the range is empty and the library's defaults apply.
    const std::vector<argument> args = parse_arguments(std::vector<std::string>(argv + 9, argv + argc));
    _kalvo_params_t params;
    kalvo_core_t* core = nullptr;
    if (!expected_params(args, in.bits, &params) || !(core = library_core(in, params))) return 1;
    const int out_bytes = params.output_depth > 8 ? 2 : 1;
    // Bytes per frame in each dump. An 80 by 48 clip in 10-bit 4:2:0 takes 7680 + 2 * 1920 = 11520
    // bytes as source, and 5760 bytes as 8-bit output.
    std::size_t src_frame = 0, out_frame = 0;
    for (int p = 0; p < in.planes(); ++p) {
        src_frame += static_cast<std::size_t>(in.plane_w(p)) * in.bytes() * in.plane_h(p);
        out_frame += static_cast<std::size_t>(in.plane_w(p)) * out_bytes * in.plane_h(p);
    }
    // The exact sizes are required before the loop, because the pointers below move through both
    // dumps by these amounts and have no bounds checks of their own.
    if (src.size() != src_frame * in.frames || out.size() != out_frame * in.frames) {
        std::fprintf(stderr, "dump sizes %zu, %zu; expected %zu, %zu\n", src.size(), out.size(),
                     src_frame * in.frames, out_frame * in.frames);
        lib.destroy(core);
        return 1;
    }
    int differing = 0;
    for (int n = 0; n < in.frames; ++n) {
        std::vector<const uint8_t*> planes;
        const uint8_t* at = src.data() + src_frame * n;
        for (int p = 0; p < in.planes(); ++p) {
            // The planes of a frame lie one after another without gaps, so each plane starts where
            // the previous one ends. The pointers refer into src, which must not change while they
            // are in use.
            planes.push_back(at);
            at += static_cast<std::size_t>(in.plane_w(p)) * in.bytes() * in.plane_h(p);
        }
        const std::vector<std::vector<uint8_t>> expected = library_frame(core, in, n, out_bytes, planes);
        const uint8_t* got = out.data() + out_frame * n;
        for (int p = 0; p < static_cast<int>(expected.size()); ++p) {
            // Dump and library result are both packed, so a whole plane can be compared in one
            // call, unlike the padded rows of a host frame.
            if (std::memcmp(got, expected[p].data(), expected[p].size()) != 0) {
                std::fprintf(stderr, "frame %d plane %d differs from the library\n", n, p);
                ++differing;
            }
            got += expected[p].size();
        }
    }
    lib.destroy(core);
    return differing ? 1 : 0;
}

}  // namespace

// The run mode takes its argument count exactly, with the host path as the optional fifth word.
// compare checks its own count, so that it can print a usage line of its own.
int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && !std::strcmp(argv[1], "run")) {
        return run(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
    }
    if (argc >= 2 && !std::strcmp(argv[1], "compare")) return compare(argc, argv);
    std::fprintf(stderr, "usage: vs_host_check run PLUGIN API | compare ...\n");
    return 2;
}
