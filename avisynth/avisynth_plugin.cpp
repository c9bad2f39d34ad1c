// The C++ binding's entry and the create routines of its four functions: the
// host's script values and clip description handed to the filter's creation,
// and the new filter object returned as a clip.
#include "avisynth/kalvo_avisynth.h"

#include <cstddef>
#include <new>

// Null until AvisynthPluginInit3 stores the host's table. The host header's AVSValue, PClip and
// VideoInfo members call through it, so none of them may be used before that.
const AVS_Linkage* AVS_linkage = nullptr;

const char* const avs_argument_string = kalvo::avisynth::argument_string;

namespace {

// Reads the script's values in place through a reference, so an object must not outlive the args
// it was made from; the callers below pass a temporary that ends with the call.
class cpp_arguments final : public kalvo::avisynth::arguments {
public:
    explicit cpp_arguments(const AVSValue& args) : args_(args) {}
    bool defined(int index) const override { return args_[index].Defined(); }
    int64_t as_integer(int index) const override {
        return kalvo::avisynth::script_integer(args_[index]);
    }
    bool as_bool(int index) const override { return args_[index].AsBool(); }
    double as_float(int index) const override { return args_[index].AsFloat(); }
    const char* as_string(int index) const override { return args_[index].AsString(); }

private:
    const AVSValue& args_;
};

class cpp_clip_description final : public kalvo::avisynth::clip_description {
public:
    explicit cpp_clip_description(const VideoInfo& vi) : vi_(vi) {}
    int width() const override { return vi_.width; }
    int height() const override { return vi_.height; }
    int pixel_type() const override { return vi_.pixel_type; }
    int num_frames() const override { return vi_.num_frames; }
    bool is_yuv() const override { return vi_.IsYUV(); }
    bool is_planar() const override { return vi_.IsPlanar(); }
    bool is_field_based() const override { return vi_.IsFieldBased(); }
    // A shift, not a divisor: 1 for 4:2:0, where chroma is half as wide, and 0 for 4:4:4.
    int u_width_subsampling() const override { return vi_.GetPlaneWidthSubsampling(PLANAR_U); }
    int u_height_subsampling() const override { return vi_.GetPlaneHeightSubsampling(PLANAR_U); }
    int bits_per_component() const override { return vi_.BitsPerComponent(); }

private:
    const VideoInfo& vi_;
};

// Sets up the core from the arguments and the clip, then hands it to a new filter object. Until
// that object exists the core has no other owner, so a failed allocation has to destroy it here.
AVSValue create_filter(const AVSValue& args, IScriptEnvironment* env, bool carried_in_bytes) {
    PClip clip = args[kalvo::avisynth::arg_clip].AsClip();
    const VideoInfo clip_vi = clip->GetVideoInfo();

    kalvo::avisynth::filter_setup setup;
    kalvo::avisynth::message error;
    if (!kalvo::avisynth::set_up_filter(cpp_arguments(args), cpp_clip_description(clip_vi),
                                        carried_in_bytes, &setup, &error)) {
        // ThrowError leaves by an exception, so the return after it is not reached. The text goes
        // through %s because a percent sign in it would otherwise be read as a format.
        env->ThrowError("%s", error.text);
        return AVSValue();
    }
    const bool copy_properties = kalvo::avisynth::host_has_frame_properties(env);
    auto* filter = new (std::nothrow) kalvo_avisynth(clip, setup, copy_properties);
    if (!filter) {
        kalvo_destroy(setup.core);
        throw std::bad_alloc();
    }
    // The returned value holds a reference to the clip; the filter is deleted when the last
    // reference goes.
    return AVSValue(static_cast<IClip*>(filter));
}

}  // namespace

bool kalvo::avisynth::host_has_frame_properties(IScriptEnvironment* env) {
    // The table of a host of interface 8 or later holds the frame-property
    // entries; an older host's environment has no copyFrameProps to call.
    if (!AVS_linkage || AVS_linkage->Size <= 0 ||
        static_cast<std::size_t>(AVS_linkage->Size) <= offsetof(AVS_Linkage, getProperties)) {
        return false;
    }
    try {
        // Throws when the host's interface is older than 8, which the catch turns into false.
        env->CheckVersion(8);
        return true;
    } catch (const AvisynthError&) {
        return false;
    }
}

int64_t kalvo::avisynth::script_integer(const AVSValue& value) {
    // Hosts of interface 11 carry 64-bit integers, which AsInt would cut to
    // their low 32 bits; older tables have no AsLong entry.
#if defined(KALVO_HAVE_AVISYNTH_H)
    if (!AVS_linkage || AVS_linkage->Size <= 0 ||
        static_cast<std::size_t>(AVS_linkage->Size) <= offsetof(AVS_Linkage, AsLong1)) {
        // A Size equal to the entry's offset also counts as too short: the entry would begin just
        // where the table ends.
        return value.AsInt();
    }
#endif
    return value.AsLong();
}

// Fills only the parameters the script gave; the rest of the record keeps what the caller put
// there, as no defaults or preset are applied here.
bool avs_read_params(const AVSValue& args, _kalvo_params_t* params,
                     kalvo::avisynth::message* error) {
    return kalvo::avisynth::read_params(cpp_arguments(args), params, error);
}

AVSValue __cdecl avs_create(AVSValue args, void* user_data, IScriptEnvironment* env) {
    (void)user_data;
    return create_filter(args, env, false);
}

AVSValue __cdecl avs_create_i(AVSValue args, void* user_data, IScriptEnvironment* env) {
    (void)user_data;
    return create_filter(args, env, true);
}

KALVO_AVS_CPP_ENTRY const char* __stdcall AvisynthPluginInit3(IScriptEnvironment* env,
                                                               const AVS_Linkage* const vectors) {
    AVS_linkage = vectors;
    // The four names share one argument string, so the plain names accept input_depth too; only
    // the create routine tells the families apart.
    env->AddFunction("velmorande_deband", avs_argument_string, avs_create, nullptr);
    env->AddFunction("kalvo", avs_argument_string, avs_create, nullptr);
    env->AddFunction("velmorande_deband_i", avs_argument_string, avs_create_i, nullptr);
    env->AddFunction("kalvo_i", avs_argument_string, avs_create_i, nullptr);
    return "kalvo";
}
