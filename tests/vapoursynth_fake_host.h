// A small VapourSynth host of API 3 of the project's own for the adapter's
// tests. It implements the VSAPI members the adapter calls, and watches how
// it calls them (what it does as the API-4 host does lives in
// tests/vapoursynth_fake_core.h):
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

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vapoursynth/vs_api3.h"
#include "tests/vapoursynth_fake_core.h"

namespace fake_vs {

// Colour families, with the host's values.
constexpr int cm_gray = 1000000;
constexpr int cm_rgb = 2000000;
constexpr int cm_yuv = 3000000;
// A family of four planes that only this host knows, so that the frame path
// can meet a plane for which the adapter has no plane code.
constexpr int cm_four_planes = 8000000;

// The host's error code for an index past the last value of a key.
constexpr int pe_index = fake_vs_common::error_index;

using fake_vs_common::new_frame_byte;
using fake_vs_common::source_padding_byte;

inline int bytes_per_sample(const VSFormat* f) { return f->bytesPerSample; }

}  // namespace fake_vs

struct VSCore;

struct VSFrameRef : fake_vs_common::frame<VSCore, const VSFormat*, int> {};

struct VSNodeRef : fake_vs_common::clip<VSCore, VSVideoInfo> {};

// The filter node an init callback describes.
struct VSNode {
    VSVideoInfo vi{};
    int outputs = 0;
    int set_count = 0;
};

struct VSMap : fake_vs_common::argument_map<VSNodeRef> {};

struct VSFrameContext : fake_vs_common::frame_context<VSCore, VSNodeRef> {};

// What a plug-in said in its entry.
struct VSPlugin : fake_vs_common::plugin_base<VSPublicFunction> {
    int readonly = -1;
};

namespace fake_vs {

// A filter registered through createFilter.
struct filter : fake_vs_common::filter_base<VSFilterGetFrame> {
    VSFilterInit init = nullptr;
    int flags = 0;
    VSNode node;
};

using frame_result = fake_vs_common::frame_result<VSFrameRef>;

}  // namespace fake_vs

struct VSCore : fake_vs_common::host_base<VSCore, VSAPI, VSFrameRef, VSNodeRef, VSMap,
                                          VSFrameContext, fake_vs::filter> {

    VSCore() {
        api.newVideoFrame = &new_video_frame;
        api.createFilter = &create_filter;
        api.setError = &set_error;
        api.registerFormat = &register_format;
        api.setVideoInfo = &set_video_info;
        api.propGetInt = &get_int;
        api.propGetFloat = &get_float;
        api.propGetData = &get_data;
        api.propGetNode = &get_node;
    }

    ~VSCore() { free_filters(); }

    // --- the test's side ------------------------------------------------------

    // A clip of the given format (null: variable format) and size.
    VSNodeRef* make_clip(const VSFormat* format, int width, int height, int num_frames = 10) {
        return add_clip(format, width, height, num_frames);
    }

    // Formats this host accepts (fake_vs_common::valid_format) of the
    // families it knows.
    static bool valid_format(int family, int sample_type, int bits, int ssw, int ssh) {
        return fake_vs_common::valid_format(
            family == fake_vs::cm_gray || family == fake_vs::cm_rgb || family == fake_vs::cm_yuv ||
                family == fake_vs::cm_four_planes,
            family != fake_vs::cm_gray && family != fake_vs::cm_rgb, sample_type, bits, ssw, ssh);
    }

    const VSFormat* format(int family, int sample_type, int bits, int ssw, int ssh) {
        return register_format(family, sample_type, bits, ssw, ssh, this);
    }

    std::atomic<int> register_format_calls{0};

    // --- what the shared request needs of this API ------------------------------

    static void** instance_argument(fake_vs::filter* f) { return &f->instance; }
    void check_request(const fake_vs::filter&, const VSFrameContext& ctx, int) {
        if (ctx.requested.empty()) record("no source frame requested");
    }

private:
    std::mutex formats_mutex;
    std::map<std::vector<int>, std::unique_ptr<VSFormat>> formats;

    // --- the VSAPI members of API 3 alone -----------------------------------------

    static VSFrameRef* VS_CC new_video_frame(const VSFormat* format, int width, int height,
                                             const VSFrameRef* prop_src, VSCore* core) noexcept {
        if (!format || width <= 0 || height <= 0) {
            core->record("newVideoFrame with an invalid format or size");
            return nullptr;
        }
        return core->new_frame(format, width, height, prop_src);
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

    static const VSFormat* VS_CC register_format(int family, int sample_type, int bits, int ssw,
                                                 int ssh, VSCore* core) noexcept {
        core->register_format_calls.fetch_add(1);
        if (!valid_format(family, sample_type, bits, ssw, ssh) ||
            bits == core->refuse_format_bits.load()) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(core->formats_mutex);
        std::unique_ptr<VSFormat>& slot = core->formats[{family, sample_type, bits, ssw, ssh}];
        if (!slot) {
            slot = std::make_unique<VSFormat>();
            std::memset(slot.get(), 0, sizeof(VSFormat));
            slot->colorFamily = family;
            slot->sampleType = sample_type;
            slot->bitsPerSample = bits;
            slot->bytesPerSample = fake_vs_common::bytes_per_sample(bits);
            slot->subSamplingW = ssw;
            slot->subSamplingH = ssh;
            slot->numPlanes = family == fake_vs::cm_gray          ? 1
                              : family == fake_vs::cm_four_planes ? 4
                                                                  : 3;
        }
        return slot.get();
    }

    static void VS_CC set_video_info(const VSVideoInfo* vi, int outputs, VSNode* node) noexcept {
        node->vi = *vi;
        node->outputs = outputs;
        ++node->set_count;
    }
};

namespace fake_vs {

// The plug-in entry's two callbacks record into the VSPlugin.
inline void VS_CC config_plugin(const char* identifier, const char* ns, const char* name,
                                int api_version, int readonly, VSPlugin* plugin) {
    plugin->configured(identifier, ns, name, api_version);
    plugin->readonly = readonly;
}

inline void VS_CC register_function(const char* name, const char* args, VSPublicFunction create,
                                    void* function_data, VSPlugin* plugin) {
    plugin->registered(name, args, create, function_data);
}

}  // namespace fake_vs
