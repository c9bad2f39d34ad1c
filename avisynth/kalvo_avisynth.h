// The AviSynth plug-in: the four script functions, their create routines and
// the filter class that delivers frames, with its optional chroma worker.
#pragma once

#if defined(KALVO_HAVE_AVISYNTH_H)
#  include <avisynth.h>
#else
#  include "avisynth/avs_host_api.h"
#endif

#include "platform/platform.h"
#include "include/kalvo.h"

// The filter object of one script call. It owns its core; with `mt` set, the
// chroma planes of every frame are processed by a worker thread of its own
// while the requesting thread processes the luma plane.
class kalvo_avisynth : public GenericVideoFilter {
public:
    // The hand-off record between the requesting thread and the worker; made
    // on the first frame delivered through the worker, kept until the filter
    // is destroyed. Between two frames the worker is idle and the frame
    // references and plane pointers are null.
    struct mt_info {
        int frame_number = 0;
        PVideoFrame src_frame;
        PVideoFrame dst_frame;
        unsigned char* dst_cb_ptr = nullptr;
        unsigned char* dst_cr_ptr = nullptr;
        IScriptEnvironment* env = nullptr;
        bool exit_flag = false;
        kalvo::platform::thread* thread = nullptr;
        kalvo::platform::event* work_event = nullptr;  // set to hand over a frame
        kalvo::platform::event* done_event = nullptr;  // set when the worker is idle again
        // The worker's results for Cb and Cr, read after done_event.
        int cb_result = RESULT_SUCCESS;
        int cr_result = RESULT_SUCCESS;
    };

    // Takes over `core`. Width, height and pixel type are the output's; the
    // rest of the description is the source clip's. `luma_only` is set for a
    // source without chroma planes.
    kalvo_avisynth(PClip source, kalvo_core_t* core, bool mt, bool luma_only, int width,
                   int height, int pixel_type);
    ~kalvo_avisynth() override;

    kalvo_avisynth(const kalvo_avisynth&) = delete;
    kalvo_avisynth& operator=(const kalvo_avisynth&) = delete;

    PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) override;

    // The worker thread's procedure; `filter` is the filter object.
    static unsigned chroma_worker(void* filter);

    kalvo_core_t* core;
    bool mt;
    mt_info* _mt_info = nullptr;
    bool luma_only;

private:
    // The chroma planes through the worker, the luma plane here.
    void deliver_through_worker(int n, const PVideoFrame& src, const PVideoFrame& dst,
                                IScriptEnvironment* env);
};

// The create routines of the two families: "velmorande_deband" and "kalvo"
// take the clip's samples as the host describes them; "velmorande_deband_i"
// and "kalvo_i" take the clip as 8-bit storage of samples of `input_depth`
// bits, two bytes per sample above 8.
AVSValue __cdecl avs_create(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue __cdecl avs_create_i(AVSValue args, void* user_data, IScriptEnvironment* env);

// Copies every defined parameter argument (indices 1 to 11, 13, 14, 16 to 20)
// into the record.
void avs_read_params(const AVSValue& args, _kalvo_params_t* params);

// The argument string of all four functions.
extern const char* const avs_argument_string;

KALVO_EXPORT const char* __stdcall AvisynthPluginInit3(IScriptEnvironment* env,
                                                        const AVS_Linkage* const vectors);

namespace kalvo::avisynth {

// True for every greyscale pixel type, whatever its sample size; IsY8 answers
// only for 8-bit samples. A greyscale clip has no chroma planes to ask about.
inline bool is_greyscale(const VideoInfo& vi) {
    return (vi.pixel_type & ~static_cast<int>(VideoInfo::CS_Sample_Bits_Mask)) ==
           static_cast<int>(VideoInfo::CS_Y8);
}

// Test hook: when `code` is non-zero, the next start of a worker thread fails
// with it instead of starting the thread. Not exported.
void set_worker_start_failure(int code);

// Worker threads that have started and not yet returned, over all filters.
int running_worker_count();

}  // namespace kalvo::avisynth
