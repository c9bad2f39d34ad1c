// Frame delivery of the C++ binding: the source frame, a new frame in the
// output format (with the source's frame properties where the host has
// them), and the planes of both handed to the filter.
#include "avisynth/kalvo_avisynth.h"

namespace {

// The planes of one request through the host's frame references, which the
// request holds until the filter is done with them.
class cpp_frame_planes final : public kalvo::avisynth::frame_planes {
public:
    cpp_frame_planes(const PVideoFrame& src, const PVideoFrame& dst) : src_(src), dst_(dst) {}
    unsigned char* dst_write_ptr(int plane) override { return dst_->GetWritePtr(plane); }
    int dst_pitch(int plane) override { return dst_->GetPitch(plane); }
    const unsigned char* src_read_ptr(int plane) override { return src_->GetReadPtr(plane); }
    int src_pitch(int plane) override { return src_->GetPitch(plane); }

private:
    const PVideoFrame& src_;
    const PVideoFrame& dst_;
};

}  // namespace

kalvo_avisynth::kalvo_avisynth(PClip source, const kalvo::avisynth::filter_setup& setup,
                               bool copy_properties_in)
    : GenericVideoFilter(source), deband_filter(setup), copy_properties(copy_properties_in) {
    vi.width = setup.width;
    vi.height = setup.height;
    vi.pixel_type = setup.pixel_type;
}

kalvo_avisynth::~kalvo_avisynth() = default;

#if defined(KALVO_HAVE_AVISYNTH_H)
static_assert(static_cast<int>(CACHE_GET_MTMODE) == kalvo::avisynth::cache_get_mt_mode &&
                  static_cast<int>(MT_NICE_FILTER) == kalvo::avisynth::mt_nice_filter,
              "the host's multithreading request and mode");
#endif

int __stdcall kalvo_avisynth::SetCacheHints(int cachehints, int frame_range) {
    (void)frame_range;
    return kalvo::avisynth::cache_hint_answer(cachehints);
}

PVideoFrame __stdcall kalvo_avisynth::GetFrame(int n, IScriptEnvironment* env) {
    PVideoFrame src = child->GetFrame(n, env);
    PVideoFrame dst = env->NewVideoFrame(vi, 32);
    if (copy_properties) {
        env->copyFrameProps(src, dst);
    }
    const bool chroma = vi.IsPlanar() && !kalvo::avisynth::is_greyscale(vi);
    cpp_frame_planes planes(src, dst);
    kalvo::avisynth::message error;
    if (!deliver(n, planes, chroma, &error)) {
        env->ThrowError("%s", error.text);
        return PVideoFrame();
    }
    return dst;
}
