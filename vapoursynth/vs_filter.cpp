// kalvo.Deband apart from the host interface: argument reading and its
// checks, the stream description, core creation and the planes of a frame.
#include "vapoursynth/vs_filter.h"

#include <cstdio>

namespace kalvo_vs {

#define KALVO_VS_ARGS_AFTER_CLIP                                                                   \
    "range:int:opt;y:int:opt;cb:int:opt;cr:int:opt;grainy:int:opt;grainc:int:opt;"                 \
    "sample_mode:int:opt;seed:int:opt;blur_first:int:opt;dynamic_grain:int:opt;opt:int:opt;"       \
    "dither_algo:int:opt;keep_tv_range:int:opt;output_depth:int:opt;random_algo_ref:int:opt;"      \
    "random_algo_grain:int:opt;random_param_ref:float:opt;random_param_grain:float:opt;"           \
    "preset:data:opt;"

// The arguments after the clip are the same in both APIs.
const char* const deband_args_api3 = "clip:clip;" KALVO_VS_ARGS_AFTER_CLIP;
const char* const deband_args_api4 = "clip:vnode;" KALVO_VS_ARGS_AFTER_CLIP;

#undef KALVO_VS_ARGS_AFTER_CLIP

namespace {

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
    if (error == error_unset) {
        return arg_state::absent;
    }
    if (error == error_type) {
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
bool vs_read_args(const argument_source& in, _kalvo_params_t* params,
                  char (&message)[message_size]) {
    for (const int_arg& arg : int_args) {
        int error = 0;
        const int64_t value = in.get_int(arg.name, &error);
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
        const double value = in.get_float(arg.name, &error);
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

}  // namespace

bool prepare_stream(const clip_description& clip, const argument_source& args,
                    _kalvo_params_t* params, _kalvo_video_info_t* video_info,
                    char (&message)[message_size]) {
    auto fail = [&](const char* text) {
        std::snprintf(message, sizeof(message), "%s", text);
        return false;
    };
    if (clip.height <= 0 || clip.width <= 0 || !clip.has_format) {
        return fail("kalvo: Only constant format is supported");
    }
    if (!clip.integer_samples) {
        return fail("kalvo: Only integer sample format is supported");
    }
    if (clip.bits_per_sample < 8 || clip.bits_per_sample > 16) {
        return fail("kalvo: Only 8 ~ 16 bits per sample is supported");
    }

    kalvo_params_init_defaults(params, INTERFACE_VERSION);

    int preset_error = 0;
    const char* preset = args.get_data("preset", &preset_error);
    if (preset_error == error_type) {
        return fail("kalvo: preset must be a string");
    }
    if (preset_error != 0 && preset_error != error_unset) {
        return fail("kalvo: Unknown preset error");
    }
    if (preset_error == 0 &&
        kalvo_params_fill_preset(params, preset, INTERFACE_VERSION) != RESULT_SUCCESS) {
        return fail("kalvo: Invalid preset");
    }

    if (!vs_read_args(args, params, message)) {
        return false;
    }
    if (params->output_depth == -1) {
        params->output_depth = clip.bits_per_sample;
    }

    *video_info = _kalvo_video_info_t{};
    video_info->width = clip.width;
    video_info->height = clip.height;
    video_info->chroma_width_subsampling = clip.subsampling_w;
    video_info->chroma_height_subsampling = clip.subsampling_h;
    video_info->pixel_mode = clip.bits_per_sample == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    video_info->depth = clip.bits_per_sample;
    video_info->num_frames = clip.num_frames;
    return true;
}

bool create_core(const _kalvo_video_info_t& video_info, const _kalvo_params_t& params,
                 kalvo_core_t** core, char (&message)[core_message_size]) {
    // kalvo_create leaves *core null unless it succeeds.
    char core_error[message_size] = {};
    const int result = kalvo_create(&video_info, &params, core, core_error, message_size - 1,
                                    INTERFACE_VERSION);
    if (result != RESULT_SUCCESS) {
        std::snprintf(message, sizeof(message), "kalvo: Core initialization failed, code = %d. %s",
                      result, core_error);
        return false;
    }
    return true;
}

bool deband_frame(kalvo_core_t* core, int n, int num_planes, const frame_planes& planes,
                  char (&message)[message_size]) {
    for (int p = 0; p < num_planes; ++p) {
        const int code = plane_code(p);
        const plane_view view = planes.plane(p);
        // A stride the library's pitch cannot hold is refused like any
        // other argument the core cannot take.
        int result = RESULT_INVALID_ARGUMENT;
        if (view.src_stride >= INT32_MIN && view.src_stride <= INT32_MAX &&
            view.dst_stride >= INT32_MIN && view.dst_stride <= INT32_MAX) {
            result = kalvo_process_plane(core, n, static_cast<kalvo_plane>(code), view.dst,
                                         static_cast<int>(view.dst_stride), view.src,
                                         static_cast<int>(view.src_stride));
        }
        if (result != RESULT_SUCCESS) {
            std::snprintf(message, sizeof(message),
                          "kalvo: Error while processing plane, kalvo_plane: %d, code: %d", code,
                          result);
            return false;
        }
    }
    return true;
}

}  // namespace kalvo_vs
