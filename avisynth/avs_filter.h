// The AviSynth filter itself, apart from any host interface: the argument
// list of the four script functions, the clip checks, the parameter record
// and stream description, the output format, and frame delivery with the
// optional chroma worker. The C++ binding (kalvo_avisynth.h) and the C
// binding (avisynth_c_plugin.cpp) only translate their host's calls into
// these.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/param_table.h"
#include "include/kalvo.h"
#include "platform/platform.h"

namespace kalvo::avisynth {

// The argument string of all four functions: the clip, the parameters of
// core/param_table.h at their positions and the host's own arguments below.
extern const char* const argument_string;

// Positions of the arguments that are not parameters of the record; each
// parameter's position is its row's.
enum argument_index {
    arg_clip = 0,
    arg_mt = 12,
    arg_input_depth = 15,
    arg_preset = 21,
    argument_count = 22,
};

// The script's arguments, by position, as the host has checked them.
class arguments {
public:
    virtual bool defined(int index) const = 0;
    virtual int as_int(int index) const = 0;
    virtual bool as_bool(int index) const = 0;
    virtual double as_float(int index) const = 0;
    virtual const char* as_string(int index) const = 0;

protected:
    ~arguments() = default;
};

// The source clip's description, as the host classifies it. The chroma
// subsampling is asked only of clips with chroma planes.
class clip_description {
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int pixel_type() const = 0;
    virtual int num_frames() const = 0;
    virtual bool is_yuv() const = 0;
    virtual bool is_planar() const = 0;
    virtual bool is_field_based() const = 0;
    virtual int u_width_subsampling() const = 0;
    virtual int u_height_subsampling() const = 0;
    virtual int bits_per_component() const = 0;

protected:
    ~clip_description() = default;
};

// Pixel-type values of the host that the filter computes with.
enum : int {
    sample_bits_mask = 0x70000,
    pixel_type_yv12 = static_cast<int>(0xA0000008u),
    pixel_type_i420 = static_cast<int>(0xA0000010u),
    pixel_type_y8 = static_cast<int>(0xE0000000u),
};

// True for every greyscale pixel type, whatever its sample size.
inline bool is_greyscale_type(int pixel_type) {
    return (pixel_type & ~sample_bits_mask) == pixel_type_y8;
}

// The message of a failed call: "kalvo: ..." and the core's text.
struct message {
    char text[1280] = {};
};

// What creation hands to the filter object: the core (owned by the caller
// from now on), the worker flag, whether the clip has no chroma planes, and
// the output clip's width, height and pixel type.
struct filter_setup {
    kalvo_core_t* core = nullptr;
    bool mt = false;
    bool luma_only = false;
    int width = 0;
    int height = 0;
    int pixel_type = 0;
};

// Creation common to the four names: clip checks, record, description,
// core, output format. `carried_in_bytes` selects the "_i" family. False
// with the message filled, and nothing left behind, on failure.
bool set_up_filter(const arguments& args, const clip_description& clip, bool carried_in_bytes,
                   filter_setup* setup, message* error);

// Copies every defined parameter argument into the record, in the table's
// order.
void read_params(const arguments& args, _kalvo_params_t* params);

// The planes of one frame request, as the host hands them out. Every
// operation may be called from the worker thread while the request waits.
class frame_planes {
public:
    virtual unsigned char* dst_write_ptr(int host_plane) = 0;
    virtual int dst_pitch(int host_plane) = 0;
    virtual const unsigned char* src_read_ptr(int host_plane) = 0;
    virtual int src_pitch(int host_plane) = 0;

protected:
    ~frame_planes() = default;
};

// Plane codes of the host's frame accessors.
enum : int { host_plane_y = 1, host_plane_u = 2, host_plane_v = 4 };

// The host's cache-hint request for a filter's multithreading mode, and the
// mode of a filter whose one object may serve several requests at once.
enum : int { cache_get_mt_mode = 509, mt_nice_filter = 1 };

// The C++ binding's answer to a cache hint: the multithreading mode when
// asked for it, 0 to every other request. (The C binding answers one object
// per host thread; avisynth_c_plugin.cpp.)
int cache_hint_answer(int cachehints);

// Frame delivery of one filter object: it owns the core, and with `mt` set a
// worker thread that processes the chroma planes of a frame while the
// requesting thread processes the luma plane. Several requests may run at
// once: the worker serves one of them at a time, and a request that finds it
// serving another processes its chroma planes itself, so that no frame waits
// for another frame's planes.
class deband_filter {
public:
    // The hand-off record between the requesting thread and the worker; made
    // on the first frame delivered through the worker, kept until the filter
    // is destroyed. Between two frames the worker is idle: `frames` and the
    // plane pointers are null. Only the request that holds the worker
    // (`worker_taken`) touches it.
    struct mt_info {
        int frame_number = 0;
        frame_planes* frames = nullptr;
        unsigned char* dst_cb_ptr = nullptr;
        unsigned char* dst_cr_ptr = nullptr;
        bool exit_flag = false;
        kalvo::platform::thread* thread = nullptr;
        kalvo::platform::event* work_event = nullptr;  // set to hand over a frame
        kalvo::platform::event* done_event = nullptr;  // set when the worker is idle again
        // The worker's results for Cb and Cr, read after done_event.
        int cb_result = RESULT_SUCCESS;
        int cr_result = RESULT_SUCCESS;
    };

    explicit deband_filter(const filter_setup& setup);
    ~deband_filter();
    deband_filter(const deband_filter&) = delete;
    deband_filter& operator=(const deband_filter&) = delete;

    // Processes frame n: the luma plane alone when `chroma` is false,
    // otherwise all three (with `mt` set, through the worker when no other
    // request holds it). May be called from several threads at once. False
    // with the message filled when a plane fails or the worker cannot be
    // had; the worker is then idle again.
    bool deliver(int n, frame_planes& planes, bool chroma, message* error);

    // The worker thread's procedure; `filter` is the deband_filter.
    static unsigned chroma_worker(void* filter);

    kalvo_core_t* core;
    bool mt;
    mt_info* _mt_info = nullptr;
    bool luma_only;
    // Set while a request holds the worker and its record.
    std::atomic<bool> worker_taken{false};

private:
    bool deliver_here(int n, frame_planes& planes, message* error);
    bool deliver_through_worker(int n, frame_planes& planes, message* error);
};

// Test hook: when `code` is non-zero, the next start of a worker thread fails
// with it instead of starting the thread. Not exported.
void set_worker_start_failure(int code);

// Worker threads that have started and not yet returned, over all filters.
int running_worker_count();

}  // namespace kalvo::avisynth
