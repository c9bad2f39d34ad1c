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
// program of its own: the API-3 fake host declares types of the same names;
// what the two do alike lives in tests/vapoursynth_fake_core.h.)
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vapoursynth/vs_api4.h"
#include "tests/vapoursynth_fake_core.h"

namespace fake_vs4 {

// A family of four planes that only this host knows, so that the frame path
// can meet a plane for which the binding has no plane code.
constexpr int cf_four_planes = 9;

using fake_vs_common::new_frame_byte;
using fake_vs_common::source_padding_byte;

// Formats this host describes (fake_vs_common::valid_format) of the
// families it knows.
inline bool make_format(VSVideoFormat* f, int family, int sample_type, int bits, int ssw,
                        int ssh) {
    if (!fake_vs_common::valid_format(
            family == cfGray || family == cfRGB || family == cfYUV || family == cf_four_planes,
            family != cfGray && family != cfRGB, sample_type, bits, ssw, ssh)) {
        return false;
    }
    f->colorFamily = family;
    f->sampleType = sample_type;
    f->bitsPerSample = bits;
    f->bytesPerSample = fake_vs_common::bytes_per_sample(bits);
    f->subSamplingW = ssw;
    f->subSamplingH = ssh;
    f->numPlanes = family == cfGray ? 1 : family == cf_four_planes ? 4 : 3;
    return true;
}

struct filter;

}  // namespace fake_vs4

struct VSCore;

struct VSFrame : fake_vs_common::frame<VSCore, VSVideoFormat, std::ptrdiff_t> {};

// A clip: either a source made by the test or the output of a filter.
struct VSNode : fake_vs_common::clip<VSCore, VSVideoInfo> {
    fake_vs4::filter* made_by = nullptr;  // the filter whose output this is
};

struct VSMap : fake_vs_common::argument_map<VSNode> {
    std::vector<VSNode*> clips;  // nodes appended under "clip" by filter creation
};

struct VSFrameContext : fake_vs_common::frame_context<VSCore, VSNode> {};

// What a plug-in said in its entry.
struct VSPlugin : fake_vs_common::plugin_base<VSPublicFunction> {
    int plugin_version = -1;
    int flags = -1;
    std::string return_type;
};

namespace fake_vs4 {

// A filter registered through createVideoFilter.
struct filter : fake_vs_common::filter_base<VSFilterGetFrame> {
    VSVideoInfo vi{};
    std::vector<VSFilterDependency> dependencies;
    VSNode output;
};

using frame_result = fake_vs_common::frame_result<VSFrame>;

}  // namespace fake_vs4

struct VSCore : fake_vs_common::host_base<VSCore, VSAPI, VSFrame, VSNode, VSMap,
                                          VSFrameContext, fake_vs4::filter> {
    VSPLUGINAPI plugin_api{};

    VSCore() {
        api.createVideoFilter = &create_video_filter;
        api.newVideoFrame = &new_video_frame;
        api.queryVideoFormat = &query_video_format;
        api.mapSetError = &set_error;
        api.mapGetError = &map_get_error;
        api.mapGetInt = &get_int;
        api.mapGetFloat = &get_float;
        api.mapGetData = &get_data;
        api.mapGetNode = &get_node;
        plugin_api.getAPIVersion = &get_api_version;
        plugin_api.configPlugin = &config_plugin;
        plugin_api.registerFunction = &register_function;
    }

    ~VSCore() { free_filters(); }

    // --- the test's side ------------------------------------------------------

    // A clip of the given format and size (a format of family cfUndefined:
    // variable format).
    VSNode* make_clip(const VSVideoFormat& format, int width, int height, int num_frames = 10) {
        return add_clip(format, width, height, num_frames);
    }

    // A format this host describes; the test fails on one it refuses.
    VSVideoFormat format(int family, int sample_type, int bits, int ssw, int ssh) {
        VSVideoFormat f{};
        if (!fake_vs4::make_format(&f, family, sample_type, bits, ssw, ssh)) {
            record("the test asked for a format the host refuses");
        }
        return f;
    }

    std::atomic<int> format_queries{0};
    // When set, createVideoFilter refuses the filter with this message.
    std::string refuse_filters_with;

    // --- what the shared request needs of this API ------------------------------

    static void* instance_argument(fake_vs4::filter* f) { return f->instance; }
    // The strict-spatial pattern: exactly frame n of the dependency.
    void check_request(const fake_vs4::filter& flt, const VSFrameContext& ctx, int n) {
        if (ctx.requested.size() != 1 || ctx.requested[0].first != n ||
            flt.dependencies.empty() || ctx.requested[0].second != flt.dependencies[0].source) {
            record("the request for frame " + std::to_string(n) +
                   " is not frame n of the dependency");
        }
    }

private:
    // --- the VSAPI members of API 4 alone -----------------------------------------

    static void VS_CC create_video_filter(VSMap* out, const char* name, const VSVideoInfo* vi,
                                          VSFilterGetFrame get_frame, VSFilterFree free,
                                          int mode, const VSFilterDependency* deps, int num_deps,
                                          void* instance, VSCore* core) noexcept {
        if (!core->refuse_filters_with.empty()) {
            set_error(out, core->refuse_filters_with.c_str());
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
        return core->new_frame(*format, width, height, prop_src);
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

    static const char* VS_CC map_get_error(const VSMap* map) noexcept {
        return map->has_error ? map->error.c_str() : nullptr;
    }

    // --- the plug-in registration table -----------------------------------------

    static int VS_CC get_api_version() noexcept { return (4 << 16) | 0; }

    static int VS_CC config_plugin(const char* identifier, const char* ns, const char* name,
                                   int plugin_version, int api_version, int flags,
                                   VSPlugin* plugin) noexcept {
        plugin->configured(identifier, ns, name, api_version);
        plugin->plugin_version = plugin_version;
        plugin->flags = flags;
        return 1;
    }

    static int VS_CC register_function(const char* name, const char* args,
                                       const char* return_type, VSPublicFunction create,
                                       void* function_data, VSPlugin* plugin) noexcept {
        plugin->registered(name, args, create, function_data);
        plugin->return_type = return_type;
        return 1;
    }
};
