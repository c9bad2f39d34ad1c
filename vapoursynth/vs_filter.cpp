// kalvo.Deband apart from the host interface: argument reading and its
// checks, the stream description, core creation and the planes of a frame.
#include "vapoursynth/vs_filter.h"

#include <array>
#include <cstdio>

#include "core/param_table.h"

namespace kalvo_vs {

namespace {

// --- the argument strings --------------------------------------------------

using kalvo::param_info;
using kalvo::param_kind;
using kalvo::param_table;

constexpr std::size_t text_length(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

constexpr const char* type_name(param_kind kind) {
    return kind == param_kind::real ? "float" : "int";
}

constexpr const char* clip_api3 = "clip:clip;";
constexpr const char* clip_api4 = "clip:vnode;";
constexpr const char* preset_arg = "preset:data:opt;";

// The clip, then "name:type:opt;" for every parameter in the table's order,
// then the preset.
constexpr std::size_t args_length(const char* clip) {
    std::size_t n = text_length(clip) + text_length(preset_arg);
    for (const param_info& p : param_table) {
        n += text_length(p.vs_name) + 1 + text_length(type_name(p.kind)) + 5;
    }
    return n;
}

template <std::size_t size>
constexpr std::array<char, size> make_args(const char* clip) {
    std::array<char, size> text{};
    std::size_t n = 0;
    auto append = [&](const char* part) {
        while (*part) text[n++] = *part++;
    };
    append(clip);
    for (const param_info& p : param_table) {
        append(p.vs_name);
        append(":");
        append(type_name(p.kind));
        append(":opt;");
    }
    append(preset_arg);
    text[n] = '\0';
    return text;
}

constexpr auto args_api3 = make_args<args_length(clip_api3) + 1>(clip_api3);
constexpr auto args_api4 = make_args<args_length(clip_api4) + 1>(clip_api4);

}  // namespace

const char* const deband_args_api3 = args_api3.data();
const char* const deband_args_api4 = args_api4.data();

namespace {

// The plane code of plane index p. There is no code beyond the third plane:
// such a plane gets 0, which the core refuses, so the request fails with a
// message instead of reading past the table.
int plane_code(int p) {
    static const int codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    return p >= 0 && p < 3 ? codes[p] : 0;
}

// --- reading the arguments --------------------------------------------------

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

// Reads every argument of the table into the record, in order. Stops at the
// first argument that cannot be read or is out of range and returns false
// with the message; absent arguments leave their fields as they are.
bool vs_read_args(const argument_source& in, _kalvo_params_t* params,
                  char (&message)[message_size]) {
    for (const param_info& p : param_table) {
        int error = 0;
        if (p.kind == param_kind::real) {
            const double value = in.get_float(p.vs_name, &error);
            const arg_state state = argument_state(error, p.vs_name, message);
            if (state == arg_state::failed) {
                return false;
            }
            if (state == arg_state::absent) {
                continue;
            }
            if (!kalvo::is_finite_real(value)) {
                std::snprintf(message, sizeof(message),
                              "kalvo: Argument %s must be a finite number, not %g", p.vs_name, value);
                return false;
            }
            kalvo::store_real(*params, p, value);
            continue;
        }
        const int64_t value = in.get_int(p.vs_name, &error);
        const arg_state state = argument_state(error, p.vs_name, message);
        if (state == arg_state::failed) {
            return false;
        }
        if (state == arg_state::absent) {
            continue;
        }
        // The parameter's one rule (core/param_table.h): stored as it is,
        // never cut to its low bits.
        if (!kalvo::fits_field(p, value)) {
            std::snprintf(message, sizeof(message), "kalvo: Argument out of range: %s", p.vs_name);
            return false;
        }
        kalvo::store_argument(*params, p, value);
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

bool output_depth_refused(const _kalvo_video_info_t& video_info, const _kalvo_params_t& params,
                          char (&message)[core_message_size]) {
    // The depth is resolved by now, so -1 is refused like any other.
    const param_info* depth = kalvo::find_param("output_depth");
    if (params.output_depth >= depth->min && params.output_depth <= depth->max) {
        return false;
    }
    kalvo_core_t* core = nullptr;
    if (create_core(video_info, params, &core, message)) {
        // Not reached while the core checks the depth's bounds.
        kalvo_destroy(core);
        std::snprintf(message, sizeof(message), "%s", message_unsupported_output);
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
