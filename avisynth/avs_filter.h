// The AviSynth filter itself, apart from any host interface, put together
// from its rooms: the argument list (avs_argument_list.h), the reading of
// arguments (avs_arguments.h), the clip checks and output format
// (avs_clip.h) and the chroma worker (chroma_worker.h). The C++ binding
// (kalvo_avisynth.h) and the C binding (avisynth_c_plugin.cpp) only
// translate their host's calls into these.
#pragma once

#include "avisynth/avs_argument_list.h"
#include "avisynth/avs_arguments.h"
#include "avisynth/avs_clip.h"
#include "avisynth/avs_frame_planes.h"
#include "avisynth/avs_message.h"
#include "avisynth/chroma_worker.h"
#include "include/kalvo.h"

namespace kalvo::avisynth {

// What creation hands to the filter object: the core (owned by the caller
// from now on, unless `owns_core` is cleared: a core shared through the
// registry, core_registry.h, is the registry's to destroy), the worker flag, whether the clip has no chroma planes, and
// the output clip's width, height and pixel type.
struct filter_setup {
    kalvo_core_t* core = nullptr;
    bool owns_core = true;
    bool mt = false;
    bool luma_only = false;
    int width = 0;
    int height = 0;
    int pixel_type = 0;
};

// Creation common to the four names: clip checks, arguments, description,
// core, output format. `carried_in_bytes` selects the "_i" family. False
// with the message filled, and nothing left behind, on failure.
bool set_up_filter(const arguments& args, const clip_description& clip, bool carried_in_bytes,
                   filter_setup* setup, message* error);

// The host's cache-hint request for a filter's multithreading mode, and the
// mode of a filter whose one object may serve several requests at once.
enum : int { cache_get_mt_mode = 509, mt_nice_filter = 1 };

// The C++ binding's answer to a cache hint: the multithreading mode when
// asked for it, 0 to every other request. (The C binding answers one object
// per host thread; avisynth_c_plugin.cpp.)
int cache_hint_answer(int cachehints);

// Holds a core: destroys it when it goes if it owns it.
class core_owner {
public:
    core_owner(kalvo_core_t* core, bool owns) : core_(core), owns_(owns) {}
    ~core_owner() {
        if (owns_) kalvo_destroy(core_);
    }
    core_owner(const core_owner&) = delete;
    core_owner& operator=(const core_owner&) = delete;
    kalvo_core_t* get() const { return core_; }

private:
    kalvo_core_t* const core_;
    const bool owns_;
};

// Frame delivery of one filter object: it owns the core and, with `mt` set,
// the chroma worker. Several requests may run at once: the worker serves one
// of them at a time, and a request that finds it serving another processes
// its chroma planes itself, so that no frame waits for another frame's
// planes.
class deband_filter {
public:
    explicit deband_filter(const filter_setup& setup);
    ~deband_filter() = default;
    deband_filter(const deband_filter&) = delete;
    deband_filter& operator=(const deband_filter&) = delete;

    // Processes frame n: the luma plane alone when `chroma` is false,
    // otherwise all three (with `mt` set, through the worker when no other
    // request holds it). May be called from several threads at once. False
    // with the message filled when a plane fails or the worker cannot be
    // had; the worker is then idle again.
    bool deliver(int n, frame_planes& planes, bool chroma, message* error);

    kalvo_core_t* core() const { return core_.get(); }
    bool mt() const { return mt_; }
    bool luma_only() const { return luma_only_; }
    const chroma_worker& worker() const { return worker_; }

private:
    bool deliver_here(int n, frame_planes& planes, message* error);

    // The core's owner comes first, so the worker, which uses the core, is
    // ended before the core is destroyed.
    const core_owner core_;
    const bool mt_;
    const bool luma_only_;
    chroma_worker worker_;
};

}  // namespace kalvo::avisynth
