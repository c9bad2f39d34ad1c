// The API-3 binding of kalvo.Deband. The create callback hands the host's
// argument map and clip description to the filter, registers the output
// format and creates one core per instance; the frame callback makes one new
// frame per request, with the source frame as property source, and lets the
// filter deband it plane by plane straight from the source frame. The filter
// runs in parallel mode: the instance record is read-only after creation and
// the core is safe for concurrent plane calls.
#include "vapoursynth/vs_api3.h"

#include "vapoursynth/vs_filter.h"

namespace {

static_assert(peUnset == kalvo_vs::error_unset && peType == kalvo_vs::error_type,
              "the host's getter error codes");

// The argument map of one call, read through the host's getters.
class map_arguments final : public kalvo_vs::argument_source {
public:
    map_arguments(const VSMap* in, const VSAPI* vsapi) : in_(in), vsapi_(vsapi) {}
    int64_t get_int(const char* name, int* error) const override {
        return vsapi_->propGetInt(in_, name, 0, error);
    }
    double get_float(const char* name, int* error) const override {
        return vsapi_->propGetFloat(in_, name, 0, error);
    }
    const char* get_data(const char* name, int* error) const override {
        return vsapi_->propGetData(in_, name, 0, error);
    }

private:
    const VSMap* in_;
    const VSAPI* vsapi_;
};

void VS_CC vs_init(VSMap* in, VSMap* out, void** instanceData, VSNode* node, VSCore* core,
                   const VSAPI* vsapi) {
    (void)in;
    (void)out;
    (void)core;
    const auto* d = static_cast<const vs_filter_data*>(*instanceData);
    vsapi->setVideoInfo(&d->vi, 1, node);
}

const VSFrameRef* VS_CC vs_get_frame(int n, int activationReason, void** instanceData,
                                     void** frameData, VSFrameContext* frameCtx, VSCore* core,
                                     const VSAPI* vsapi) {
    (void)frameData;
    const auto* d = static_cast<const vs_filter_data*>(*instanceData);
    return kalvo_vs::deliver_frame(*d, d->vi.format, d->vi.format->numPlanes, n, activationReason,
                                   arInitial, arAllFramesReady, frameCtx, core, vsapi);
}

void VS_CC vs_free(void* instanceData, VSCore* core, const VSAPI* vsapi) {
    (void)core;
    kalvo_vs::free_record(static_cast<vs_filter_data*>(instanceData), vsapi);
}

void VS_CC vs_create(const VSMap* in, VSMap* out, void* userData, VSCore* core,
                     const VSAPI* vsapi) {
    (void)userData;
    VSNodeRef* node = vsapi->propGetNode(in, "clip", 0, nullptr);
    const VSVideoInfo* input = vsapi->getVideoInfo(node);
    auto fail = [&](const char* message) {
        vsapi->setError(out, message);
        vsapi->freeNode(node);
    };

    const VSFormat* format = input->format;
    kalvo_vs::clip_description clip{};
    clip.has_format = format != nullptr;
    if (format) {
        clip.integer_samples = format->sampleType == stInteger;
        clip.bits_per_sample = format->bitsPerSample;
        clip.subsampling_w = format->subSamplingW;
        clip.subsampling_h = format->subSamplingH;
    }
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
    const VSFormat* output_format =
        vsapi->registerFormat(format->colorFamily, format->sampleType, params.output_depth,
                              format->subSamplingW, format->subSamplingH, core);
    if (!output_format) {
        fail(kalvo_vs::message_unsupported_output);
        return;
    }

    kalvo_core_t* kalvo_core = nullptr;
    if (!kalvo_vs::create_core(video_info, params, &kalvo_core, core_message)) {
        fail(core_message);
        return;
    }

    auto* d = kalvo_vs::new_record<vs_filter_data>();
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

    vsapi->createFilter(in, out, kalvo_vs::filter_name, vs_init, vs_get_frame, vs_free,
                        fmParallel, 0, d, core);
}

}  // namespace

KALVO_VS_ENTRY(void)
VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                      VSPlugin* plugin) {
    configFunc(kalvo_vs::plugin_identifier, kalvo_vs::plugin_namespace, kalvo_vs::plugin_name, 3,
               1, plugin);
    registerFunc(kalvo_vs::function_name, kalvo_vs::deband_args_api3, vs_create, nullptr, plugin);
}
