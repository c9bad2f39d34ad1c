// A small VapourSynth host of the project's own for the adapter's tests. It
// implements the VSAPI members the adapter calls, and watches how it calls
// them:
//   - argument maps with typed values that may be missing, of another type,
//     or made to answer with any error code; every key read is logged;
//   - clips whose frames are generated from the frame number, with padded
//     strides that differ between source frames and new frames;
//   - format registration that refuses invalid combinations with null;
//   - frame creation carrying the property source's properties;
//   - the two error setters;
//   - counted node and frame references: a reference released twice, a
//     plane outside the format or a frame read before it was requested is
//     recorded as a violation, and live references are counted so that a
//     test can see leaks.
// The members are noexcept, as the host declares its table members.
// Header-only; safe for frame requests from several threads at once.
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

#include "vapoursynth/vs_api3.h"

namespace fake_vs {

// Colour families, with the host's values.
constexpr int cm_gray = 1000000;
constexpr int cm_rgb = 2000000;
constexpr int cm_yuv = 3000000;
// A family of four planes that only this host knows, so that the frame path
// can meet a plane for which the adapter has no plane code.
constexpr int cm_four_planes = 8000000;

// The host's error code for an index past the last value of a key.
constexpr int pe_index = 4;

// Fill bytes: source padding, and the whole of a new frame before it is
// written.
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

inline int bytes_per_sample(const VSFormat* f) { return f->bitsPerSample > 8 ? 2 : 1; }
inline int bytes_per_sample(int bits) { return bits > 8 ? 2 : 1; }

}  // namespace fake_vs

struct VSCore;

// A frame: one buffer per plane, row stride padded past the row.
struct VSFrameRef {
    VSCore* host = nullptr;
    const VSFormat* format = nullptr;
    int width = 0;
    int height = 0;
    bool writable = false;
    int stride[4] = {};
    int plane_width[4] = {};
    int plane_height[4] = {};
    std::vector<uint8_t> data[4];
    std::map<std::string, int64_t> props;

    // Reads sample x of row y of a plane, one or two bytes little-endian.
    uint32_t sample(int plane, int x, int y) const {
        const uint8_t* row = data[plane].data() + static_cast<std::size_t>(y) * stride[plane];
        if (fake_vs::bytes_per_sample(format) == 1) {
            return row[x];
        }
        return static_cast<uint32_t>(row[2 * x] | (row[2 * x + 1] << 8));
    }
};

// A clip: its description and the padding of its frames.
struct VSNodeRef {
    VSCore* host = nullptr;
    VSVideoInfo vi{};
    std::atomic<int> refs{0};         // references handed out and not yet freed
    std::atomic<int> frames_made{0};  // source frames delivered
};

// The filter node an init callback describes.
struct VSNode {
    VSVideoInfo vi{};
    int outputs = 0;
    int set_count = 0;
};

// One typed value of an argument map.
struct fake_value {
    enum kind_t { integer, real, data, node, forced_error } kind = integer;
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    VSNodeRef* n = nullptr;
    int error = 0;
};

struct VSMap {
    std::map<std::string, fake_value> values;
    bool has_error = false;
    std::string error;
    int error_count = 0;
    mutable std::vector<std::string> reads;  // keys in the order they were read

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
    void set_node(const std::string& key, VSNodeRef* v) {
        fake_value x;
        x.kind = fake_value::node;
        x.n = v;
        values[key] = x;
    }
    // Every read of the key answers with this error code.
    void set_error_code(const std::string& key, int code) {
        fake_value x;
        x.kind = fake_value::forced_error;
        x.error = code;
        values[key] = x;
    }
    bool was_read(const std::string& key) const {
        for (const std::string& k : reads) {
            if (k == key) return true;
        }
        return false;
    }
};

// One frame request.
struct VSFrameContext {
    VSCore* host = nullptr;
    std::vector<std::pair<int, VSNodeRef*>> requested;
    bool has_error = false;
    std::string error;
};

// What a plug-in said in its entry.
struct VSPlugin {
    int config_calls = 0;
    std::string identifier, ns, name;
    int api_version = 0;
    int readonly = -1;
    int register_calls = 0;
    std::string function_name, function_args;
    VSPublicFunction create = nullptr;
    void* function_data = reinterpret_cast<void*>(1);
};

namespace fake_vs {

// A filter registered through createFilter.
struct filter {
    std::string name;
    VSFilterInit init = nullptr;
    VSFilterGetFrame get_frame = nullptr;
    VSFilterFree free = nullptr;
    int mode = 0;
    int flags = 0;
    void* instance = nullptr;
    VSNode node;
    bool freed = false;
};

// The result of one frame request.
struct frame_result {
    const VSFrameRef* frame = nullptr;
    bool has_error = false;
    std::string error;
};

}  // namespace fake_vs

struct VSCore {
    VSAPI api{};

    VSCore() {
        api.freeFrame = &free_frame;
        api.freeNode = &free_node;
        api.newVideoFrame = &new_video_frame;
        api.createFilter = &create_filter;
        api.setError = &set_error;
        api.setFilterError = &set_filter_error;
        api.registerFormat = &register_format;
        api.getFrameFilter = &get_frame_filter;
        api.requestFrameFilter = &request_frame_filter;
        api.getStride = &get_stride;
        api.getReadPtr = &get_read_ptr;
        api.getWritePtr = &get_write_ptr;
        api.getVideoInfo = &get_video_info;
        api.setVideoInfo = &set_video_info;
        api.propGetInt = &prop_get_int;
        api.propGetFloat = &prop_get_float;
        api.propGetData = &prop_get_data;
        api.propGetNode = &prop_get_node;
    }

    VSCore(const VSCore&) = delete;
    VSCore& operator=(const VSCore&) = delete;

    ~VSCore() {
        free_filters();
        for (const VSFrameRef* f : live_frames) delete f;
    }

    // --- the test's side ------------------------------------------------------

    // A clip of the given format (null: variable format) and size.
    VSNodeRef* make_clip(const VSFormat* format, int width, int height, int num_frames = 10) {
        auto clip = std::make_unique<VSNodeRef>();
        clip->host = this;
        clip->vi.format = format;
        clip->vi.fpsNum = 30000;
        clip->vi.fpsDen = 1001;
        clip->vi.width = width;
        clip->vi.height = height;
        clip->vi.numFrames = num_frames;
        clip->vi.flags = 0;
        clips.push_back(std::move(clip));
        return clips.back().get();
    }

    // The source frame n of a clip, as the adapter receives it (the caller
    // frees it with api.freeFrame).
    const VSFrameRef* source_frame(VSNodeRef* clip, int n) {
        VSFrameRef* f = allocate_frame(clip->vi.format, clip->vi.width, clip->vi.height,
                                       /*padding=*/32, fake_vs::source_padding_byte);
        f->writable = false;
        const int bits = clip->vi.format->bitsPerSample;
        for (int p = 0; p < clip->vi.format->numPlanes; ++p) {
            for (int y = 0; y < f->plane_height[p]; ++y) {
                uint8_t* row = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
                for (int x = 0; x < f->plane_width[p]; ++x) {
                    const uint32_t v = fake_vs::source_sample(n, p, x, y, bits);
                    if (fake_vs::bytes_per_sample(bits) == 1) {
                        row[x] = static_cast<uint8_t>(v);
                    } else {
                        row[2 * x] = static_cast<uint8_t>(v & 0xFF);
                        row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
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
    fake_vs::frame_result request(fake_vs::filter* flt, int n) {
        VSFrameContext ctx;
        ctx.host = this;
        void* frame_data = nullptr;
        fake_vs::frame_result result;
        const VSFrameRef* first =
            flt->get_frame(n, arInitial, &flt->instance, &frame_data, &ctx, this, &api);
        if (first) {
            record("a frame returned from the initial activation");
            result.frame = first;
            return result;
        }
        if (ctx.requested.empty()) {
            record("no source frame requested");
        }
        result.frame =
            flt->get_frame(n, arAllFramesReady, &flt->instance, &frame_data, &ctx, this, &api);
        result.has_error = ctx.has_error;
        result.error = ctx.error;
        if (result.frame && result.has_error) {
            record("a frame returned together with a filter error");
        }
        return result;
    }

    // Calls the free callback of every filter not yet freed.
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

    // Formats this host accepts: integer samples of 8 to 32 bits, float
    // samples of 16 or 32 bits; subsampling 0 to 4, and none for gray and RGB.
    static bool valid_format(int family, int sample_type, int bits, int ssw, int ssh) {
        if (family != fake_vs::cm_gray && family != fake_vs::cm_rgb &&
            family != fake_vs::cm_yuv && family != fake_vs::cm_four_planes) {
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
        if ((family == fake_vs::cm_gray || family == fake_vs::cm_rgb) && (ssw != 0 || ssh != 0)) {
            return false;
        }
        return true;
    }

    const VSFormat* format(int family, int sample_type, int bits, int ssw, int ssh) {
        return register_format(family, sample_type, bits, ssw, ssh, this);
    }

    std::vector<std::unique_ptr<fake_vs::filter>> filters;
    std::vector<std::unique_ptr<VSNodeRef>> clips;
    std::atomic<int> new_frames_made{0};
    std::atomic<int> register_format_calls{0};
    // When non-zero, formats of this many bits are refused, as by a host
    // that cannot describe them.
    std::atomic<int> refuse_format_bits{0};

private:
    std::mutex mutex;
    std::vector<std::string> violations;
    std::set<const VSFrameRef*> live_frames;
    std::map<std::vector<int>, std::unique_ptr<VSFormat>> formats;

    VSFrameRef* allocate_frame(const VSFormat* f, int width, int height, int padding,
                               uint8_t fill) {
        auto* frame = new VSFrameRef;
        frame->host = this;
        frame->format = f;
        frame->width = width;
        frame->height = height;
        const int bps = fake_vs::bytes_per_sample(f);
        for (int p = 0; p < f->numPlanes; ++p) {
            const bool chroma = (p == 1 || p == 2);
            frame->plane_width[p] = chroma ? width >> f->subSamplingW : width;
            frame->plane_height[p] = chroma ? height >> f->subSamplingH : height;
            const int row = frame->plane_width[p] * bps;
            frame->stride[p] = ((row + 31) / 32) * 32 + padding;
            frame->data[p].assign(
                static_cast<std::size_t>(frame->stride[p]) * frame->plane_height[p], fill);
        }
        std::lock_guard<std::mutex> lock(mutex);
        live_frames.insert(frame);
        return frame;
    }

    bool frame_is_live(const VSFrameRef* f) {
        std::lock_guard<std::mutex> lock(mutex);
        return live_frames.count(f) != 0;
    }

    static bool plane_ok(const VSFrameRef* f, int plane, const char* what) {
        if (!f || !f->host->frame_is_live(f)) {
            if (f) f->host->record(std::string(what) + " on a frame that is not live");
            return false;
        }
        if (plane < 0 || plane >= f->format->numPlanes) {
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
            code = fake_vs::pe_index;
        } else {
            v = &it->second;
        }
        if (error) {
            *error = code;
        }
        return v;
    }

    // --- the VSAPI members ------------------------------------------------------

    static void VS_CC free_frame(const VSFrameRef* f) noexcept {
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

    static void VS_CC free_node(VSNodeRef* node) noexcept {
        if (!node) return;
        if (node->refs.fetch_sub(1) <= 0) {
            node->host->record("freeNode of a node reference not held");
        }
    }

    static VSFrameRef* VS_CC new_video_frame(const VSFormat* format, int width, int height,
                                             const VSFrameRef* prop_src, VSCore* core) noexcept {
        if (!format || width <= 0 || height <= 0) {
            core->record("newVideoFrame with an invalid format or size");
            return nullptr;
        }
        VSFrameRef* f = core->allocate_frame(format, width, height, /*padding=*/96,
                                             fake_vs::new_frame_byte);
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

    static void VS_CC create_filter(const VSMap* in, VSMap* out, const char* name,
                                    VSFilterInit init, VSFilterGetFrame get_frame,
                                    VSFilterFree free, int mode, int flags, void* instance,
                                    VSCore* core) noexcept {
        auto f = std::make_unique<fake_vs::filter>();
        f->name = name;
        f->init = init;
        f->get_frame = get_frame;
        f->free = free;
        f->mode = mode;
        f->flags = flags;
        f->instance = instance;
        fake_vs::filter* raw = f.get();
        core->filters.push_back(std::move(f));
        init(const_cast<VSMap*>(in), out, &raw->instance, &raw->node, core, &core->api);
        if (raw->node.set_count != 1) {
            core->record("init did not set the video info exactly once");
        }
    }

    static void VS_CC set_error(VSMap* map, const char* message) noexcept {
        map->has_error = true;
        map->error = message ? message : "";
        ++map->error_count;
    }

    static void VS_CC set_filter_error(const char* message, VSFrameContext* ctx) noexcept {
        ctx->has_error = true;
        ctx->error = message ? message : "";
    }

    static const VSFormat* VS_CC register_format(int family, int sample_type, int bits, int ssw,
                                                 int ssh, VSCore* core) noexcept {
        core->register_format_calls.fetch_add(1);
        if (!valid_format(family, sample_type, bits, ssw, ssh) ||
            bits == core->refuse_format_bits.load()) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(core->mutex);
        std::unique_ptr<VSFormat>& slot = core->formats[{family, sample_type, bits, ssw, ssh}];
        if (!slot) {
            slot = std::make_unique<VSFormat>();
            std::memset(slot.get(), 0, sizeof(VSFormat));
            slot->colorFamily = family;
            slot->sampleType = sample_type;
            slot->bitsPerSample = bits;
            slot->subSamplingW = ssw;
            slot->subSamplingH = ssh;
            slot->numPlanes = family == fake_vs::cm_gray          ? 1
                              : family == fake_vs::cm_four_planes ? 4
                                                                  : 3;
        }
        return slot.get();
    }

    static const VSFrameRef* VS_CC get_frame_filter(int n, VSNodeRef* node,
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

    static void VS_CC request_frame_filter(int n, VSNodeRef* node, VSFrameContext* ctx) noexcept {
        if (n < 0 || n >= node->vi.numFrames) {
            ctx->host->record("request of frame " + std::to_string(n) + " outside the clip");
        }
        ctx->requested.emplace_back(n, node);
    }

    static int VS_CC get_stride(const VSFrameRef* f, int plane) noexcept {
        return plane_ok(f, plane, "getStride") ? f->stride[plane] : 0;
    }

    static const uint8_t* VS_CC get_read_ptr(const VSFrameRef* f, int plane) noexcept {
        return plane_ok(f, plane, "getReadPtr") ? f->data[plane].data() : nullptr;
    }

    static uint8_t* VS_CC get_write_ptr(VSFrameRef* f, int plane) noexcept {
        if (!plane_ok(f, plane, "getWritePtr")) return nullptr;
        if (!f->writable) f->host->record("getWritePtr on a read-only frame");
        return f->data[plane].data();
    }

    static const VSVideoInfo* VS_CC get_video_info(VSNodeRef* node) noexcept {
        if (node->refs.load() <= 0) node->host->record("getVideoInfo on a node reference not held");
        return &node->vi;
    }

    static void VS_CC set_video_info(const VSVideoInfo* vi, int outputs, VSNode* node) noexcept {
        node->vi = *vi;
        node->outputs = outputs;
        ++node->set_count;
    }

    static int64_t VS_CC prop_get_int(const VSMap* map, const char* key, int index, int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::integer);
        return v ? v->i : 0;
    }

    static double VS_CC prop_get_float(const VSMap* map, const char* key, int index, int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::real);
        return v ? v->f : 0.0;
    }

    static const char* VS_CC prop_get_data(const VSMap* map, const char* key, int index,
                                           int* error) noexcept {
        const fake_value* v = lookup(map, key, index, error, fake_value::data);
        return v ? v->s.c_str() : nullptr;
    }

    // Hands out a new reference to the clip, as the host does.
    static VSNodeRef* VS_CC prop_get_node(const VSMap* map, const char* key, int index,
                                          int* error) noexcept {
        int code = 0;
        const fake_value* v = lookup(map, key, index, &code, fake_value::node);
        if (error) *error = code;
        if (!v) return nullptr;
        v->n->refs.fetch_add(1);
        return v->n;
    }
};

namespace fake_vs {

// The plug-in entry's two callbacks record into the VSPlugin.
inline void VS_CC config_plugin(const char* identifier, const char* ns, const char* name,
                                int api_version, int readonly, VSPlugin* plugin) {
    ++plugin->config_calls;
    plugin->identifier = identifier;
    plugin->ns = ns;
    plugin->name = name;
    plugin->api_version = api_version;
    plugin->readonly = readonly;
}

inline void VS_CC register_function(const char* name, const char* args, VSPublicFunction create,
                                    void* function_data, VSPlugin* plugin) {
    ++plugin->register_calls;
    plugin->function_name = name;
    plugin->function_args = args;
    plugin->create = create;
    plugin->function_data = function_data;
}

}  // namespace fake_vs
