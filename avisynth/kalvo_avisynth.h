// The C++ binding of the AviSynth plug-in: the entry AvisynthPluginInit3, the
// create routines of the four script functions, and the filter class that
// the host holds as a clip. The filter's work is avs_filter.h's.
#pragma once

#if defined(KALVO_HAVE_AVISYNTH_H)
#  include <avisynth.h>
#else
#  include "avisynth/avs_host_api.h"
#endif

#include "avisynth/avs_filter.h"
#include "platform/platform.h"
#include "include/kalvo.h"

// The filter object of one script call. It owns its core; with `mt` set, the
// chroma planes of a frame are processed by a worker thread of its own while
// the requesting thread processes the luma plane. The host may call GetFrame
// from several threads at once on the one object (its cache hints say so). With
// `copy_properties` set (hosts of interface 8 and later), every output frame
// gets the frame properties of its source frame.
class kalvo_avisynth : public GenericVideoFilter, public kalvo::avisynth::deband_filter {
public:
    kalvo_avisynth(PClip source, const kalvo::avisynth::filter_setup& setup, bool copy_properties);
    ~kalvo_avisynth() override;

    kalvo_avisynth(const kalvo_avisynth&) = delete;
    kalvo_avisynth& operator=(const kalvo_avisynth&) = delete;

    PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) override;
    int __stdcall SetCacheHints(int cachehints, int frame_range) override;

    bool copy_properties;
};

// The create routines of the two families: "velmorande_deband" and "kalvo"
// take the clip's samples as the host describes them; "velmorande_deband_i"
// and "kalvo_i" take the clip as 8-bit storage of samples of `input_depth`
// bits, two bytes per sample above 8.
AVSValue __cdecl avs_create(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue __cdecl avs_create_i(AVSValue args, void* user_data, IScriptEnvironment* env);

// Copies every defined parameter argument (indices 1 to 11, 13, 14, 16 to 20)
// into the record; false with the message for an integer its field cannot
// hold as it is.
bool avs_read_params(const AVSValue& args, _kalvo_params_t* params,
                     kalvo::avisynth::message* error);

// The argument string of all four functions.
extern const char* const avs_argument_string;

// The C++ entry leaves the library only in builds that offer it (the
// default on Linux, where the host is built by the same compiler); otherwise
// it is an internal function, which the unit tests call.
#if defined(KALVO_AVISYNTH_CPP_ENTRY)
#  define KALVO_AVS_CPP_ENTRY KALVO_EXPORT
#else
#  define KALVO_AVS_CPP_ENTRY extern "C"
#endif
KALVO_AVS_CPP_ENTRY const char* __stdcall AvisynthPluginInit3(IScriptEnvironment* env,
                                                               const AVS_Linkage* const vectors);

namespace kalvo::avisynth {

// True for every greyscale pixel type, whatever its sample size; IsY8 answers
// only for 8-bit samples. A greyscale clip has no chroma planes to ask about.
inline bool is_greyscale(const VideoInfo& vi) { return is_greyscale_type(vi.pixel_type); }

// True when the host has frame properties (interface 8 or later).
bool host_has_frame_properties(IScriptEnvironment* env);

// A script integer whole: 64 bits where the host has them.
int64_t script_integer(const AVSValue& value);

}  // namespace kalvo::avisynth
