// What the fake VapourSynth hosts of API 3 (tests/vapoursynth_fake_host.h)
// and API 4 (tests/vapoursynth4/vapoursynth4_fake_host.h) do alike, written
// once over each host's own types (the two APIs lay out their frames,
// formats and tables differently, so each fake keeps its own types):
//   - argument maps with typed values that may be missing, of another type,
//     or made to answer with any error code; every key read is logged;
//   - clips whose frames are generated from the frame number, with padded
//     strides that differ between source frames and new frames;
//   - frame creation carrying the property source's properties;
//   - counted node and frame references: a reference released twice, a
//     plane outside the format or a frame read before it was requested is
//     recorded as a violation, and live references are counted so that a
//     test can see leaks;
//   - one frame request run the way the host runs it.
// The members are noexcept, as the hosts declare their table members. Safe
// for frame requests from several threads at once. Include it after the
// host's API header (it uses VS_CC and the sample types).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/generated_samples.h"

namespace fake_vs_common {

// Fill bytes: source padding, and the whole of a new frame before it is
// written.
constexpr uint8_t source_padding_byte = 0xEE;
constexpr uint8_t new_frame_byte = 0xCD;

// The error codes of a map read that both APIs give the same value.
constexpr int error_unset = 1;
constexpr int error_type = 2;
constexpr int error_index = 4;

inline int bytes_per_sample(int bits) { return bits > 8 ? (bits > 16 ? 4 : 2) : 1; }

// The formats both hosts describe, for a colour family they know: integer
// samples of 8 to 32 bits, float samples of 16 or 32 bits; subsampling 0 to
// 4, and none for the families without chroma planes (gray and RGB).
inline bool valid_format(bool known_family, bool subsampled_family, int sample_type, int bits,
                         int ssw, int ssh) {
    if (!known_family) return false;
    if (sample_type == stInteger) {
        if (bits < 8 || bits > 32) return false;
    } else if (sample_type == stFloat) {
        if (bits != 16 && bits != 32) return false;
    } else {
        return false;
    }
    if (ssw < 0 || ssw > 4 || ssh < 0 || ssh > 4) return false;
    return subsampled_family || (ssw == 0 && ssh == 0);
}

// A format held by pointer (API 3) or by value (API 4).
template <class T>
const auto& format_of(const T& f) {
    if constexpr (std::is_pointer_v<T>) {
        return *f;
    } else {
        return f;
    }
}

// One typed value of an argument map.
template <class Node>
struct value {
    enum kind_t { integer, real, data, node, forced_error } kind = integer;
    int64_t i = 0;
    double f = 0.0;
    std::string s;
    Node* n = nullptr;
    int error = 0;
};

template <class Node>
struct argument_map {
    using value_t = value<Node>;

    std::map<std::string, value_t> values;
    bool has_error = false;
    std::string error;
    int error_count = 0;
    mutable std::vector<std::string> reads;  // keys in the order they were read

    void set_int(const std::string& key, int64_t v) { put(key, value_t::integer).i = v; }
    void set_float(const std::string& key, double v) { put(key, value_t::real).f = v; }
    void set_data(const std::string& key, const std::string& v) { put(key, value_t::data).s = v; }
    void set_node(const std::string& key, Node* v) { put(key, value_t::node).n = v; }
    // Every read of the key answers with this error code.
    void set_error_code(const std::string& key, int code) {
        put(key, value_t::forced_error).error = code;
    }
    bool was_read(const std::string& key) const {
        for (const std::string& k : reads) {
            if (k == key) return true;
        }
        return false;
    }
    void set_error_message(const char* message) {
        has_error = true;
        error = message ? message : "";
        ++error_count;
    }

    // A new value of `kind` under key, in place of any before.
    value_t& put(const std::string& key, typename value_t::kind_t kind) {
        value_t& x = values[key] = value_t{};
        x.kind = kind;
        return x;
    }

    // The value under key at index, logged as read, or null with the
    // host's error code.
    const value_t* lookup(const char* key, int index, int* error_code,
                          typename value_t::kind_t kind) const {
        reads.push_back(key);
        int code = 0;
        const value_t* v = nullptr;
        auto it = values.find(key);
        if (it == values.end()) {
            code = error_unset;
        } else if (it->second.kind == value_t::forced_error) {
            code = it->second.error;
        } else if (it->second.kind != kind) {
            code = error_type;
        } else if (index != 0) {
            code = error_index;
        } else {
            v = &it->second;
        }
        if (error_code) *error_code = code;
        return v;
    }
};

// One frame request.
template <class Core, class Node>
struct frame_context {
    Core* host = nullptr;
    std::vector<std::pair<int, Node*>> requested;
    bool has_error = false;
    std::string error;
};

// A frame: one buffer per plane, row stride padded past the row.
template <class Core, class Format, class Stride>
struct frame {
    Core* host = nullptr;
    Format format{};
    int width = 0;
    int height = 0;
    bool writable = false;
    Stride stride[4] = {};
    int plane_width[4] = {};
    int plane_height[4] = {};
    std::vector<uint8_t> data[4];
    std::map<std::string, int64_t> props;

    int num_planes() const { return format_of(format).numPlanes; }
    int sample_bytes() const { return format_of(format).bytesPerSample; }
};

// A clip: its description and the frames delivered from it.
template <class Core, class VideoInfo>
struct clip {
    Core* host = nullptr;
    VideoInfo vi{};
    std::atomic<int> refs{0};         // references handed out and not yet freed
    std::atomic<int> frames_made{0};  // source frames delivered
};

// A filter the plug-in registered.
template <class GetFrame>
struct filter_base {
    std::string name;
    GetFrame get_frame = nullptr;
    VSFilterFree free = nullptr;
    int mode = -1;
    void* instance = nullptr;
    bool freed = false;
};

// What a plug-in said in its entry.
template <class PublicFunction>
struct plugin_base {
    int config_calls = 0;
    std::string identifier, ns, name;
    int api_version = -1;
    int register_calls = 0;
    std::string function_name, function_args;
    PublicFunction create = nullptr;
    void* function_data = reinterpret_cast<void*>(1);

    void configured(const char* plugin_identifier, const char* plugin_ns, const char* plugin_name,
                    int version) {
        ++config_calls;
        identifier = plugin_identifier;
        ns = plugin_ns;
        name = plugin_name;
        api_version = version;
    }
    void registered(const char* function, const char* args, PublicFunction function_create,
                    void* data) {
        ++register_calls;
        function_name = function;
        function_args = args;
        create = function_create;
        function_data = data;
    }
};

// The result of one frame request.
template <class Frame>
struct frame_result {
    const Frame* frame = nullptr;
    bool has_error = false;
    std::string error;
};

// The visible samples of every plane of a frame, row after row.
using planes_t = std::vector<std::vector<uint8_t>>;

template <class Frame>
planes_t visible_planes(const Frame* f) {
    planes_t out;
    for (int p = 0; p < f->num_planes(); ++p) {
        std::vector<uint8_t> plane;
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * f->sample_bytes();
        for (int y = 0; y < f->plane_height[p]; ++y) {
            const uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
            plane.insert(plane.end(), r, r + row);
        }
        out.push_back(std::move(plane));
    }
    return out;
}

// True when every byte past the visible row of every plane still holds the
// new-frame fill.
template <class Frame>
bool padding_untouched(const Frame* f) {
    for (int p = 0; p < f->num_planes(); ++p) {
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * f->sample_bytes();
        for (int y = 0; y < f->plane_height[p]; ++y) {
            const uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
            for (std::size_t x = row; x < static_cast<std::size_t>(f->stride[p]); ++x) {
                if (r[x] != new_frame_byte) return false;
            }
        }
    }
    return true;
}

// The host's bookkeeping, its table `api` and the table members both APIs
// share. Core is the fake's host type (derived from this), which fills the
// rest of the table and supplies instance_argument(filter) and
// check_request(filter, context, n).
template <class Core, class Api, class Frame, class Node, class Map, class Context, class Filter>
class host_base {
public:
    using stride_t = std::remove_extent_t<decltype(Frame::stride)>;
    using video_info_t = decltype(Node::vi);
    using format_t = decltype(Frame::format);

    host_base() { set_shared_members(); }
    host_base(const host_base&) = delete;
    host_base& operator=(const host_base&) = delete;

    // --- the test's side ------------------------------------------------------

    // The source frame n of a clip, as the adapter receives it (the caller
    // frees it with api.freeFrame).
    const Frame* source_frame(const Node* c, int n) {
        Frame* f = allocate_frame(c->vi.format, c->vi.width, c->vi.height, /*padding=*/32,
                                  source_padding_byte);
        const int bits = format_of(c->vi.format).bitsPerSample;
        const int bps = f->sample_bytes();
        for (int p = 0; p < f->num_planes(); ++p) {
            for (int y = 0; y < f->plane_height[p]; ++y) {
                uint8_t* row = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
                for (int x = 0; x < f->plane_width[p]; ++x) {
                    const uint32_t v = kalvo_test::source_sample(n, p, x, y, bits);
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
    frame_result<Frame> request(Filter* flt, int n) {
        Core* core = static_cast<Core*>(this);
        Context ctx;
        ctx.host = core;
        void* frame_data = nullptr;
        frame_result<Frame> result;
        const Frame* first = flt->get_frame(n, arInitial, Core::instance_argument(flt),
                                            &frame_data, &ctx, core, &core->api);
        if (first) {
            record("a frame returned from the initial activation");
            result.frame = first;
            return result;
        }
        core->check_request(*flt, ctx, n);
        result.frame = flt->get_frame(n, arAllFramesReady, Core::instance_argument(flt),
                                      &frame_data, &ctx, core, &core->api);
        result.has_error = ctx.has_error;
        result.error = ctx.error;
        if (result.frame && result.has_error) {
            record("a frame returned together with a filter error");
        }
        return result;
    }

    // Calls the free callback of every filter not yet freed.
    void free_filters() {
        Core* core = static_cast<Core*>(this);
        for (auto& f : filters) {
            if (!f->freed) {
                f->freed = true;
                f->free(f->instance, core, &core->api);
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

    std::vector<std::unique_ptr<Filter>> filters;
    std::vector<std::unique_ptr<Node>> clips;
    std::atomic<int> new_frames_made{0};
    // When non-zero, formats of this many bits are refused, as by a host
    // that cannot describe them.
    std::atomic<int> refuse_format_bits{0};
    Api api{};

protected:
    // The members of the host's table that both APIs name alike.
    void set_shared_members() {
        api.freeFrame = &free_frame;
        api.freeNode = &free_node;
        api.getVideoInfo = &get_video_info;
        api.getStride = &get_stride;
        api.getReadPtr = &get_read_ptr;
        api.getWritePtr = &get_write_ptr;
        api.getFrameFilter = &get_frame_filter;
        api.requestFrameFilter = &request_frame_filter;
        api.setFilterError = &set_filter_error;
    }

    ~host_base() {
        for (const Frame* f : live_frames) delete f;
    }

    // A clip of the given format and size.
    Node* add_clip(const format_t& format, int width, int height, int num_frames) {
        auto c = std::make_unique<Node>();
        c->host = static_cast<Core*>(this);
        c->vi.format = format;
        c->vi.fpsNum = 30000;
        c->vi.fpsDen = 1001;
        c->vi.width = width;
        c->vi.height = height;
        c->vi.numFrames = num_frames;
        clips.push_back(std::move(c));
        return clips.back().get();
    }

    Frame* allocate_frame(const format_t& format, int width, int height, int padding,
                          uint8_t fill) {
        auto* f = new Frame;
        f->host = static_cast<Core*>(this);
        f->format = format;
        f->width = width;
        f->height = height;
        const auto& d = format_of(format);
        for (int p = 0; p < d.numPlanes; ++p) {
            const bool chroma = (p == 1 || p == 2);
            f->plane_width[p] = chroma ? width >> d.subSamplingW : width;
            f->plane_height[p] = chroma ? height >> d.subSamplingH : height;
            const int row = f->plane_width[p] * d.bytesPerSample;
            f->stride[p] = ((row + 31) / 32) * 32 + padding;
            f->data[p].assign(static_cast<std::size_t>(f->stride[p]) * f->plane_height[p], fill);
        }
        std::lock_guard<std::mutex> lock(mutex);
        live_frames.insert(f);
        return f;
    }

    // A writable new frame carrying the property source's properties.
    Frame* new_frame(const format_t& format, int width, int height, const Frame* prop_src) {
        Frame* f = allocate_frame(format, width, height, /*padding=*/96, new_frame_byte);
        f->writable = true;
        if (prop_src) {
            if (frame_is_live(prop_src)) {
                f->props = prop_src->props;
            } else {
                record("newVideoFrame with a property source that is not live");
            }
        }
        new_frames_made.fetch_add(1);
        return f;
    }

    bool frame_is_live(const Frame* f) {
        std::lock_guard<std::mutex> lock(mutex);
        return live_frames.count(f) != 0;
    }

    static bool plane_ok(const Frame* f, int plane, const char* what) {
        if (!f || !f->host->frame_is_live(f)) {
            if (f) f->host->record(std::string(what) + " on a frame that is not live");
            return false;
        }
        if (plane < 0 || plane >= f->num_planes()) {
            f->host->record(std::string(what) + " of plane " + std::to_string(plane) +
                            " outside the format");
            return false;
        }
        return true;
    }

    // --- the table members both APIs share -----------------------------------------

    static void VS_CC free_frame(const Frame* f) noexcept {
        if (!f) return;
        Core* host = f->host;
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            if (host->live_frames.erase(f) == 0) {
                host->violations.push_back("freeFrame of a frame that is not live");
                return;
            }
        }
        delete f;
    }

    static void VS_CC free_node(Node* node) noexcept {
        if (!node) return;
        if (node->refs.fetch_sub(1) <= 0) {
            node->host->record("freeNode of a node reference not held");
        }
    }

    static const video_info_t* VS_CC get_video_info(Node* node) noexcept {
        if (node->refs.load() <= 0) node->host->record("getVideoInfo on a node reference not held");
        return &node->vi;
    }

    static stride_t VS_CC get_stride(const Frame* f, int plane) noexcept {
        return plane_ok(f, plane, "getStride") ? f->stride[plane] : 0;
    }

    static const uint8_t* VS_CC get_read_ptr(const Frame* f, int plane) noexcept {
        return plane_ok(f, plane, "getReadPtr") ? f->data[plane].data() : nullptr;
    }

    static uint8_t* VS_CC get_write_ptr(Frame* f, int plane) noexcept {
        if (!plane_ok(f, plane, "getWritePtr")) return nullptr;
        if (!f->writable) f->host->record("getWritePtr on a read-only frame");
        return f->data[plane].data();
    }

    static const Frame* VS_CC get_frame_filter(int n, Node* node, Context* ctx) noexcept {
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

    static void VS_CC request_frame_filter(int n, Node* node, Context* ctx) noexcept {
        if (n < 0 || n >= node->vi.numFrames) {
            ctx->host->record("request of frame " + std::to_string(n) + " outside the clip");
        }
        ctx->requested.emplace_back(n, node);
    }

    static void VS_CC set_filter_error(const char* message, Context* ctx) noexcept {
        ctx->has_error = true;
        ctx->error = message ? message : "";
    }

    static void VS_CC set_error(Map* map, const char* message) noexcept {
        map->set_error_message(message);
    }

    static int64_t VS_CC get_int(const Map* map, const char* key, int index, int* error) noexcept {
        const auto* v = map->lookup(key, index, error, Map::value_t::integer);
        return v ? v->i : 0;
    }

    static double VS_CC get_float(const Map* map, const char* key, int index, int* error) noexcept {
        const auto* v = map->lookup(key, index, error, Map::value_t::real);
        return v ? v->f : 0.0;
    }

    static const char* VS_CC get_data(const Map* map, const char* key, int index,
                                      int* error) noexcept {
        const auto* v = map->lookup(key, index, error, Map::value_t::data);
        return v ? v->s.c_str() : nullptr;
    }

    // Hands out a new reference to the clip, as the host does.
    static Node* VS_CC get_node(const Map* map, const char* key, int index, int* error) noexcept {
        int code = 0;
        const auto* v = map->lookup(key, index, &code, Map::value_t::node);
        if (error) *error = code;
        if (!v) return nullptr;
        v->n->refs.fetch_add(1);
        return v->n;
    }

private:
    std::mutex mutex;
    std::vector<std::string> violations;
    std::set<const Frame*> live_frames;
};

}  // namespace fake_vs_common
