// The API-4 binding of kalvo.Deband. The create callback hands the host's
// argument map and clip description to the filter, asks the host for the
// output format when the output depth differs from the input's, creates one
// core per instance and registers the filter with its source clip as its one
// dependency, requested strictly frame by frame. The frame callback requests
// source frame n, then makes one new frame with the source frame as property
// source and lets the filter deband it plane by plane straight from the
// source frame. The filter runs in parallel mode: the instance record is
// read-only after creation and the core is safe for concurrent plane calls.
#include "vapoursynth/vs_api4.h"

#include "vapoursynth/vs_filter.h"

namespace {

static_assert(peUnset == kalvo_vs::error_unset && peType == kalvo_vs::error_type,
              "the host's getter error codes");

// The version of the interface the entry asks for: 4.0, which every host of
// API 4 serves.
constexpr int api_version = (4 << 16) | 0;
constexpr int plugin_version = (1 << 16) | 0;

class map_arguments final : public kalvo_vs::argument_source {
public:
    map_arguments(const VSMap* in, const VSAPI* vsapi) : in_(in), vsapi_(vsapi) {}
    int64_t get_int(const char* name, int* error) const override {
        return vsapi_->mapGetInt(in_, name, 0, error);
    }
    double get_float(const char* name, int* error) const override {
        return vsapi_->mapGetFloat(in_, name, 0, error);
    }
    const char* get_data(const char* name, int* error) const override {
        return vsapi_->mapGetData(in_, name, 0, error);
    }

private:
    const VSMap* in_;
    const VSAPI* vsapi_;
};

const VSFrame* VS_CC vs4_get_frame(int n, int activationReason, void* instanceData,
                                   void** frameData, VSFrameContext* frameCtx, VSCore* core,
                                   const VSAPI* vsapi) {
    (void)frameData;
    const auto* d = static_cast<const vs4_filter_data*>(instanceData);
    return kalvo_vs::deliver_frame(*d, &d->vi.format, d->vi.format.numPlanes, n, activationReason,
                                   arInitial, arAllFramesReady, frameCtx, core, vsapi);
}

void VS_CC vs4_free(void* instanceData, VSCore* core, const VSAPI* vsapi) {
    (void)core;
    kalvo_vs::free_record(static_cast<vs4_filter_data*>(instanceData), vsapi);
}

void VS_CC vs4_create(const VSMap* in, VSMap* out, void* userData, VSCore* core,
                      const VSAPI* vsapi) {
    (void)userData;
    VSNode* node = vsapi->mapGetNode(in, "clip", 0, nullptr);
    const VSVideoInfo* input = vsapi->getVideoInfo(node);
    auto fail = [&](const char* message) {
        vsapi->mapSetError(out, message);
        vsapi->freeNode(node);
    };

    const VSVideoFormat& format = input->format;
    kalvo_vs::clip_description clip{};
    clip.has_format = format.colorFamily != cfUndefined;
    clip.integer_samples = format.sampleType == stInteger;
    clip.bits_per_sample = format.bitsPerSample;
    clip.subsampling_w = format.subSamplingW;
    clip.subsampling_h = format.subSamplingH;
    clip.width = input->width;
    clip.height = input->height;
    clip.num_frames = input->numFrames;

    _kalvo_params_t params;
    _kalvo_video_info_t video_info;
    char message[kalvo_vs::message_size] = {};
    if (!kalvo_vs::prepare_stream(clip, map_arguments(in, vsapi), &params, &video_info,
                                  message)) {
        fail(message);
        return;
    }

    // The core refuses the depths it cannot produce, naming the depth, before
    // the host is asked to describe one; of the others, the host decides
    // which it can describe.
    char core_message[kalvo_vs::core_message_size] = {};
    if (kalvo_vs::output_depth_refused(video_info, params, core_message)) {
        fail(core_message);
        return;
    }
    VSVideoFormat output_format = format;
    if (params.output_depth != format.bitsPerSample &&
        !vsapi->queryVideoFormat(&output_format, format.colorFamily, format.sampleType,
                                 params.output_depth, format.subSamplingW, format.subSamplingH,
                                 core)) {
        fail(kalvo_vs::message_unsupported_output);
        return;
    }

    kalvo_core_t* kalvo_core = nullptr;
    if (!kalvo_vs::create_core(video_info, params, &kalvo_core, core_message)) {
        fail(core_message);
        return;
    }

    auto* d = kalvo_vs::new_record<vs4_filter_data>();
    if (!d) {
        // Said, not left silent: a call that returns neither a clip nor an
        // error would fail later in the script with no hint of the cause.
        kalvo_destroy(kalvo_core);
        fail(kalvo_vs::message_out_of_memory);
        return;
    }
    d->node = node;
    d->vi = *input;
    d->vi.format = output_format;
    d->core = kalvo_core;

    const VSFilterDependency source = {node, rpStrictSpatial};
    vsapi->createVideoFilter(out, kalvo_vs::filter_name, &d->vi, vs4_get_frame, vs4_free,
                             fmParallel, &source, 1, d, core);
    // A host that refuses the filter says so on the result map and never
    // calls the free callback: the instance is released here.
    if (vsapi->mapGetError(out)) {
        vs4_free(d, core, vsapi);
    }
}

}  // namespace

KALVO_VS4_ENTRY(void) VapourSynthPluginInit2(VSPlugin* plugin, const VSPLUGINAPI* vspapi) {
    vspapi->configPlugin(kalvo_vs::plugin_identifier, kalvo_vs::plugin_namespace,
                         kalvo_vs::plugin_name, plugin_version, api_version, 0, plugin);
    vspapi->registerFunction(kalvo_vs::function_name, kalvo_vs::deband_args_api4,
                             kalvo_vs::deband_return_type, vs4_create, nullptr, plugin);
}
