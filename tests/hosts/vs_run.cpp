// A small VapourSynth host program for the cross-built hosts (Windows under
// wine, aarch64 under qemu): it loads a host's core library at run time,
// makes a generated clip, optionally runs a plug-in's function on it, and
// writes the raw planes of every frame, so that the planes can be compared
// on the build machine (vs_host_check compare).
//
//   vs_run CORE [--plugin PLUGIN --ns NS --func NAME] [--format FORMAT]
//          [--width W] [--height H] [--frames N] [--threads N]
//          [--dump FILE] [--expect-error] [--write-before] [key=value...]
//
// CORE is the host's libvapoursynth.so or libvapoursynth.dll. FORMAT is one
// of YUV420P8 YUV420P10 YUV420P16 YUV444P8 YUV444P16 GRAY8 GRAY16 RGB24 RGB48
// (default YUV420P8); the clip is 80x48, 3 frames unless told otherwise.
// key=value arguments go to the function, as an integer when the value is
// one, else as a float when it is one, else as text. Without --plugin the
// generated clip itself is written. FILE gets every frame, plane after
// plane, rows without padding. With --expect-error the function must fail:
// the program prints "expected error: MESSAGE" and exits 0. --write-before
// makes the generated clip write one byte before the first row of frame 0:
// a core built with its guard pattern must then abort ("Guard memory
// corrupted in frame 0"); only for such a core. Exit status 0:
// done; 1: a failure (printed); 2: bad usage.
#include <VapourSynth4.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const VSAPI* vs = nullptr;
bool write_before = false;

struct format_name {
    const char* name;
    int family, bits, ssw, ssh;
};
const format_name formats[] = {
    {"YUV420P8", cfYUV, 8, 1, 1},   {"YUV420P10", cfYUV, 10, 1, 1}, {"YUV420P16", cfYUV, 16, 1, 1},
    {"YUV444P8", cfYUV, 8, 0, 0},   {"YUV444P16", cfYUV, 16, 0, 0}, {"GRAY8", cfGray, 8, 0, 0},
    {"GRAY16", cfGray, 16, 0, 0},   {"RGB24", cfRGB, 8, 0, 0},      {"RGB48", cfRGB, 16, 0, 0},
};

// The generated clip: smooth ramps with a few levels of texture, different
// in every plane and frame, so that the filter has steps to smooth and
// edges to keep.
const VSFrame* VS_CC source_frame(int n, int reason, void* data, void**, VSFrameContext*, VSCore* core,
                                  const VSAPI* api) {
    if (reason != arInitial) return nullptr;
    const VSVideoInfo* vi = static_cast<const VSVideoInfo*>(data);
    VSFrame* frame = api->newVideoFrame(&vi->format, vi->width, vi->height, nullptr, core);
    const int bits = vi->format.bitsPerSample;
    const uint32_t max = (1u << bits) - 1;
    for (int p = 0; p < vi->format.numPlanes; ++p) {
        const int w = api->getFrameWidth(frame, p), h = api->getFrameHeight(frame, p);
        const ptrdiff_t stride = api->getStride(frame, p);
        uint8_t* row = api->getWritePtr(frame, p);
        for (int y = 0; y < h; ++y, row += stride) {
            for (int x = 0; x < w; ++x) {
                uint32_t hash = static_cast<uint32_t>(x * 73856093u ^ y * 19349663u ^ (n + 1) * 83492791u ^ p * 2654435761u);
                hash ^= hash >> 13;
                const uint32_t ramp = static_cast<uint32_t>((static_cast<uint64_t>(x + 2 * y + 5 * n + 17 * p) * max) /
                                                            static_cast<uint64_t>(w + 2 * h + 5 * 24 + 17 * 3));
                uint32_t v = (ramp & ~((max >> 5) | 1u)) + (hash % 3);  // steps, and a little noise
                if (x % 29 == 7) v = max - v;                           // an edge now and then
                if (v > max) v = max;
                if (bits > 8) reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(v);
                else row[x] = static_cast<uint8_t>(v);
            }
        }
    }
    if (write_before && n == 0) api->getWritePtr(frame, 0)[-1] ^= 0x5a;
    VSMap* props = api->getFramePropertiesRW(frame);
    api->mapSetInt(props, "_DurationNum", 1, maReplace);
    api->mapSetInt(props, "_DurationDen", 24, maReplace);
    return frame;
}

void VS_CC source_free(void* data, VSCore*, const VSAPI*) { delete static_cast<VSVideoInfo*>(data); }

// Every frame requested at once; kept until all are back.
struct frames_wanted {
    std::mutex lock;
    std::condition_variable done;
    std::vector<const VSFrame*> frames;
    std::vector<std::string> errors;
    int left = 0;
};
void VS_CC frame_done(void* data, const VSFrame* f, int n, VSNode*, const char* error) {
    frames_wanted* w = static_cast<frames_wanted*>(data);
    std::lock_guard<std::mutex> hold(w->lock);
    w->frames[n] = f;
    if (!f) w->errors[n] = error ? error : "no frame";
    if (--w->left == 0) w->done.notify_all();
}

bool is_int(const std::string& s, int64_t* v) {
    char* end = nullptr;
    errno = 0;
    *v = std::strtoll(s.c_str(), &end, 10);
    return !s.empty() && *end == 0 && errno == 0;
}
bool is_float(const std::string& s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return !s.empty() && *end == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vs_run CORE [--plugin PLUGIN --ns NS --func NAME] [--format FORMAT] [--width W] [--height H]\n"
                 "              [--frames N] [--threads N] [--dump FILE] [--expect-error] [--write-before] [key=value...]\n");
    return 2;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* core_path = argv[1];
    std::string plugin, ns, func, dump, format = "YUV420P8";
    int width = 80, height = 48, frames = 3, threads = 0;
    bool expect_error = false;
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) { if (i + 1 >= argc) return false; *out = argv[++i]; return true; };
        auto number = [&](int* out) {
            std::string s;
            int64_t v;
            if (!value(&s) || !is_int(s, &v) || v < 0 || v > 100000) return false;
            *out = static_cast<int>(v);
            return true;
        };
        bool ok = true;
        if (a == "--plugin") ok = value(&plugin);
        else if (a == "--ns") ok = value(&ns);
        else if (a == "--func") ok = value(&func);
        else if (a == "--dump") ok = value(&dump);
        else if (a == "--format") ok = value(&format);
        else if (a == "--width") ok = number(&width);
        else if (a == "--height") ok = number(&height);
        else if (a == "--frames") ok = number(&frames);
        else if (a == "--threads") ok = number(&threads);
        else if (a == "--expect-error") expect_error = true;
        else if (a == "--write-before") write_before = true;
        else if (a.find('=') != std::string::npos && a[0] != '-') args.push_back(a);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "bad argument: %s\n", a.c_str());
            return usage();
        }
    }
    const format_name* fmt = nullptr;
    for (const format_name& f : formats) if (format == f.name) fmt = &f;
    if (!fmt || frames < 1 || width < 1 || height < 1 || plugin.empty() != func.empty() || plugin.empty() != ns.empty()) {
        return usage();
    }

#if defined(_WIN32)
    // Its own folder first for the DLLs it needs (a libtool-built core needs
    // the compiler's run-time DLLs beside it).
    HMODULE library = LoadLibraryExA(core_path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    void* entry = library ? reinterpret_cast<void*>(GetProcAddress(library, "getVapourSynthAPI")) : nullptr;
#else
    void* library = dlopen(core_path, RTLD_NOW | RTLD_LOCAL);
    void* entry = library ? dlsym(library, "getVapourSynthAPI") : nullptr;
#endif
    if (!entry) {
        std::fprintf(stderr, "cannot load getVapourSynthAPI from %s\n", core_path);
        return 1;
    }
    using get_api_fn = const VSAPI*(VS_CC*)(int);
    vs = reinterpret_cast<get_api_fn>(entry)(VS_MAKE_VERSION(VAPOURSYNTH_API_MAJOR, 0));
    if (!vs) {
        std::fprintf(stderr, "the host offers no API %d\n", VAPOURSYNTH_API_MAJOR);
        return 1;
    }
    VSCore* core = vs->createCore(0);
    if (threads > 0) vs->setThreadCount(threads, core);

    VSVideoInfo* vi = new VSVideoInfo{};
    if (!vs->queryVideoFormat(&vi->format, fmt->family, stInteger, fmt->bits, fmt->ssw, fmt->ssh, core)) {
        std::fprintf(stderr, "the host has no format %s\n", fmt->name);
        return 1;
    }
    vi->width = width;
    vi->height = height;
    vi->numFrames = frames;
    vi->fpsNum = 24;
    vi->fpsDen = 1;
    VSNode* node = vs->createVideoFilter2("vs_run_source", vi, source_frame, source_free, fmParallel, nullptr, 0, vi, core);

    int status = 0;
    if (!plugin.empty()) {
        VSPlugin* std_plugin = vs->getPluginByID("com.vapoursynth.std", core);
        VSMap* in = vs->createMap();
        vs->mapSetData(in, "path", plugin.c_str(), -1, dtUtf8, maReplace);
        VSMap* loaded = vs->invoke(std_plugin, "LoadPlugin", in);
        vs->freeMap(in);
        if (vs->mapGetError(loaded)) {
            std::fprintf(stderr, "LoadPlugin: %s\n", vs->mapGetError(loaded));
            return 1;
        }
        vs->freeMap(loaded);
        VSPlugin* p = vs->getPluginByNamespace(ns.c_str(), core);
        if (!p) {
            std::fprintf(stderr, "no plug-in of namespace %s\n", ns.c_str());
            return 1;
        }
        in = vs->createMap();
        vs->mapConsumeNode(in, "clip", node, maReplace);
        for (const std::string& a : args) {
            const std::string key = a.substr(0, a.find('=')), text = a.substr(a.find('=') + 1);
            int64_t i;
            double d;
            if (is_int(text, &i)) vs->mapSetInt(in, key.c_str(), i, maAppend);
            else if (is_float(text, &d)) vs->mapSetFloat(in, key.c_str(), d, maAppend);
            else vs->mapSetData(in, key.c_str(), text.c_str(), -1, dtUtf8, maAppend);
        }
        VSMap* out = vs->invoke(p, func.c_str(), in);
        vs->freeMap(in);
        node = nullptr;
        if (const char* error = vs->mapGetError(out)) {
            std::printf("%s: %s\n", expect_error ? "expected error" : "error", error);
            vs->freeMap(out);
            vs->freeCore(core);
            return expect_error ? 0 : 1;
        }
        if (expect_error) {
            std::printf("no error from %s.%s\n", ns.c_str(), func.c_str());
            status = 1;
        }
        node = vs->mapGetNode(out, "clip", 0, nullptr);
        vs->freeMap(out);
        if (!node) {
            std::printf("%s.%s returned no clip\n", ns.c_str(), func.c_str());
            vs->freeCore(core);
            return 1;
        }
    }

    const VSVideoInfo out_info = *vs->getVideoInfo(node);
    const VSVideoInfo* out_vi = &out_info;
    frames_wanted wanted;
    wanted.frames.assign(out_vi->numFrames, nullptr);
    wanted.errors.assign(out_vi->numFrames, "");
    wanted.left = out_vi->numFrames;
    for (int n = 0; n < out_vi->numFrames; ++n) vs->getFrameAsync(n, node, frame_done, &wanted);
    {
        std::unique_lock<std::mutex> hold(wanted.lock);
        wanted.done.wait(hold, [&] { return wanted.left == 0; });
    }
    FILE* file = dump.empty() ? nullptr : std::fopen(dump.c_str(), "wb");
    if (!dump.empty() && !file) {
        std::fprintf(stderr, "cannot write %s\n", dump.c_str());
        status = 1;
    }
    for (int n = 0; n < out_vi->numFrames; ++n) {
        const VSFrame* f = wanted.frames[n];
        if (!f) {
            std::printf("frame %d: %s\n", n, wanted.errors[n].c_str());
            status = 1;
            continue;
        }
        const VSVideoFormat* ff = vs->getVideoFrameFormat(f);
        for (int p = 0; file && p < ff->numPlanes; ++p) {
            const uint8_t* row = vs->getReadPtr(f, p);
            const size_t bytes = static_cast<size_t>(vs->getFrameWidth(f, p)) * ff->bytesPerSample;
            for (int y = 0; y < vs->getFrameHeight(f, p); ++y, row += vs->getStride(f, p)) {
                if (std::fwrite(row, 1, bytes, file) != bytes) status = 1;
            }
        }
        vs->freeFrame(f);
    }
    if (file && std::fclose(file) != 0) status = 1;
    vs->freeNode(node);
    vs->freeCore(core);
    if (status == 0) std::printf("%d frames of %dx%d\n", out_vi->numFrames, out_vi->width, out_vi->height);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Lines end in \n on every system, as the checks read them.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return run(argc, argv);
}
