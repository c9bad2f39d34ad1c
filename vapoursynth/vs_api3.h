// The API-3 binding of kalvo.Deband: the host's declarations of API 3 (its
// own VapourSynth.h when the build found it, the project's otherwise), the
// instance record and the entry VapourSynthPluginInit.
#pragma once

#include "include/kalvo.h"
#include "platform/platform.h"

#if defined(KALVO_HAVE_VAPOURSYNTH_H)
#  include <VapourSynth.h>
#else
#  include "vapoursynth/vs_host_api.h"
#endif

// The host's export mark when its header provides one, else the library's
// mark for plug-in entries; both give C linkage and default visibility.
#if defined(VS_EXTERNAL_API)
#  define KALVO_VS_ENTRY(ret) VS_EXTERNAL_API(ret)
#else
#  define KALVO_VS_ENTRY(ret) KALVO_EXPORT ret VS_CC
#endif

// One instance per kalvo.Deband call, written once at creation and only read
// afterwards, from any number of frame requests at once.
struct vs_filter_data {
    VSNodeRef* node;    // the input clip; owned, released at free
    VSVideoInfo vi;     // the input's description with the output format
    kalvo_core_t* core; // owned, destroyed at free
};

KALVO_VS_ENTRY(void)
VapourSynthPluginInit(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                      VSPlugin* plugin);
