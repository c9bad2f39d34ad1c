// A small VapourSynth host of API 4 of the project's own, for the tests of
// the API-4 binding. It implements the VSAPI members the binding calls and
// watches how it calls them:
//   - argument maps with typed values that may be missing, of another type,
//     or made to answer with any error code; every key read is logged;
//   - clips whose frames are generated from the frame number, with padded
//     strides that differ between source frames and new frames;
//   - format queries that refuse invalid combinations;
//   - filters registered with their dependencies, which the host may be
//     told to refuse (as a host refuses an invalid clip description);
//   - frame creation carrying the property source's properties;
//   - counted node and frame references: a reference released twice, a
//     plane outside the format, a frame read before it was requested or a
//     request outside the dependency's pattern is recorded as a violation,
//     and live references are counted so that a test can see leaks.
// The members are noexcept, as the host declares its table members.
// Header-only; safe for frame requests from several threads at once. (A
// program of its own: the API-3 fake host declares types of the same names.)
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vapoursynth/vs_api4.h"

namespace fake_vs4 {

// A family of four planes that only this host knows, so that the frame path
// can meet a plane for which the binding has no plane code.
constexpr int cf_four_planes = 9;

constexpr uint8_t source_padding_byte = 0xEE;
constexpr uint8_t new_frame_byte = 0xCD;

// Sample value of a generated source frame: a slow gradient with a little
// texture, so that debanding, grain and dithering all have work to do.
inline uint32_t source_sample(int n, int plane, int x, int y, int bits) {
    const uint32_t max = (1u << bits) - 1u;
    const uint32_t base = static_cast<uint32_t>(x * 3 + y * 2 + n * 5 + plane * 37);
    const uint32_t texture = static_cast<uint32_t>((x * 7 + y * 13 + n) % 5);
    return ((base << (bits > 8 ? bits - 8 : 0)) + texture * (bits > 8 ? 16u : 1u)) % (max + 1u);
}

inline int bytes_per_sample(int bits) { return bits > 8 ? (bits > 16 ? 4 : 2) : 1; }

// Formats this host describes: integer samples of 8 to 32 bits, float
// samples of 16 or 32 bits; subsampling 0 to 4, and none for gray and RGB.
inline bool make_format(VSVideoFormat* f, int family, int sample_type, int bits, int ssw,
                        int ssh) {
    if (family != cfGray && family != cfRGB && family != cfYUV && family != cf_four_planes) {
        return false;
    }
    if (sample_type == stInteger) {
        if (bits < 8 || bits > 32) return false;
    } else if (sample_type == stFloat) {
        if (bits != 16 && bits != 32) return false;
    } else {
        return false;
    }
    if (ssw < 0 || ssw > 4 || ssh < 0 || ssh > 4) return false;
    if ((family == cfGray || family == cfRGB) && (ssw != 0 || ssh != 0)) return false;
    f->colorFamily = family;
    f->sampleType = sample_type;
    f->bitsPerSample = bits;
    f->bytesPerSample = bytes_per_sample(bits);
    f->subSamplingW = ssw;
    f->subSamplingH = ssh;
    f->numPlanes = family == cfGray ? 1 : family == cf_four_planes ? 4 : 3;
    return true;
}

struct filter;

}  // namespace fake_vs4

struct VSCore;

// A frame: one buffer per plane, row stride padded past the row.
struct VSFrame {
    VSCore* host = nullptr;
    VSVideoFormat format{};
    int width = 0;
    int height = 0;
    bool writable = false;
    std::ptrdiff_t stride[4] = {};
    int plane_width[4] = {};
    int plane_height[4] = {};
    std::vector<uint8_t> data[4];
    std::map<std::string, int64_t> props;
};

// A clip: either a source made by the test or the output of a filter.
struct VSNode {
    VSCore* host = nullptr;
    VSVideoInfo vi{};
    fake_vs4::filter* made_by = nullptr; // the filter whose output this is
    std::atomic<int> refs{0};            // references handed out and not yet freed
    std::atomic<int> frames_made{0};     // source frames delivered
};

struct fake_value {
    enum kind_t { integer, real, data, node, forced_error } kind = integer;
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    VSNode* n = nullptr;
    int error = 0;
};

struct VSMap {
    std::map<std::string, fake_value> values;
    std::vector<VSNode*> clips; // nodes appended under "clip" by filter creation
    bool has_error = false;
    std::string error;
    int error_count = 0;
    mutable std::vector<std::string> reads;

    void set_int(const std::string& key, int64_t v) {
        fake_value x;
        x.kind = fake_value::integer;
        x.i = v;
        values[key] = x;
    }
    void set_float(const std::string& key, double v) {
        fake_value x;
        x.kind = fake_value::real;
        x.f = v;
        values[key] = x;
    }
    void set_data(const std::string& key, const std::string& v) {
        fake_value x;
        x.kind = fake_value::data;
        x.s = v;
        values[key] = x;
    }
    void set_node(const std::string& key, VSNode* v) {
        fake_value x;
        x.kind = fake_value::node;
        x.n = v;
        values[key] = x;
    }
    void set_error_code(const std::string& key, int code) {
        fake_value x;
        x.kind = fake_value::forced_error;
        x.error = code;
        values[key] = x;
    }
};

struct VSFrameContext {
    VSCore* host = nullptr;
    std::vector<std::pair<int, VSNode*>> requested;
    bool has_error = false;
    std::string error;
};

// What a plug-in said in its entry.
struct VSPlugin {
    int config_calls = 0;
    std::string identifier, ns, name;
    int plugin_version = -1;
    int api_version = -1;
    int flags = -1;
    int register_calls = 0;
    std::string function_name, function_args, return_type;
    VSPublicFunction create = nullptr;
    void* function_data = reinterpret_cast<void*>(1);
};

namespace fake_vs4 {

// A filter registered through createVideoFilter.
struct filter {
    std::string name;
    VSVideoInfo vi{};
    VSFilterGetFrame get_frame = nullptr;
    VSFilterFree free = nullptr;
    int mode = -1;
    std::vector<VSFilterDependency> dependencies;
    void* instance = nullptr;
    VSNode output;
    bool freed = false;
};

struct frame_result {
    const VSFrame* frame = nullptr;
    bool has_error = false;
    std::string error;
};

}  // namespace fake_vs4

struct VSCore {
    VSAPI api{};
    VSPLUGINAPI plugin_api{};

    VSCore() {
        api.createVideoFilter = &create_video_filter;
        api.freeNode = &free_node;
        api.getVideoInfo = &get_video_info;
        api.newVideoFrame = &new_video_frame;
        api.freeFrame = &free_frame;
        api.getStride = &get_stride;
        api.getReadPtr = &get_read_ptr;
        api.getWritePtr = &get_write_ptr;
        api.queryVideoFormat = &query_video_format;
        api.getFrameFilter = &get_frame_filter;
        api.requestFrameFilter = &request_frame_filter;
        api.setFilterError = &set_filter_error;
        api.mapSetError = &map_set_error;
        api.mapGetError = &map_get_error;
        api.mapGetInt = &map_get_int;
        api.mapGetFloat = &map_get_float;
        api.mapGetData = &map_get_data;
        api.mapGetNode = &map_get_node;
        plugin_api.getAPIVersion = &get_api_version;
        plugin_api.configPlugin = &config_plugin;
        plugin_api.registerFunction = &register_function;
    }

    VSCore(const VSCore&) = delete;
    VSCore& operator=(const VSCore&) = delete;

    ~VSCore() {
        free_filters();
        for (const VSFrame* f : live_frames) delete f;
    }

    // --- the test's side ------------------------------------------------------

    // A clip of the given format and size (a format of family cfUndefined:
    // variable format).
    VSNode* make_clip(const VSVideoFormat& format, int width, int height, int num_frames = 10) {
        auto clip = std::make_unique<VSNode>();
        clip->host = this;
        clip->vi.format = format;
        clip->vi.fpsNum = 30000;
        clip->vi.fpsDen = 1001;
        clip->vi.width = width;
        clip->vi.height = height;
        clip->vi.numFrames = num_frames;
        clips.push_back(std::move(clip));
        return clips.back().get();
    }

    // A format this host describes; the test fails on one it refuses.
    VSVideoFormat format(int family, int sample_type, int bits, int ssw, int ssh) {
        VSVideoFormat f{};
        if (!fake_vs4::make_format(&f, family, sample_type, bits, ssw, ssh)) {
            record("the test asked for a format the host refuses");
        }
        return f;
    }

    // The source frame n of a clip, as the binding receives it (the caller
    // frees it with api.freeFrame).
    const VSFrame* source_frame(const VSNode* clip, int n) {
        VSFrame* f = allocate_frame(clip->vi.format, clip->vi.width, clip->vi.height,
                                    /*padding=*/32, fake_vs4::source_padding_byte);
        const int bits = clip->vi.format.bitsPerSample;
        const int bps = clip->vi.format.bytesPerSample;
        for (int p = 0; p < clip->vi.format.numPlanes; ++p) {
            for (int y = 0; y < f->plane_height[p]; ++y) {
                uint8_t* row = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
                for (int x = 0; x < f->plane_width[p]; ++x) {
                    const uint32_t v = fake_vs4::source_sample(n, p, x, y, bits);
                    for (int b = 0; b < bps; ++b) {
                        row[bps * x + b] = static_cast<uint8_t>(v >> (8 * b));
                    }
                }
            }
        }
        f->props["_SourceFrame"] = n;
        f->props["_Marker"] = 1000 + n;
        return f;
    }

    // Runs one frame request of a filter the way the host does: the initial
    // activation, then, when the filter asked for its source frame, the
    // all-frames-ready activation.
    fake_vs4::frame_result request(fake_vs4::filter* flt, int n) {
        VSFrameContext ctx;
        ctx.host = this;
        void* frame_data = nullptr;
        fake_vs4::frame_result result;
        const VSFrame* first =
            flt->get_frame(n, arInitial, flt->instance, &frame_data, &ctx, this, &api);
        if (first) {
            record("a frame returned from the initial activation");
            result.frame = first;
            return result;
        }
        // The strict-spatial pattern: exactly frame n of the dependency.
        if (ctx.requested.size() != 1 || ctx.requested[0].first != n ||
            flt->dependencies.empty() || ctx.requested[0].second != flt->dependencies[0].source) {
            record("the request for frame " + std::to_string(n) +
                   " is not frame n of the dependency");
        }
        result.frame =
            flt->get_frame(n, arAllFramesReady, flt->instance, &frame_data, &ctx, this, &api);
        result.has_error = ctx.has_error;
        result.error = ctx.error;
        if (result.frame && result.has_error) {
            record("a frame returned together with a filter error");
        }
        return result;
    }

    void free_filters() {
        for (auto& f : filters) {
            if (!f->freed) {
                f->freed = true;
                f->free(f->instance, this, &api);
            }
        }
    }

    int live_frame_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(live_frames.size());
    }

    std::vector<std::string> violations_seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return violations;
    }

    void record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        violations.push_back(what);
    }

    std::vector<std::unique_ptr<fake_vs4::filter>> filters;
    std::vector<std::unique_ptr<VSNode>> clips;
    std::atomic<int> new_frames_made{0};
    std::atomic<int> format_queries{0};
    // When non-zero, formats of this many bits are refused, as by a host
    // that cannot describe them.
    std::atomic<int> refuse_format_bits{0};
    // When set, createVideoFilter refuses the filter with this message.
    std::string refuse_filters_with;

private:
    std::mutex mutex;
    std::vector<std::string> violations;
    std::set<const VSFrame*> live_frames;

    VSFrame* allocate_frame(const VSVideoFormat& f, int width, int height, int padding,
                            uint8_t fill) {
        auto* frame = new VSFrame;
        frame->host = this;
        frame->format = f;
        frame->width = width;
        frame->height = height;
        for (int p = 0; p < f.numPlanes; ++p) {
            const bool chroma = (p == 1 || p == 2);
            frame->plane_width[p] = chroma ? width >> f.subSamplingW : width;
            frame->plane_height[p] = chroma ? height >> f.subSamplingH : height;
            const int row = frame->plane_width[p] * f.bytesPerSample;
            frame->stride[p] = ((row + 31) / 32) * 32 + padding;
            frame->data[p].assign(
                static_cast<std::size_t>(frame->stride[p]) * frame->plane_height[p], fill);
        }
        std::lock_guard<std::mutex> lock(mutex);
        live_frames.insert(frame);
        return frame;
    }

    bool frame_is_live(const VSFrame* f) {
        std::lock_guard<std::mutex> lock(mutex);
        return live_frames.count(f) != 0;
    }

    static bool plane_ok(const VSFrame* f, int plane, const char* what) {
        if (!f || !f->host->frame_is_live(f)) {
            if (f) f->host->record(std::string(what) + " on a frame that is not live");
            return false;
        }
        if (plane < 0 || plane >= f->format.numPlanes) {
            f->host->record(std::string(what) + " of plane " + std::to_string(plane) +
                            " outside the format");
            return false;
        }
        return true;
    }

    static const fake_value* lookup(const VSMap* map, const char* key, int index, int* error,
                                    fake_value::kind_t kind) {
        map->reads.push_back(key);
        int code = 0;
        const fake_value* v = nullptr;
        auto it = map->values.find(key);
        if (it == map->values.end()) {
            code = peUnset;
        } else if (it->second.kind == fake_value::forced_error) {
            code = it->second.error;
        } else if (it->second.kind != kind) {
            code = peType;
        } else if (index != 0) {
            code = peIndex;
        } else {
            v = &it->second;
        }
        if (error) *error = code;
        return v;
    }

    // --- the VSAPI members ------------------------------------------------------

    static void VS_CC create_video_filter(VSMap* out, const char* name, const VSVideoInfo* vi,
                                          VSFilterGetFrame get_frame, VSFilterFree free,
                                          int mode, const VSFilterDependency* deps, int num_deps,
                                          void* instance, VSCore* core) noexcept {
        if (!core->refuse_filters_with.empty()) {
            map_set_error(out, core->refuse_filters_with.c_str());
            return;
        }
        auto f = std::make_unique<fake_vs4::filter>();
        f->name = name;
        f->vi = *vi;
        f->get_frame = get_frame;
        f->free = free;
        f->mode = mode;
        f->dependencies.assign(deps, deps + num_deps);
        f->instance = instance;
        f->output.host = core;
        f->output.vi = *vi;
        f->output.made_by = f.get();
        out->clips.push_back(&f->output);
        core->filters.push_back(std::move(f));
    }

    static void VS_CC free_node(VSNode* node) noexcept {
        if (!node) return;
        if (node->refs.fetch_sub(1) <= 0) {
            node->host->record("freeNode of a node reference not held");
        }
    }

    static const VSVideoInfo* VS_CC get_video_info(VSNode* node) noexcept {
        if (node->refs.load() <= 0) node->host->record("getVideoInfo on a node reference not held");
        return &node->vi;
    }

    static VSFrame* VS_CC new_video_frame(const VSVideoFormat* format, int width, int height,
                                          const VSFrame* prop_src, VSCore* core) noexcept {
        VSVideoFormat checked{};
        if (!format || width <= 0 || height <= 0 ||
            !fake_vs4::make_format(&checked, format->colorFamily, format->sampleType,
                                   format->bitsPerSample, format->subSamplingW,
                                   format->subSamplingH) ||
            std::memcmp(&checked, format, sizeof(checked)) != 0) {
            core->record("newVideoFrame with an invalid format or size");
            return nullptr;
        }
        VSFrame* f = core->allocate_frame(*format, width, height, /*padding=*/96,
                                          fake_vs4::new_frame_byte);
        f->writable = true;
        if (prop_src) {
            if (core->frame_is_live(prop_src)) {
                f->props = prop_src->props;
            } else {
                core->record("newVideoFrame with a property source that is not live");
            }
        }
        core->new_frames_made.fetch_add(1);
        return f;
    }

    static void VS_CC free_frame(const VSFrame* f) noexcept {
        if (!f) return;
        VSCore* host = f->host;
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            if (host->live_frames.erase(f) == 0) {
                host->violations.push_back("freeFrame of a frame that is not live");
                return;
            }
        }
        delete f;
    }

    static std::ptrdiff_t VS_CC get_stride(const VSFrame* f, int plane) noexcept {
        return plane_ok(f, plane, "getStride") ? f->stride[plane] : 0;
    }

    static const uint8_t* VS_CC get_read_ptr(const VSFrame* f, int plane) noexcept {
        return plane_ok(f, plane, "getReadPtr") ? f->data[plane].data() : nullptr;
    }

    static uint8_t* VS_CC get_write_ptr(VSFrame* f, int plane) noexcept {
        if (!plane_ok(f, plane, "getWritePtr")) return nullptr;
        if (!f->writable) f->host->record("getWritePtr on a read-only frame");
        return f->data[plane].data();
    }

    static int VS_CC query_video_format(VSVideoFormat* format, int family, int sample_type,
                                        int bits, int ssw, int ssh, VSCore* core) noexcept {
        core->format_queries.fetch_add(1);
        VSVideoFormat f{};
        if (!fake_vs4::make_format(&f, family, sample_type, bits, ssw, ssh) ||
            bits == core->refuse_format_bits.load()) {
            *format = VSVideoFormat{};
            return 0;
        }
        *format = f;
        return 1;
    }

    static const VSFrame* VS_CC get_frame_filter(int n, VSNode* node,
                                                 VSFrameContext* ctx) noexcept {
        bool requested = false;
        for (const auto& r : ctx->requested) {
            if (r.first == n && r.second == node) requested = true;
        }
        if (!requested) {
            ctx->host->record("getFrameFilter of frame " + std::to_string(n) +
                              " that was not requested");
        }
        if (node->refs.load() <= 0) {
            ctx->host->record("getFrameFilter on a node reference not held");
        }
        node->frames_made.fetch_add(1);
        return ctx->host->source_frame(node, n);
    }

    static void VS_CC request_frame_filter(int n, VSNode* node, VSFrameContext* ctx) noexcept {
        if (n < 0 || n >= node->vi.numFrames) {
            ctx->host->record("request of frame " + std::to_string(n) + " outside the clip");
        }
        ctx->requested.emplace_back(n, node);
    }

    static void VS_CC set_filter_error(const char* message, VSFrameContext* ctx) noexcept {
        ctx->has_error = true;
        ctx->error = message ? message : "";
    }

    static void VS_CC map_set_error(VSMap* map, const char* message) noexcept {
        map->has_error = true;
        map->error = message ? message : "";
        ++map->error_count;
    }

    static const char* VS_CC map_get_error(const VSMap* map) noexcept {
        return map->has_error ? map->error.c_str() : nullptr;
    }

    static int64_t VS_CC map_get_int(const VSMap* map, const char* key, int index,
                                     int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::integer);
        return v ? v->i : 0;
    }

    static double VS_CC map_get_float(const VSMap* map, const char* key, int index,
                                      int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::real);
        return v ? v->f : 0.0;
    }

    static const char* VS_CC map_get_data(const VSMap* map, const char* key, int index,
                                          int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::data);
        return v ? v->s.c_str() : nullptr;
    }

    // Hands out a new reference to the clip, as the host does.
    static VSNode* VS_CC map_get_node(const VSMap* map, const char* key, int index,
                                      int* error) noexcept {
        int code = 0;
        const fake_value* v = lookup(map, key, index, &code, fake_value::node);
        if (error) *error = code;
        if (!v) return nullptr;
        v->n->refs.fetch_add(1);
        return v->n;
    }

    // --- the plug-in registration table -----------------------------------------

    static int VS_CC get_api_version() noexcept { return (4 << 16) | 0; }

    static int VS_CC config_plugin(const char* identifier, const char* ns, const char* name,
                                   int plugin_version, int api_version, int flags,
                                   VSPlugin* plugin) noexcept {
        ++plugin->config_calls;
        plugin->identifier = identifier;
        plugin->ns = ns;
        plugin->name = name;
        plugin->plugin_version = plugin_version;
        plugin->api_version = api_version;
        plugin->flags = flags;
        return 1;
    }

    static int VS_CC register_function(const char* name, const char* args,
                                       const char* return_type, VSPublicFunction create,
                                       void* function_data, VSPlugin* plugin) noexcept {
        ++plugin->register_calls;
        plugin->function_name = name;
        plugin->function_args = args;
        plugin->return_type = return_type;
        plugin->create = create;
        plugin->function_data = function_data;
        return 1;
    }
};
