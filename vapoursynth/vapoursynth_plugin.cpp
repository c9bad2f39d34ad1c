// The VapourSynth plug-in: kalvo.Deband. The create callback turns the
// script's arguments into a parameter record, checks the clip, registers the
// output format and creates one core per instance; the frame callback makes
// one new frame per request and debands it plane by plane straight from the
// source frame. The filter runs in parallel mode, so frame requests of one
// instance run at the same time on the host's threads; the instance record is
// read-only after creation and the core is safe for concurrent plane calls.
#include "vapoursynth/vapoursynth_plugin.h"

#include <cstdint>
#include <cstdio>
#include <new>

namespace {

const char* const plugin_identifier = "org.kalvo.deband";

const char* const deband_args =
    "clip:clip;range:int:opt;y:int:opt;cb:int:opt;cr:int:opt;grainy:int:opt;grainc:int:opt;"
    "sample_mode:int:opt;seed:int:opt;blur_first:int:opt;dynamic_grain:int:opt;opt:int:opt;"
    "dither_algo:int:opt;keep_tv_range:int:opt;output_depth:int:opt;random_algo_ref:int:opt;"
    "random_algo_grain:int:opt;random_param_ref:float:opt;random_param_grain:float:opt;"
    "preset:data:opt;";

constexpr int message_size = 1024;
constexpr int core_message_size = 2048;

// The plane code of plane index p. There is no code beyond the third plane:
// such a plane gets 0, which the core refuses, so the request fails with a
// message instead of reading past the table.
int plane_code(int p) {
    static const int codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    return p >= 0 && p < 3 ? codes[p] : 0;
}

// --- reading the arguments --------------------------------------------------

// How an integer argument is checked and stored.
enum class int_rule {
    int32,     // must fit a signed 32-bit integer
    threshold, // must lie in 0..65535
    boolean,   // any value; non-zero is true
    low_bits,  // any value; the low 32 bits are stored as a signed value
};

struct int_arg {
    const char* name;
    int_rule rule;
    int32_t _kalvo_params_t::*int_field;
    uint16_t _kalvo_params_t::*threshold_field;
    bool _kalvo_params_t::*bool_field;
};

constexpr int_arg int32_arg(const char* name, int32_t _kalvo_params_t::*field) {
    return {name, int_rule::int32, field, nullptr, nullptr};
}
constexpr int_arg low_bits_arg(const char* name, int32_t _kalvo_params_t::*field) {
    return {name, int_rule::low_bits, field, nullptr, nullptr};
}
constexpr int_arg threshold_arg(const char* name, uint16_t _kalvo_params_t::*field) {
    return {name, int_rule::threshold, nullptr, field, nullptr};
}
constexpr int_arg bool_arg(const char* name, bool _kalvo_params_t::*field) {
    return {name, int_rule::boolean, nullptr, nullptr, field};
}

// The integer arguments in the order they are read; the two real arguments
// follow them.
const int_arg int_args[] = {
    int32_arg("range", &_kalvo_params_t::range),
    threshold_arg("y", &_kalvo_params_t::Y),
    threshold_arg("cb", &_kalvo_params_t::Cb),
    threshold_arg("cr", &_kalvo_params_t::Cr),
    int32_arg("grainy", &_kalvo_params_t::grainY),
    int32_arg("grainc", &_kalvo_params_t::grainC),
    int32_arg("sample_mode", &_kalvo_params_t::sample_mode),
    int32_arg("seed", &_kalvo_params_t::seed),
    bool_arg("blur_first", &_kalvo_params_t::blur_first),
    bool_arg("dynamic_grain", &_kalvo_params_t::dynamic_grain),
    low_bits_arg("opt", &_kalvo_params_t::opt),
    low_bits_arg("dither_algo", &_kalvo_params_t::dither_algo),
    bool_arg("keep_tv_range", &_kalvo_params_t::keep_tv_range),
    int32_arg("output_depth", &_kalvo_params_t::output_depth),
    low_bits_arg("random_algo_ref", &_kalvo_params_t::random_algo_ref),
    low_bits_arg("random_algo_grain", &_kalvo_params_t::random_algo_grain),
};

struct real_arg {
    const char* name;
    double _kalvo_params_t::*field;
};

const real_arg real_args[] = {
    {"random_param_ref", &_kalvo_params_t::random_param_ref},
    {"random_param_grain", &_kalvo_params_t::random_param_grain},
};

enum class arg_state { present, absent, failed };

// What the getter's error code says about an argument; for an argument that
// cannot be read, the message.
arg_state argument_state(int error, const char* name, char (&message)[message_size]) {
    if (error == 0) {
        return arg_state::present;
    }
    if (error == peUnset) {
        return arg_state::absent;
    }
    if (error == peType) {
        std::snprintf(message, sizeof(message), "kalvo: Invalid argument type: %s", name);
    } else {
        std::snprintf(message, sizeof(message), "kalvo: Unknown argument error: %s (code %d)", name,
                      error);
    }
    return arg_state::failed;
}

bool int_accepted(int_rule rule, int64_t value) {
    switch (rule) {
        case int_rule::int32:
            return value >= INT32_MIN && value <= INT32_MAX;
        case int_rule::threshold:
            return value >= 0 && value <= 65535;
        case int_rule::boolean:
        case int_rule::low_bits:
            return true;
    }
    return false;
}

void store_int(const int_arg& arg, int64_t value, _kalvo_params_t* params) {
    switch (arg.rule) {
        case int_rule::int32:
            params->*arg.int_field = static_cast<int32_t>(value);
            break;
        case int_rule::threshold:
            params->*arg.threshold_field = static_cast<uint16_t>(value);
            break;
        case int_rule::boolean:
            params->*arg.bool_field = value != 0;
            break;
        case int_rule::low_bits: {
            const auto low = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
            params->*arg.int_field = low <= INT32_MAX
                                         ? static_cast<int32_t>(low)
                                         : static_cast<int32_t>(static_cast<int64_t>(low) - 0x100000000);
            break;
        }
    }
}

// Reads every argument of the table into the record, in order. Stops at the
// first argument that cannot be read or is out of range and returns false
// with the message; absent arguments leave their fields as they are.
bool vs_read_args(const VSMap* in, const VSAPI* vsapi, _kalvo_params_t* params,
                  char (&message)[message_size]) {
    for (const int_arg& arg : int_args) {
        int error = 0;
        const int64_t value = vsapi->propGetInt(in, arg.name, 0, &error);
        const arg_state state = argument_state(error, arg.name, message);
        if (state == arg_state::failed) {
            return false;
        }
        if (state == arg_state::absent) {
            continue;
        }
        if (!int_accepted(arg.rule, value)) {
            std::snprintf(message, sizeof(message), "kalvo: Argument out of range: %s", arg.name);
            return false;
        }
        store_int(arg, value, params);
    }
    for (const real_arg& arg : real_args) {
        int error = 0;
        const double value = vsapi->propGetFloat(in, arg.name, 0, &error);
        const arg_state state = argument_state(error, arg.name, message);
        if (state == arg_state::failed) {
            return false;
        }
        if (state == arg_state::absent) {
            continue;
        }
        params->*arg.field = value;
    }
    return true;
}

// --- the callbacks ----------------------------------------------------------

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
    if (activationReason == arInitial) {
        vsapi->requestFrameFilter(n, d->node, frameCtx);
        return nullptr;
    }
    if (activationReason != arAllFramesReady) {
        return nullptr;
    }

    const VSFrameRef* src = vsapi->getFrameFilter(n, d->node, frameCtx);
    VSFrameRef* dst = vsapi->newVideoFrame(d->vi.format, d->vi.width, d->vi.height, src, core);
    for (int p = 0; p < d->vi.format->numPlanes; ++p) {
        const int code = plane_code(p);
        const int result = kalvo_process_plane(
            d->core, n, static_cast<kalvo_plane>(code), vsapi->getWritePtr(dst, p),
            vsapi->getStride(dst, p), vsapi->getReadPtr(src, p), vsapi->getStride(src, p));
        if (result != RESULT_SUCCESS) {
            char message[message_size] = {};
            std::snprintf(message, sizeof(message),
                          "kalvo: Error while processing plane, kalvo_plane: %d, code: %d", code,
                          result);
            vsapi->setFilterError(message, frameCtx);
            vsapi->freeFrame(src);
            vsapi->freeFrame(dst);
            return nullptr;
        }
    }
    vsapi->freeFrame(src);
    return dst;
}

void VS_CC vs_free(void* instanceData, VSCore* core, const VSAPI* vsapi) {
    (void)core;
    auto* d = static_cast<vs_filter_data*>(instanceData);
    kalvo_destroy(d->core);
    vsapi->freeNode(d->node);
    delete d;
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

    if (input->height <= 0 || input->width <= 0 || !input->format) {
        fail("kalvo: Only constant format is supported");
        return;
    }
    const VSFormat* format = input->format;
    if (format->sampleType != stInteger) {
        fail("kalvo: Only integer sample format is supported");
        return;
    }
    if (format->bitsPerSample < 8 || format->bitsPerSample > 16) {
        fail("kalvo: Only 8 ~ 16 bits per sample is supported");
        return;
    }

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);

    int preset_error = 0;
    const char* preset = vsapi->propGetData(in, "preset", 0, &preset_error);
    if (preset_error == peType) {
        fail("kalvo: preset must be a string");
        return;
    }
    if (preset_error != 0 && preset_error != peUnset) {
        fail("kalvo: Unknown preset error");
        return;
    }
    if (preset_error == 0 &&
        kalvo_params_fill_preset(&params, preset, INTERFACE_VERSION) != RESULT_SUCCESS) {
        fail("kalvo: Invalid preset");
        return;
    }

    char message[message_size] = {};
    if (!vs_read_args(in, vsapi, &params, message)) {
        fail(message);
        return;
    }

    if (params.output_depth == -1) {
        params.output_depth = format->bitsPerSample;
    }

    _kalvo_video_info_t video_info{};
    video_info.width = input->width;
    video_info.height = input->height;
    video_info.chroma_width_subsampling = format->subSamplingW;
    video_info.chroma_height_subsampling = format->subSamplingH;
    video_info.pixel_mode = format->bitsPerSample == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    video_info.depth = format->bitsPerSample;
    video_info.num_frames = input->numFrames;

    // The host decides which output depths it can describe; the core refuses
    // the depths it cannot produce (outside 8..16) with its own message.
    const VSFormat* output_format =
        vsapi->registerFormat(format->colorFamily, format->sampleType, params.output_depth,
                              format->subSamplingW, format->subSamplingH, core);
    if (!output_format) {
        fail("kalvo: Unable to register output format");
        return;
    }

    kalvo_core_t* kalvo_core = nullptr;
    char core_error[message_size] = {};
    const int result = kalvo_create(&video_info, &params, &kalvo_core, core_error,
                                    message_size - 1, INTERFACE_VERSION);
    if (result != RESULT_SUCCESS) {
        char text[core_message_size] = {};
        std::snprintf(text, sizeof(text), "kalvo: Core initialization failed, code = %d. %s",
                      result, core_error);
        fail(text);
        return;
    }

    vs_filter_data* d = nullptr;
    if (kalvo::platform::allocation_may_proceed()) {
        d = new (std::nothrow) vs_filter_data;
    }
    if (!d) {
        // Said, not left silent: a call that returns neither a clip nor an
        // error would fail later in the script with no hint of the cause.
        kalvo_destroy(kalvo_core);
        fail("kalvo: Out of memory");
        return;
    }
    d->node = node;
    d->vi = *input;
    d->vi.format = output_format;
    d->core = kalvo_core;

    vsapi->createFilter(in, out, "kalvo", vs_init, vs_get_frame, vs_free, fmParallel, 0, d, core);
}

}  // namespace

KALVO_VS_ENTRY(void)
VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                      VSPlugin* plugin) {
    configFunc(plugin_identifier, "kalvo", "velmorande_deband", 3, 1, plugin);
    registerFunc("Deband", deband_args, vs_create, nullptr, plugin);
}
