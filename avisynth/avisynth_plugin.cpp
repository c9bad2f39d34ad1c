// The AviSynth plug-in entry and the create routines of its four functions:
// clip checks, arguments into a parameter record, the stream's description,
// the core, the output format and the filter object.
#include "avisynth/kalvo_avisynth.h"

#include <new>

const AVS_Linkage* AVS_linkage = nullptr;

const char* const avs_argument_string =
    "c[range]i[Y]i[Cb]i[Cr]i[grainY]i[grainC]i[sample_mode]i[seed]i[blur_first]b"
    "[dynamic_grain]b[opt]i[mt]b[dither_algo]i[keep_tv_range]b[input_depth]i[output_depth]i"
    "[random_algo_ref]i[random_algo_grain]i[random_param_ref]f[random_param_grain]f[preset]s";

namespace {

// Argument positions of the argument string.
enum argument_index {
    arg_clip = 0,
    arg_range = 1,
    arg_y = 2,
    arg_cb = 3,
    arg_cr = 4,
    arg_grain_y = 5,
    arg_grain_c = 6,
    arg_sample_mode = 7,
    arg_seed = 8,
    arg_blur_first = 9,
    arg_dynamic_grain = 10,
    arg_opt = 11,
    arg_mt = 12,
    arg_dither_algo = 13,
    arg_keep_tv_range = 14,
    arg_input_depth = 15,
    arg_output_depth = 16,
    arg_random_algo_ref = 17,
    arg_random_algo_grain = 18,
    arg_random_param_ref = 19,
    arg_random_param_grain = 20,
    arg_preset = 21,
};

void read_int(const AVSValue& args, int index, int32_t* field) {
    if (args[index].Defined()) *field = args[index].AsInt();
}

// A threshold outside 0..65535 is stored as 65535, which creation refuses
// with its own message, instead of being cut to a different valid value.
void read_threshold(const AVSValue& args, int index, uint16_t* field) {
    if (!args[index].Defined()) return;
    const int value = args[index].AsInt();
    *field = value >= 0 && value <= 65535 ? static_cast<uint16_t>(value) : uint16_t{65535};
}

void read_bool(const AVSValue& args, int index, bool* field) {
    if (args[index].Defined()) *field = args[index].AsBool();
}

void read_real(const AVSValue& args, int index, double* field) {
    if (args[index].Defined()) *field = args[index].AsFloat();
}

// Sample-size bits of the host's pixel types for the output depths the
// native high-bit-depth formats have; false for any other depth.
bool sample_bits_for_depth(int depth, int* bits) {
    switch (depth) {
        case 8: *bits = VideoInfo::CS_Sample_Bits_8; return true;
        case 10: *bits = VideoInfo::CS_Sample_Bits_10; return true;
        case 12: *bits = VideoInfo::CS_Sample_Bits_12; return true;
        case 14: *bits = VideoInfo::CS_Sample_Bits_14; return true;
        case 16: *bits = VideoInfo::CS_Sample_Bits_16; return true;
        default: return false;
    }
}

AVSValue create_filter(const AVSValue& args, IScriptEnvironment* env, bool carried_in_bytes) {
    PClip clip = args[arg_clip].AsClip();
    const VideoInfo clip_vi = clip->GetVideoInfo();

    if (!clip_vi.IsYUV() || !clip_vi.IsPlanar()) {
        env->ThrowError("%s: Only planar YUV clips are supported.", "kalvo");
        return AVSValue();
    }
    if (clip_vi.IsFieldBased()) {
        env->ThrowError("%s: Field-based clip is not supported.", "kalvo");
        return AVSValue();
    }

    const bool mt = args[arg_mt].AsBool(kalvo::platform::processor_count() > 1);

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    if (args[arg_preset].Defined()) {
        const int r = kalvo_params_fill_preset(&params, args[arg_preset].AsString(), INTERFACE_VERSION);
        if (r != RESULT_SUCCESS) {
            env->ThrowError("kalvo: Invalid preset (code: %d)", r);
            return AVSValue();
        }
    }
    avs_read_params(args, &params);

    const bool greyscale = kalvo::avisynth::is_greyscale(clip_vi);
    _kalvo_video_info_t video_info{};
    video_info.height = clip_vi.height;
    video_info.chroma_width_subsampling = greyscale ? 0 : clip_vi.GetPlaneWidthSubsampling(PLANAR_U);
    video_info.chroma_height_subsampling = greyscale ? 0 : clip_vi.GetPlaneHeightSubsampling(PLANAR_U);
    video_info.num_frames = clip_vi.num_frames;
    if (carried_in_bytes) {
        const int input_depth = args[arg_input_depth].AsInt(8);
        if (params.output_depth == -1) params.output_depth = input_depth;
        video_info.width = input_depth <= 8 ? clip_vi.width : clip_vi.width >> 1;
        video_info.pixel_mode = input_depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        video_info.depth = input_depth;
    } else {
        const int bits = clip_vi.BitsPerComponent();
        if (params.output_depth == -1) params.output_depth = bits;
        video_info.width = clip_vi.width;
        video_info.pixel_mode = bits == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        video_info.depth = bits;
    }

    char message[1024] = {};
    kalvo_core_t* core = nullptr;
    const int r = kalvo_create(&video_info, &params, &core, message, 1023, INTERFACE_VERSION);
    if (r != RESULT_SUCCESS) {
        env->ThrowError("kalvo: Initialization failed (code: %d). %s", r, message);
        return AVSValue();
    }

    int sample_bits = 0;
    if (!sample_bits_for_depth(params.output_depth, &sample_bits)) {
        kalvo_destroy(core);
        env->ThrowError("kalvo: Unsupported output depth (%d).", params.output_depth);
        return AVSValue();
    }
    int width = clip_vi.width;
    int pixel_type = clip_vi.pixel_type;
    if (carried_in_bytes) {
        width = params.output_depth > 8 ? video_info.width * 2 : video_info.width;
    } else {
        if (pixel_type == VideoInfo::CS_I420) pixel_type = VideoInfo::CS_YV12;
        pixel_type = (pixel_type & ~VideoInfo::CS_Sample_Bits_Mask) | sample_bits;
    }

    auto* filter = new (std::nothrow)
        kalvo_avisynth(clip, core, mt, greyscale, width, clip_vi.height, pixel_type);
    if (!filter) {
        kalvo_destroy(core);
        throw std::bad_alloc();
    }
    return AVSValue(filter);
}

}  // namespace

void avs_read_params(const AVSValue& args, _kalvo_params_t* params) {
    read_int(args, arg_range, &params->range);
    read_threshold(args, arg_y, &params->Y);
    read_threshold(args, arg_cb, &params->Cb);
    read_threshold(args, arg_cr, &params->Cr);
    read_int(args, arg_grain_y, &params->grainY);
    read_int(args, arg_grain_c, &params->grainC);
    read_int(args, arg_sample_mode, &params->sample_mode);
    read_int(args, arg_seed, &params->seed);
    read_bool(args, arg_blur_first, &params->blur_first);
    read_bool(args, arg_dynamic_grain, &params->dynamic_grain);
    read_int(args, arg_opt, &params->opt);
    read_int(args, arg_dither_algo, &params->dither_algo);
    read_bool(args, arg_keep_tv_range, &params->keep_tv_range);
    read_int(args, arg_output_depth, &params->output_depth);
    read_int(args, arg_random_algo_ref, &params->random_algo_ref);
    read_int(args, arg_random_algo_grain, &params->random_algo_grain);
    read_real(args, arg_random_param_ref, &params->random_param_ref);
    read_real(args, arg_random_param_grain, &params->random_param_grain);
}

AVSValue __cdecl avs_create(AVSValue args, void* user_data, IScriptEnvironment* env) {
    (void)user_data;
    return create_filter(args, env, false);
}

AVSValue __cdecl avs_create_i(AVSValue args, void* user_data, IScriptEnvironment* env) {
    (void)user_data;
    return create_filter(args, env, true);
}

KALVO_EXPORT const char* __stdcall AvisynthPluginInit3(IScriptEnvironment* env,
                                                        const AVS_Linkage* const vectors) {
    AVS_linkage = vectors;
    env->AddFunction("velmorande_deband", avs_argument_string, avs_create, nullptr);
    env->AddFunction("kalvo", avs_argument_string, avs_create, nullptr);
    env->AddFunction("velmorande_deband_i", avs_argument_string, avs_create_i, nullptr);
    env->AddFunction("kalvo_i", avs_argument_string, avs_create_i, nullptr);
    return "kalvo";
}
