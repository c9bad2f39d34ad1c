// A host program of the project's own for the real AviSynth+: it loads the
// host library with its symbols kept local (as players and encoders do; a
// program linked to libavisynth would put the host's AVS_linkage in the
// global scope, where a C++ plug-in's own would be bound to it), creates a
// script environment, loads kalvo with LoadPlugin and runs a table of cases
// through the host. Every output plane is compared with kalvo_process_plane
// of the same library on the same source planes; error cases compare the
// host's message; frame properties and requests in parallel (Prefetch, and
// threads of the program's own with failing source frames, where every
// request must get its own outcome) are checked too, and so is the number of
// cores the plug-in made for a script: one, whatever the number of threads
// (the C++ binding's one object serves them all; the C binding's objects,
// one per host thread, share one core).
//
//   avs_host LIBAVISYNTH LIBKALVO                 the table; prints one line
//                                                 per case and "N passed, M failed"
//   avs_host --list                               the table's scripts: name, tab,
//                                                 script (, tab, expected message)
//   avs_host LIBAVISYNTH LIBKALVO --dump FILE SCRIPT
//                                                 the raw planes of every frame of
//                                                 SCRIPT (rows without padding)
//   avs_host LIBAVISYNTH LIBKALVO --fetch SCRIPT  every frame of SCRIPT fetched in
//                                                 order and thrown away; prints the
//                                                 frames, the seconds from the
//                                                 script's start to the last frame,
//                                                 the process's peak resident memory
//                                                 and the cores the plug-in made
//
//   avs_host LIBAVISYNTH LIBKALVO --only PREFIX   the cases whose names begin
//                                                 with PREFIX
//
// Compiled against the host's own header (pkg-config avisynth), and linked
// with -Wl,--export-dynamic-symbol=kalvo_create (see cores_made below). It
// also builds for Windows with mingw-w64 against the Windows host's header,
// to run kalvo.dll inside AviSynth.dll under wine: there the cores are not
// counted (a DLL's own calls cannot be bound to the program's function) and
// --fetch is not offered.
#include <avisynth.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/kalvo.h"

// Builds a table of scripts, evaluates each in the host and holds the resulting frames against
// planes computed directly by the kalvo library, or holds the host's message against an expected
// one. The table from cases() feeds both the listing and the test run; run_case turns one entry
// into an empty string or a fault text, and main counts these into the exit status. The order in
// main is fixed: load the host, create the environment, fill this pointer, load the plug-in, and
// only then evaluate scripts. Clips and frames live as locals of run_case and dump, so they are
// gone before the environment is deleted.
const AVS_Linkage* AVS_linkage = nullptr;

namespace {

// Cores made by the plug-in. The program defines kalvo_create itself and
// exports it, so that the plug-in's calls of the function, which go through
// the plug-in's dynamic symbol table, are bound to this one: it counts the
// call and hands it to the library's own function. The program's own cores
// are made through the library's function directly and are not counted.
std::atomic<int> cores_made{0};
decltype(&kalvo_create) library_create = nullptr;

}  // namespace

#if !defined(_WIN32)
constexpr bool cores_counted = true;

extern "C" int kalvo_create(const _kalvo_video_info_t* video_info, const _kalvo_params_t* params,
                            kalvo_core_t** core, char* message, int message_size, int version) {
    cores_made.fetch_add(1);
    if (!library_create) {
        std::fprintf(stderr, "avs_host: kalvo_create called before the library was loaded\n");
        std::abort();
    }
    return library_create(video_info, params, core, message, message_size, version);
}
#else
constexpr bool cores_counted = false;
#endif

namespace {

// The library's own functions, from the same file the host loaded.
struct library {
    // Each type is taken from the declaration in kalvo.h, so a changed signature carries over by
    // itself. The operand of decltype is not evaluated, so these lines create no link dependency
    // on the library.
    decltype(&kalvo_params_init_defaults) init_defaults;
    decltype(&kalvo_params_fill_preset) fill_preset;
    decltype(&kalvo_params_fill_by_string) fill_by_string;
    decltype(&kalvo_create) create;
    decltype(&kalvo_process_plane) process_plane;
    decltype(&kalvo_destroy) destroy;
};

#if defined(_WIN32)
using module = HMODULE;
module open_library(const char* path) { return LoadLibraryA(path); }
// The module that LoadPlugin loaded (one more reference to it).
module loaded_library(const char* path) { return LoadLibraryA(path); }
void* symbol(module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
const char* library_error() { return "LoadLibrary failed"; }
#else
using module = void*;
module open_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
module loaded_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); }
void* symbol(module m, const char* name) { return dlsym(m, name); }
const char* library_error() { return dlerror(); }
#endif

template <typename f>
bool find(module handle, const char* name, f* out) {
    void* address = symbol(handle, name);
    static_assert(sizeof(address) == sizeof(*out), "function and data pointers of one size");
    std::memcpy(out, &address, sizeof(*out));
    return *out != nullptr;
}

// Source clips made by the host's own filters: gradients with texture that
// change with the frame number, so that debanding, grain and dithering all
// have work to do. %s is the pixel type.
std::string source(const char* pixel_type, int width = 96, int height = 64, int frames = 5) {
    // True for names such as Y8, Y10 and Y16; YV12 and YUV420P10 have a letter in second place. A
    // grey clip gets one expression instead of three, as it has no chroma planes.
    const bool grey = pixel_type[0] == 'Y' && (pixel_type[1] == '8' || pixel_type[1] == '1');
    char s[640];
    // Luma is 3x + 2y + 5n + ((7x + 13y) mod 5), modulo range_max + 1. At x=10, y=4, frame 2 in 8
    // bits that is 30 + 8 + 10 + 2 = 50. The percent signs are doubled in the format only; the
    // chroma text goes in through %s and is copied as it stands.
    std::snprintf(s, sizeof(s),
                  "BlankClip(length=%d, width=%d, height=%d, pixel_type=\"%s\", fps=24)"
                  ".Expr(\"sx 3 * sy 2 * + frameno 5 * + sx 7 * sy 13 * + 5 %% + range_max 1 + %%\"%s)",
                  frames, width, height, pixel_type,
                  grey ? "" : ", \"sx 5 * sy 3 * + frameno 3 * + range_max 1 + %\", \"sy 4 * sx + range_max 1 + %\"");
    return s;
}

// A source of the program's own that fails every even frame with a message
// naming the frame ("source frame N failed") and passes odd frames of its
// child through; it may be called from several threads at once.
class failing_source : public GenericVideoFilter {
public:
    explicit failing_source(PClip child) : GenericVideoFilter(child) {}
    PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) override {
        if (n % 2 == 0) env->ThrowError("source frame %d failed", n);
        return child->GetFrame(n, env);
    }
    int __stdcall SetCacheHints(int cachehints, int frame_range) override {
        (void)frame_range;
        return cachehints == CACHE_GET_MTMODE ? MT_NICE_FILTER : 0;
    }
};

AVSValue __cdecl create_failing_source(AVSValue args, void*, IScriptEnvironment*) {
    return AVSValue(new failing_source(args[0].AsClip()));
}

struct test_case {
    std::string name;
    std::string script;          // the whole script; its last clip is kalvo's output
    std::string source_script;   // the source clip alone
    std::string preset;          // the library side: preset, then parameter string
    std::string params;
    int input_depth_i = 0;       // the "_i" names: the depth carried in byte pairs
    std::string error;           // the host's message expected instead of a clip
    bool properties = false;     // the output frames carry the source's properties
    int cores = -1;              // cores the plug-in makes for the script (-1: not counted)
    // Frames requested at once from the output clip by this many threads of
    // the program's own, the script's source failing every even frame
    // (kalvo_failing_source): each even request must raise "source frame N
    // failed" (with `exact_errors`; otherwise any message) and each odd one
    // return the library's frame (0: frames requested in order, none fail).
    int request_threads = 0;
    bool exact_errors = true;
};

std::vector<test_case> cases() {
    std::vector<test_case> t;
    auto plain = [&](const std::string& name, const std::string& pixel_type, const std::string& args,
                     const std::string& preset, const std::string& params) {
        test_case c;
        c.name = name;
        c.source_script = source(pixel_type.c_str());
        c.script = c.source_script + ".kalvo(" + args + ")";
        c.preset = preset;
        c.params = params;
        t.push_back(c);
    };
    plain("420-8-defaults", "YV12", "", "", "");
    plain("420-8-mt-off", "YV12", "mt=false", "", "");
    plain("422-8", "YV16", "Y=80, Cb=60, Cr=60, grainY=0, grainC=0", "", "Y=80:Cb=60:Cr=60:grainY=0:grainC=0");
    plain("444-8", "YV24", "sample_mode=1, blur_first=false", "", "sample_mode=1:blur_first=false");
    plain("grey-8", "Y8", "grainY=20", "", "grainY=20");
    plain("420-10", "YUV420P10", "", "", "");
    plain("422-10-to-16", "YUV422P10", "output_depth=16", "", "output_depth=16");
    plain("444-16", "YUV444P16", "dynamic_grain=true, seed=7", "", "dynamic_grain=true:seed=7");
    plain("grey-16", "Y16", "range=20", "", "range=20");
    plain("grey-10-to-8", "Y10", "output_depth=8, dither_algo=2", "", "output_depth=8:dither_algo=2");
    plain("420-16-to-8-truncate", "YUV420P16", "output_depth=8, dither_algo=1", "", "output_depth=8:dither_algo=1");
    plain("420-16-to-10-ordered", "YUV420P16", "output_depth=10, dither_algo=2", "", "output_depth=10:dither_algo=2");
    plain("420-16-to-12-diffusion", "YUV420P16", "output_depth=12, dither_algo=3", "", "output_depth=12:dither_algo=3");
    plain("420-8-to-14-diffusion", "YV12", "output_depth=14, dither_algo=3", "", "output_depth=14:dither_algo=3");
    plain("420-10-to-8-each-dither", "YUV420P10", "output_depth=8, dither_algo=3, keep_tv_range=true", "",
          "output_depth=8:dither_algo=3:keep_tv_range=true");
    plain("preset-high", "YV12", "preset=\"high\"", "high", "");
    plain("preset-and-argument", "YUV420P10", "preset=\"veryhigh/nograin\", Y=40", "veryhigh/nograin", "Y=40");
    plain("gaussian-portable", "YV12",
          "opt=0, random_algo_ref=2, random_param_ref=1.5, random_algo_grain=2, random_param_grain=0.8",
          "", "opt=0:random_algo_ref=2:random_param_ref=1.5:random_algo_grain=2:random_param_grain=0.8");
    {
        test_case c;
        c.name = "velmorande_deband-alias";
        c.source_script = source("YV16");
        c.script = c.source_script + ".velmorande_deband(Y=50)";
        c.params = "Y=50";
        t.push_back(c);
    }
    {
        // Many frames requested at once: the host's threads call the filter,
        // which uses its worker for the chroma planes.
        test_case c;
        c.name = "prefetch-mt";
        c.source_script = source("YUV420P10", 96, 64, 24);
        c.script = c.source_script + ".kalvo(mt=true, dynamic_grain=true).Prefetch(6)";
        c.params = "dynamic_grain=true";
        t.push_back(c);
    }
    // Prefetch(N): the host's N threads request frames of the one filter
    // object at once, which makes one core whatever N is; with the worker,
    // one request at a time has it. Every frame is the library's.
    for (int threads : {1, 4, 15}) {
        for (bool mt : {true, false}) {
            test_case c;
            c.name = "prefetch-" + std::to_string(threads) + (mt ? "-mt" : "-mt-off");
            c.source_script = source("YUV420P10", 256, 128, 60);
            c.script = c.source_script + ".kalvo(mt=" + (mt ? "true" : "false") +
                       ", dynamic_grain=true, seed=11).Prefetch(" + std::to_string(threads) + ")";
            c.params = "dynamic_grain=true:seed=11";
            c.cores = 1;
            t.push_back(c);
        }
    }
    // Requests at once from the filter's clip, as the host's threads make
    // them, with failing source frames: every request has its own outcome.
    for (bool mt : {true, false}) {
        test_case c;
        c.name = std::string("failing-source-threads") + (mt ? "-mt" : "-mt-off");
        c.source_script = source("YUV420P10", 96, 64, 400);
        c.script = "kalvo_failing_source(" + c.source_script + ").kalvo(mt=" + (mt ? "true" : "false") +
                   ", dynamic_grain=true)";
        c.params = "dynamic_grain=true";
        c.request_threads = 8;
        c.cores = 1;
        t.push_back(c);
    }
    {
        // Under Prefetch(8) the host's prefetcher fails the clip after the
        // first error, as it does for its own filters: every request either
        // raises an error or returns the library's frame, none a null one.
        test_case c;
        c.name = "failing-source-prefetch-8";
        c.source_script = source("YUV420P10", 96, 64, 200);
        c.script = "kalvo_failing_source(" + c.source_script + ").kalvo(mt=true).Prefetch(8)";
        c.request_threads = 8;
        c.exact_errors = false;
        t.push_back(c);
    }
    {
        test_case c;
        c.name = "frame-properties";
        c.source_script = source("YV12") + ".propSet(\"kalvo_mark\", 4321)";
        c.script = c.source_script + ".kalvo(output_depth=16)";
        c.params = "output_depth=16";
        c.properties = true;
        t.push_back(c);
    }
    {
        // The same, seen by the script: the frames pass only when the
        // property is there (a host program that dumps frames sees it too).
        test_case c;
        c.name = "frame-properties-in-script";
        c.source_script = source("YUV420P10") + ".propSet(\"kalvo_mark\", 4321)";
        c.script = "ScriptClip(" + c.source_script + ".kalvo(output_depth=8, dither_algo=2), "
                   "\"\"\"propGetInt(\"kalvo_mark\") == 4321 ? last : BlankClip(last)\"\"\")";
        c.params = "output_depth=8:dither_algo=2";
        t.push_back(c);
    }
    for (int depth : {10, 16}) {
        for (int out : {8, 16}) {
            test_case c;
            c.name = "kalvo_i-" + std::to_string(depth) + "-to-" + std::to_string(out);
            c.source_script = source("YV12", 192, 64);
            c.script = c.source_script + ".kalvo_i(input_depth=" + std::to_string(depth) +
                       ", output_depth=" + std::to_string(out) + ")";
            c.params = "output_depth=" + std::to_string(out);
            c.input_depth_i = depth;
            t.push_back(c);
        }
    }
    auto error = [&](const std::string& name, const std::string& src, const std::string& call,
                     const std::string& message) {
        test_case c;
        c.name = name;
        c.source_script = src;
        c.script = src + "." + call;
        c.error = message;
        t.push_back(c);
    };
    error("error-rgb", "BlankClip(pixel_type=\"RGB32\", width=64, height=32)", "kalvo()",
          "kalvo: Only planar YUV clips are supported.");
    error("error-yuy2", "BlankClip(pixel_type=\"YUY2\", width=64, height=32)", "kalvo_i()",
          "kalvo: Only planar YUV clips are supported.");
    error("error-planar-rgb", "BlankClip(pixel_type=\"RGBP10\", width=64, height=32)", "kalvo()",
          "kalvo: Only planar YUV clips are supported.");
    error("error-yuva", "BlankClip(pixel_type=\"YUVA420\", width=64, height=32)", "kalvo()",
          "kalvo: Only planar YUV clips are supported.");
    error("error-field-based", source("YV12") + ".SeparateFields()", "kalvo()",
          "kalvo: Field-based clip is not supported.");
    error("error-preset", source("YV12"), "kalvo(preset=\"nosuch\")", "kalvo: Invalid preset (code: 5)");
    error("error-output-depth", source("YV12"), "kalvo(output_depth=9)",
          "kalvo: Unsupported output depth (9).");
    error("error-output-depth-i", source("YV12"), "kalvo_i(output_depth=11)",
          "kalvo: Unsupported output depth (11).");
    error("error-narrow", source("YV12", 8, 64), "kalvo()",
          "kalvo: Initialization failed (code: 3). Invalid parameter condition: video_info.width < 16");
    error("error-range", source("YV12"), "kalvo(range=300)",
          "kalvo: Initialization failed (code: 3). Invalid parameter range, must be between 0 and 31");
    error("error-range-prefetch", source("YV12"), "kalvo(range=300).Prefetch(4)",
          "kalvo: Initialization failed (code: 3). Invalid parameter range, must be between 0 and 31");
    // Script integers are 64 bits wide in this host: none is cut to 32 bits
    // (4294967301 would be a range of 5), and one its field cannot hold is
    // refused naming it.
    error("error-range-64-bit", source("YV12"), "kalvo(range=4294967301)",
          "kalvo: Argument out of range: range = 4294967301");
    error("error-seed-unsigned", source("YV12"), "kalvo_i(seed=4294967295)",
          "kalvo: Argument out of range: seed = 4294967295");
    error("error-threshold", source("YV12"), "kalvo(Y=65600)", "kalvo: Argument out of range: Y = 65600");
    // dither_algo is checked at every output depth.
    error("error-dither-at-16", source("YV12"), "kalvo(dither_algo=77, output_depth=16)",
          "kalvo: Initialization failed (code: 3). Invalid parameter dither_algo, must be between 1 and 4");
    // The "_i" names take 8-bit storage only.
    error("error-i-16-bit-clip", source("YUV420P16"), "kalvo_i(input_depth=16)",
          "kalvo: The _i functions need a clip of 8-bit storage; this clip has 16 bits per sample.");
    error("error-float-clip", "BlankClip(pixel_type=\"YUV420PS\", width=64, height=32)", "kalvo()",
          "kalvo: Initialization failed (code: 3). Invalid parameter condition: video_info.depth < 8 || "
          "video_info.depth > INTERNAL_BIT_DEPTH");
    return t;
}

struct plane_data {
    int width_bytes, height, pitch;
    const BYTE* data;
};

// The order must match the codes array in run_case, which is indexed with the same i.
std::vector<int> planes_of(const VideoInfo& vi) {
    if (vi.IsY()) return {PLANAR_Y};
    return {PLANAR_Y, PLANAR_U, PLANAR_V};
}

// The first line of a host message (the host adds the script position below).
std::string first_line(const char* msg) {
    // A null message becomes an empty string, since constructing a std::string from null is
    // undefined.
    std::string s(msg ? msg : "");
    const std::size_t nl = s.find('\n');
    return nl == std::string::npos ? s : s.substr(0, nl);
}

const kalvo_plane codes_of_planes[] = {PLANE_Y, PLANE_CB, PLANE_CR};

// The frames of `out` requested by c.request_threads threads at once, all
// started together, each taking the next frame number until none is left;
// the outcomes are judged after all have ended. Returns the faults, or "".
template <typename comparison>
std::string request_at_once(IScriptEnvironment* env, const test_case& c, const PClip& src, const PClip& out,
                            const comparison& compare) {
    const int frames = out->GetVideoInfo().num_frames;
    struct outcome {
        bool raised = false;
        bool null_frame = false;
        std::string message;
        std::string fault;  // of a returned frame
    };
    std::vector<outcome> outcomes(frames);
    std::atomic<int> next{0};
    std::mutex start_lock;
    std::unique_lock<std::mutex> hold_start(start_lock);
    std::vector<std::thread> pool;
    for (int t = 0; t < c.request_threads; ++t) {
        pool.emplace_back([&] {
            { const std::lock_guard<std::mutex> started(start_lock); }
            for (int n = next.fetch_add(1); n < frames; n = next.fetch_add(1)) {
                outcome& o = outcomes[n];
                try {
                    PVideoFrame f = out->GetFrame(n, env);
                    if (!f) {
                        o.null_frame = true;
                    } else if (n % 2 == 1) {
                        PVideoFrame s = src->GetFrame(n, env);
                        o.fault = compare(n, s, f);
                    }
                } catch (const AvisynthError& e) {
                    o.raised = true;
                    o.message = e.msg ? first_line(e.msg) : "(a null message)";
                }
            }
        });
    }
    hold_start.unlock();
    for (std::thread& t : pool) t.join();

    int right = 0, lost = 0, false_errors = 0, wrong_messages = 0, null_frames = 0, wrong_frames = 0;
    std::string first;
    auto note = [&](int* count, int n, const std::string& what) {
        ++*count;
        if (first.empty()) first = "frame " + std::to_string(n) + ": " + what;
    };
    for (int n = 0; n < frames; ++n) {
        const outcome& o = outcomes[n];
        const std::string own = "source frame " + std::to_string(n) + " failed";
        if (o.null_frame) {
            note(&null_frames, n, "a null frame");
        } else if (n % 2 == 0 && !o.raised) {
            note(&lost, n, "no error");
        } else if (o.raised && (c.exact_errors ? o.message != own : o.message.empty())) {
            note(n % 2 ? &false_errors : &wrong_messages, n, "message \"" + o.message + "\"");
        } else if (!o.fault.empty()) {
            note(&wrong_frames, n, o.fault);
        } else {
            ++right;
        }
    }
    if (right == frames) return "";
    return std::to_string(frames - right) + " of " + std::to_string(frames) + " outcomes wrong (" +
           std::to_string(lost) + " lost errors, " + std::to_string(false_errors) + " false errors, " +
           std::to_string(wrong_messages) + " wrong messages, " + std::to_string(null_frames) + " null frames, " +
           std::to_string(wrong_frames) + " wrong frames); the first: " + first;
}

std::string run_case(IScriptEnvironment* env, const library& lib, const test_case& c) {
    const int cores_before = cores_made.load();
    PClip out;
    try {
        out = env->Invoke("Eval", AVSValue(c.script.c_str())).AsClip();
    } catch (const AvisynthError& e) {
        const std::string got = first_line(e.msg);
        if (c.error.empty()) return "unexpected error: " + got;
        if (got != c.error) return "message \"" + got + "\", expected \"" + c.error + "\"";
        return "";
    }
    if (!c.error.empty()) return "no error; expected \"" + c.error + "\"";
    PClip src = env->Invoke("Eval", AVSValue(c.source_script.c_str())).AsClip();
    const VideoInfo& svi = src->GetVideoInfo();
    const VideoInfo& ovi = out->GetVideoInfo();

    _kalvo_params_t params;
    lib.init_defaults(&params, INTERFACE_VERSION);
    if (!c.preset.empty() && lib.fill_preset(&params, c.preset.c_str(), INTERFACE_VERSION) != 0) return "preset refused by the library";
    if (!c.params.empty() && lib.fill_by_string(&params, c.params.c_str(), INTERFACE_VERSION) != 0) return "parameters refused by the library";
    _kalvo_video_info_t vi{};
    const bool grey = svi.IsY();
    vi.height = svi.height;
    vi.chroma_width_subsampling = grey ? 0 : svi.GetPlaneWidthSubsampling(PLANAR_U);
    vi.chroma_height_subsampling = grey ? 0 : svi.GetPlaneHeightSubsampling(PLANAR_U);
    vi.num_frames = svi.num_frames;
    const int depth = c.input_depth_i ? c.input_depth_i : svi.BitsPerComponent();
    vi.width = c.input_depth_i > 8 ? svi.width / 2 : svi.width;
    vi.depth = depth;
    vi.pixel_mode = depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    if (params.output_depth == -1) params.output_depth = depth;
    kalvo_core_t* core = nullptr;
    char message[1024] = {};
    if (lib.create(&vi, &params, &core, message, 1023, INTERFACE_VERSION) != 0) return std::string("library: ") + message;

    // The output's format as the adapter promises it.
    std::string fault;
    const int out_bytes = params.output_depth > 8 ? 2 : 1;
    if (!c.input_depth_i) {
        if (ovi.BitsPerComponent() != params.output_depth) fault = "output depth " + std::to_string(ovi.BitsPerComponent());
        if (ovi.width != svi.width) fault = "output width";
    } else {
        if (ovi.width != vi.width * out_bytes) fault = "output width " + std::to_string(ovi.width);
        if (ovi.pixel_type != svi.pixel_type) fault = "output pixel type";
    }
    if (ovi.height != svi.height || ovi.num_frames != svi.num_frames) fault = "output size";

    const std::vector<int> planes = planes_of(svi);
    // Frame n of the output against the library's planes of source frame n.
    auto compare = [&](int n, const PVideoFrame& s, const PVideoFrame& o) -> std::string {
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const int p = planes[i];
            const int row = o->GetRowSize(p);
            const int rows = o->GetHeight(p);
            std::vector<BYTE> expected(static_cast<std::size_t>(row) * rows);
            const int r = lib.process_plane(core, n, codes_of_planes[i], expected.data(), row, s->GetReadPtr(p),
                                            s->GetPitch(p));
            if (r != 0) return "library plane result " + std::to_string(r);
            const BYTE* got = o->GetReadPtr(p);
            for (int y = 0; y < rows; ++y) {
                if (std::memcmp(got + static_cast<std::ptrdiff_t>(y) * o->GetPitch(p), expected.data() + static_cast<std::size_t>(y) * row, row) != 0) {
                    return "frame " + std::to_string(n) + " plane " + std::to_string(p) + " row " + std::to_string(y) + " differs from the library";
                }
            }
        }
        return "";
    };
    if (c.request_threads > 0 && fault.empty()) fault = request_at_once(env, c, src, out, compare);
    for (int n = 0; c.request_threads == 0 && n < ovi.num_frames && fault.empty(); ++n) {
        PVideoFrame s = src->GetFrame(n, env);
        PVideoFrame o = out->GetFrame(n, env);
        fault = compare(n, s, o);
        if (fault.empty() && c.properties) {
            const AVSMap* map = env->getFramePropsRO(o);
            int err = 0;
            const int64_t mark = env->propGetInt(map, "kalvo_mark", 0, &err);
            if (err || mark != 4321) fault = "frame " + std::to_string(n) + ": the source's frame property is missing";
        }
    }
    lib.destroy(core);
    const int cores = cores_made.load() - cores_before;
    if (fault.empty() && cores_counted && c.cores >= 0 && cores != c.cores) {
        fault = std::to_string(cores) + " cores made for the script, expected " + std::to_string(c.cores);
    }
    return fault;
}

int dump(IScriptEnvironment* env, const char* path, const char* script) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return 1;
    try {
        PClip clip = env->Invoke("Eval", AVSValue(script)).AsClip();
        const VideoInfo& vi = clip->GetVideoInfo();
        for (int n = 0; n < vi.num_frames; ++n) {
            PVideoFrame fr = clip->GetFrame(n, env);
            for (int p : planes_of(vi)) {
                const BYTE* r = fr->GetReadPtr(p);
                for (int y = 0; y < fr->GetHeight(p); ++y, r += fr->GetPitch(p)) std::fwrite(r, 1, fr->GetRowSize(p), f);
            }
        }
    } catch (const AvisynthError& e) {
        std::fprintf(stderr, "AviSynth error: %s\n", e.msg);
        std::fclose(f);
        return 1;
    }
    std::fclose(f);
    return 0;
}

#if !defined(_WIN32)
int fetch(IScriptEnvironment* env, const char* script) {
    try {
        const auto start = std::chrono::steady_clock::now();
        PClip clip = env->Invoke("Eval", AVSValue(script)).AsClip();
        const int frames = clip->GetVideoInfo().num_frames;
        for (int n = 0; n < frames; ++n) {
            PVideoFrame f = clip->GetFrame(n, env);
        }
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("frames %d seconds %.3f peak_mb %.0f cores %d\n", frames, seconds.count(),
                    static_cast<double>(usage.ru_maxrss) / 1024.0, cores_made.load());
    } catch (const AvisynthError& e) {
        std::fprintf(stderr, "AviSynth error: %s\n", e.msg);
        return 1;
    }
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const test_case& c : cases()) {
            // The program's own failing source exists only in this program.
            if (c.request_threads > 0) continue;
            std::printf("%s\t%s%s%s\n", c.name.c_str(), c.script.c_str(), c.error.empty() ? "" : "\t",
                        c.error.c_str());
        }
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: avs_host LIBAVISYNTH LIBKALVO [--dump FILE SCRIPT | --fetch SCRIPT | --only PREFIX]\n");
        return 2;
    }
    module host = open_library(argv[1]);
    if (!host) {
        std::fprintf(stderr, "avs_host: %s\n", library_error());
        return 1;
    }
    decltype(&CreateScriptEnvironment) create_env = nullptr;
    find(host, "CreateScriptEnvironment", &create_env);
    IScriptEnvironment* env = create_env ? create_env(AVISYNTH_INTERFACE_VERSION) : nullptr;
    if (!env) {
        std::fprintf(stderr, "avs_host: no script environment\n");
        return 1;
    }
    AVS_linkage = env->GetAVSLinkage();
    // The program's failing source and the plug-in, in an environment.
    auto prepare = [&](IScriptEnvironment* e) {
        e->AddFunction("kalvo_failing_source", "c", create_failing_source, nullptr);
        try {
            e->Invoke("LoadPlugin", AVSValue(argv[2]));
        } catch (const AvisynthError& error) {
            std::fprintf(stderr, "avs_host: LoadPlugin: %s\n", error.msg);
            return false;
        }
        if (!e->FunctionExists("kalvo") || !e->FunctionExists("kalvo_i") ||
            !e->FunctionExists("velmorande_deband") || !e->FunctionExists("velmorande_deband_i")) {
            std::fprintf(stderr, "avs_host: the plug-in registered no function kalvo\n");
            return false;
        }
        return true;
    };
    int rc = 0;
    {
        if (!prepare(env)) return 1;
        module self = loaded_library(argv[2]);
        library lib{};
        if (!self || !find(self, "kalvo_params_init_defaults", &lib.init_defaults) ||
            !find(self, "kalvo_params_fill_preset", &lib.fill_preset) ||
            !find(self, "kalvo_params_fill_by_string", &lib.fill_by_string) ||
            !find(self, "kalvo_create", &lib.create) || !find(self, "kalvo_process_plane", &lib.process_plane) ||
            !find(self, "kalvo_destroy", &lib.destroy)) {
            std::fprintf(stderr, "avs_host: the library's functions are missing\n");
            return 1;
        }
        library_create = lib.create;
        if (argc >= 6 && std::strcmp(argv[3], "--dump") == 0) {
            rc = dump(env, argv[4], argv[5]);
#if !defined(_WIN32)
        } else if (argc >= 5 && std::strcmp(argv[3], "--fetch") == 0) {
            rc = fetch(env, argv[4]);
#endif
        } else {
            const std::string only = argc >= 5 && std::strcmp(argv[3], "--only") == 0 ? argv[4] : "";
            int passed = 0, failed = 0;
            for (const test_case& c : cases()) {
                if (c.name.compare(0, only.size(), only) != 0) continue;
                // The program's own threads request frames with the one
                // environment, whose count of nested frame requests (a plain
                // integer of the host's) they may leave wrong: a script the
                // environment evaluates afterwards would be taken for one run
                // inside a frame request, without the host's guards of
                // multithreading modes. So each such case has an environment
                // of its own.
                IScriptEnvironment* case_env = env;
                if (c.request_threads > 0) {
                    case_env = create_env(AVISYNTH_INTERFACE_VERSION);
                    if (!case_env || !prepare(case_env)) return 1;
                }
                std::string fault;
                try {
                    fault = run_case(case_env, lib, c);
                } catch (const AvisynthError& e) {
                    fault = std::string("AviSynth error: ") + e.msg;
                }
                if (case_env != env) case_env->DeleteScriptEnvironment();
                std::printf("%s %s%s%s\n", fault.empty() ? "PASS" : "FAIL", c.name.c_str(), fault.empty() ? "" : ": ", fault.c_str());
                (fault.empty() ? passed : failed)++;
            }
            std::printf("%d passed, %d failed\n", passed, failed);
            rc = failed ? 1 : 0;
        }
    }
    env->DeleteScriptEnvironment();
    return rc;
}
