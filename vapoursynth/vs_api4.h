// The API-4 binding of kalvo.Deband: the host's declarations of API 4 (its
// own VapourSynth4.h when the build found it, the project's otherwise), the
// instance record and the entry VapourSynthPluginInit2.
#pragma once

#include "include/kalvo.h"
#include "platform/platform.h"

#if defined(KALVO_HAVE_VAPOURSYNTH4_H)
#  include <VapourSynth4.h>
#else
#  include "vapoursynth/vs4_host_api.h"
#endif

#if defined(VS_EXTERNAL_API)
#  define KALVO_VS4_ENTRY(ret) VS_EXTERNAL_API(ret)
#else
#  define KALVO_VS4_ENTRY(ret) KALVO_EXPORT ret VS_CC
#endif

// One instance per kalvo.Deband call, written once at creation and only read
// afterwards, from any number of frame requests at once.
struct vs4_filter_data {
    VSNode* node;       // the input clip; owned, released at free
    VSVideoInfo vi;     // the input's description with the output format
    kalvo_core_t* core; // owned, destroyed at free
};

KALVO_VS4_ENTRY(void) VapourSynthPluginInit2(VSPlugin* plugin, const VSPLUGINAPI* vspapi);
