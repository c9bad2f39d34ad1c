// The AviSynth filter apart from its host interface: creation (clip checks,
// arguments into a parameter record, the stream's description, the core, the
// output format) and frame delivery with the chroma worker.
//
// With `mt` set, a frame is split between two threads: the requesting thread
// takes the worker, fills the hand-off record and wakes the worker (or starts
// it, on the first frame), processes the luma plane and waits until the
// worker has processed Cb and Cr and let go of the request's planes. The two
// auto-reset events order the threads; every hand-off is matched by exactly
// one done_event signal and one wait for it, so no signal is ever carried over
// to the next frame. A host that runs several requests at once gets the worker
// for one of them at a time; a request that finds it taken processes all three
// planes on its own thread instead of waiting.
#include "avisynth/avs_filter.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <new>

namespace platform = kalvo::platform;

namespace kalvo::avisynth {

namespace {

// An argument that is not a parameter of the record.
struct host_argument {
    int position;
    const char* name;  // empty for the clip, which has no name
    char type;
};

constexpr host_argument host_arguments[] = {
    {arg_clip, "", 'c'},
    {arg_mt, "mt", 'b'},
    {arg_input_depth, "input_depth", 'i'},
    {arg_preset, "preset", 's'},
};

constexpr char type_letter(param_kind kind) {
    return kind == param_kind::boolean ? 'b' : kind == param_kind::real ? 'f' : 'i';
}

constexpr std::size_t text_length(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The name and type letter of the argument at `position`; false when no
// argument has it.
constexpr bool argument_at(int position, const char** name, char* type) {
    for (const param_info& p : param_table) {
        if (p.avs_position == position) {
            *name = p.name;
            *type = type_letter(p.kind);
            return true;
        }
    }
    for (const host_argument& a : host_arguments) {
        if (a.position == position) {
            *name = a.name;
            *type = a.type;
            return true;
        }
    }
    return false;
}

// Every position from 0 to argument_count - 1 holds exactly one argument.
constexpr bool positions_are_complete() {
    int taken[argument_count] = {};
    for (const param_info& p : param_table) {
        if (p.avs_position < 0 || p.avs_position >= argument_count) return false;
        ++taken[p.avs_position];
    }
    for (const host_argument& a : host_arguments) {
        if (a.position < 0 || a.position >= argument_count) return false;
        ++taken[a.position];
    }
    for (int t : taken) {
        if (t != 1) return false;
    }
    return true;
}
static_assert(positions_are_complete(), "every argument position holds exactly one argument");

// "[name]t" for each argument in position order; the clip is "c" alone.
constexpr std::size_t argument_text_length() {
    std::size_t n = 0;
    for (int i = 0; i < argument_count; ++i) {
        const char* name = "";
        char type = 0;
        argument_at(i, &name, &type);
        const std::size_t length = text_length(name);
        n += length ? length + 3 : 1;
    }
    return n;
}

constexpr std::array<char, argument_text_length() + 1> make_argument_text() {
    std::array<char, argument_text_length() + 1> text{};
    std::size_t n = 0;
    for (int i = 0; i < argument_count; ++i) {
        const char* name = "";
        char type = 0;
        argument_at(i, &name, &type);
        if (*name) {
            text[n++] = '[';
            while (*name) text[n++] = *name++;
            text[n++] = ']';
        }
        text[n++] = type;
    }
    text[n] = '\0';
    return text;
}

constexpr std::array<char, argument_text_length() + 1> argument_text = make_argument_text();

std::atomic<int> worker_start_failure{0};
std::atomic<int> running_workers{0};

// Counts a worker from its first step to its return.
struct running_worker {
    running_worker() { running_workers.fetch_add(1); }
    ~running_worker() { running_workers.fetch_sub(1); }
    running_worker(const running_worker&) = delete;
    running_worker& operator=(const running_worker&) = delete;
};

template <typename... values>
void say(message* error, const char* format, values... v) {
    std::snprintf(error->text, sizeof(error->text), format, v...);
}

// A message without values is copied as it stands.
void say(message* error, const char* text) { std::snprintf(error->text, sizeof(error->text), "%s", text); }

// Sample-size bits of the host's pixel types for the output depths the
// native high-bit-depth formats have; false for any other depth.
bool sample_bits_for_depth(int depth, int* bits) {
    switch (depth) {
        case 8: *bits = 0; return true;
        case 10: *bits = 0x50000; return true;
        case 12: *bits = 0x60000; return true;
        case 14: *bits = 0x70000; return true;
        case 16: *bits = 0x10000; return true;
        default: return false;
    }
}

// One plane on the calling thread: write pointer and pitch of the
// destination, read pointer and pitch of the source, then the core.
int process_plane_here(kalvo_core_t* core, int n, int host_plane, kalvo_plane code,
                       frame_planes& planes) {
    unsigned char* dst_ptr = planes.dst_write_ptr(host_plane);
    const int dst_pitch = planes.dst_pitch(host_plane);
    const unsigned char* src_ptr = planes.src_read_ptr(host_plane);
    const int src_pitch = planes.src_pitch(host_plane);
    return kalvo_process_plane(core, n, code, dst_ptr, dst_pitch, src_ptr, src_pitch);
}

// Creating an event is an allocation of the system's, so the allocation
// failure hook covers it too.
platform::event* make_event() {
    return platform::allocation_may_proceed() ? platform::event_create() : nullptr;
}

// A zero-filled record with its two events (done_event first); null when the
// record or either event cannot be made, with nothing left behind.
deband_filter::mt_info* create_mt_info() {
    if (!platform::allocation_may_proceed()) {
        return nullptr;
    }
    auto* info = new (std::nothrow) deband_filter::mt_info();
    if (!info) {
        return nullptr;
    }
    info->done_event = make_event();
    info->work_event = make_event();
    if (!info->done_event || !info->work_event) {
        platform::event_close(info->done_event);
        platform::event_close(info->work_event);
        delete info;
        return nullptr;
    }
    return info;
}

// Releases a record whose worker is not running (never started, or ended).
void release_mt_info(deband_filter::mt_info* info) {
    info->dst_cb_ptr = nullptr;
    info->dst_cr_ptr = nullptr;
    info->frames = nullptr;
    platform::full_memory_barrier();
    platform::event_close(info->done_event);
    platform::event_close(info->work_event);
    platform::thread_close(info->thread);
    delete info;
}

int start_worker(platform::thread** thread, void* filter) {
    const int forced = worker_start_failure.exchange(0);
    if (forced != 0) {
        *thread = nullptr;
        return forced;
    }
    return platform::thread_start(thread, deband_filter::chroma_worker, filter);
}

}  // namespace

const char* const argument_string = argument_text.data();

void set_worker_start_failure(int code) { worker_start_failure.store(code); }

int running_worker_count() { return running_workers.load(); }

int cache_hint_answer(int cachehints) {
    return cachehints == cache_get_mt_mode ? mt_nice_filter : 0;
}

void read_params(const arguments& args, _kalvo_params_t* params) {
    for (const param_info& p : param_table) {
        const int index = p.avs_position;
        if (!args.defined(index)) continue;
        switch (p.kind) {
            case param_kind::integer:
            case param_kind::depth:
                store_integer(*params, p, args.as_int(index));
                break;
            case param_kind::threshold: {
                // A threshold outside 0..65535 is stored as 65535, which
                // creation refuses with its own message, instead of being cut
                // to a different valid value.
                const int value = args.as_int(index);
                store_integer(*params, p, value >= 0 && value <= 65535 ? value : 65535);
                break;
            }
            case param_kind::boolean:
                store_integer(*params, p, args.as_bool(index) ? 1 : 0);
                break;
            case param_kind::real:
                store_real(*params, p, args.as_float(index));
                break;
        }
    }
}

bool set_up_filter(const arguments& args, const clip_description& clip, bool carried_in_bytes,
                   filter_setup* setup, message* error) {
    if (!clip.is_yuv() || !clip.is_planar()) {
        say(error, "%s: Only planar YUV clips are supported.", "kalvo");
        return false;
    }
    if (clip.is_field_based()) {
        say(error, "%s: Field-based clip is not supported.", "kalvo");
        return false;
    }

    const bool mt = args.defined(arg_mt) ? args.as_bool(arg_mt) : platform::processor_count() > 1;

    _kalvo_params_t params;
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    if (args.defined(arg_preset)) {
        const int r = kalvo_params_fill_preset(&params, args.as_string(arg_preset), INTERFACE_VERSION);
        if (r != RESULT_SUCCESS) {
            say(error, "kalvo: Invalid preset (code: %d)", r);
            return false;
        }
    }
    read_params(args, &params);

    const int clip_width = clip.width();
    const int clip_height = clip.height();
    const int clip_pixel_type = clip.pixel_type();
    const bool greyscale = is_greyscale_type(clip_pixel_type);
    _kalvo_video_info_t video_info{};
    video_info.height = clip_height;
    video_info.chroma_width_subsampling = greyscale ? 0 : clip.u_width_subsampling();
    video_info.chroma_height_subsampling = greyscale ? 0 : clip.u_height_subsampling();
    video_info.num_frames = clip.num_frames();
    if (carried_in_bytes) {
        const int input_depth = args.defined(arg_input_depth) ? args.as_int(arg_input_depth) : 8;
        if (params.output_depth == -1) params.output_depth = input_depth;
        video_info.width = input_depth <= 8 ? clip_width : clip_width >> 1;
        video_info.pixel_mode = input_depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        video_info.depth = input_depth;
    } else {
        const int bits = clip.bits_per_component();
        if (params.output_depth == -1) params.output_depth = bits;
        video_info.width = clip_width;
        video_info.pixel_mode = bits == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
        video_info.depth = bits;
    }

    char core_message[1024] = {};
    kalvo_core_t* core = nullptr;
    const int r = kalvo_create(&video_info, &params, &core, core_message, 1023, INTERFACE_VERSION);
    if (r != RESULT_SUCCESS) {
        say(error, "kalvo: Initialization failed (code: %d). %s", r, core_message);
        return false;
    }

    int sample_bits = 0;
    if (!sample_bits_for_depth(params.output_depth, &sample_bits)) {
        kalvo_destroy(core);
        say(error, "kalvo: Unsupported output depth (%d).", params.output_depth);
        return false;
    }
    int width = clip_width;
    int pixel_type = clip_pixel_type;
    if (carried_in_bytes) {
        width = params.output_depth > 8 ? video_info.width * 2 : video_info.width;
    } else {
        if (pixel_type == pixel_type_i420) pixel_type = pixel_type_yv12;
        pixel_type = (pixel_type & ~sample_bits_mask) | sample_bits;
    }

    setup->core = core;
    setup->mt = mt;
    setup->luma_only = greyscale;
    setup->width = width;
    setup->height = clip_height;
    setup->pixel_type = pixel_type;
    return true;
}

deband_filter::deband_filter(const filter_setup& setup)
    : core(setup.core), mt(setup.mt), luma_only(setup.luma_only) {}

deband_filter::~deband_filter() {
    if (_mt_info) {
        // The worker is idle between frames: the flag set before the wake-up
        // ends it.
        _mt_info->exit_flag = true;
        platform::event_signal(_mt_info->work_event);
        platform::thread_join(_mt_info->thread);
        release_mt_info(_mt_info);
    }
    _mt_info = nullptr;
    kalvo_destroy(core);
    core = nullptr;
}

namespace {

// Holds the filter's worker for one request, if no other request has it.
class worker_claim {
public:
    explicit worker_claim(std::atomic<bool>& taken)
        : taken_(taken), held_(!taken.exchange(true, std::memory_order_acquire)) {}
    ~worker_claim() {
        if (held_) taken_.store(false, std::memory_order_release);
    }
    worker_claim(const worker_claim&) = delete;
    worker_claim& operator=(const worker_claim&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<bool>& taken_;
    const bool held_;
};

}  // namespace

bool deband_filter::deliver(int n, frame_planes& planes, bool chroma, message* error) {
    if (chroma && !luma_only) {
        if (mt) {
            const worker_claim claim(worker_taken);
            if (claim.held()) {
                return deliver_through_worker(n, planes, error);
            }
        }
        return deliver_here(n, planes, error);
    }
    const int r = process_plane_here(core, n, host_plane_y, PLANE_Y, planes);
    if (r != RESULT_SUCCESS) {
        say(error, "kalvo: Unknown error, code = %d", r);
        return false;
    }
    return true;
}

bool deband_filter::deliver_here(int n, frame_planes& planes, message* error) {
    static const int host_planes[] = {host_plane_y, host_plane_u, host_plane_v};
    static const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    for (int i = 0; i < 3; ++i) {
        const int r = process_plane_here(core, n, host_planes[i], codes[i], planes);
        if (r != RESULT_SUCCESS) {
            say(error, "kalvo: Unknown error, code = %d", r);
            return false;
        }
    }
    return true;
}

bool deband_filter::deliver_through_worker(int n, frame_planes& planes, message* error) {
    const bool created = !_mt_info;
    if (created) {
        _mt_info = create_mt_info();
        if (!_mt_info) {
            say(error, "kalvo_avisynth: Failed to allocate mt_info.");
            return false;
        }
    }
    mt_info* info = _mt_info;

    // Every write pointer is taken before the worker runs: a host may refuse
    // write pointers once a frame is shared.
    unsigned char* dst_y = planes.dst_write_ptr(host_plane_y);
    info->frame_number = n;
    info->dst_cb_ptr = planes.dst_write_ptr(host_plane_u);
    info->dst_cr_ptr = planes.dst_write_ptr(host_plane_v);
    info->cb_result = RESULT_SUCCESS;
    info->cr_result = RESULT_SUCCESS;
    platform::full_memory_barrier();
    info->frames = &planes;
    platform::full_memory_barrier();

    if (created) {
        const int code = start_worker(&info->thread, this);
        if (code != 0) {
            release_mt_info(info);
            _mt_info = nullptr;
            say(error, "kalvo_avisynth: Failed to create worker thread, code = %d.", code);
            return false;
        }
    } else {
        platform::event_signal(info->work_event);
    }

    const int dst_pitch = planes.dst_pitch(host_plane_y);
    const unsigned char* src_y = planes.src_read_ptr(host_plane_y);
    const int src_pitch = planes.src_pitch(host_plane_y);
    const int luma = kalvo_process_plane(core, n, PLANE_Y, dst_y, dst_pitch, src_y, src_pitch);

    // Whatever the luma plane gave: the worker must be idle, holding nothing
    // of this request, before the request ends in either way.
    platform::event_wait(info->done_event);

    const int results[] = {luma, info->cb_result, info->cr_result};
    for (int r : results) {
        if (r != RESULT_SUCCESS) {
            say(error, "kalvo: Unknown error, code = %d", r);
            return false;
        }
    }
    return true;
}

unsigned deband_filter::chroma_worker(void* filter_ptr) {
    const running_worker counted;
    auto* filter = static_cast<deband_filter*>(filter_ptr);
    mt_info* info = filter->_mt_info;
    if (info->exit_flag) {
        return 0;
    }
    for (;;) {
        platform::full_memory_barrier();
        frame_planes& planes = *info->frames;
        // Cr is processed even after Cb failed; the first failure is
        // reported by the requesting thread.
        info->cb_result = kalvo_process_plane(
            filter->core, info->frame_number, PLANE_CB, info->dst_cb_ptr,
            planes.dst_pitch(host_plane_u), planes.src_read_ptr(host_plane_u),
            planes.src_pitch(host_plane_u));
        info->cr_result = kalvo_process_plane(
            filter->core, info->frame_number, PLANE_CR, info->dst_cr_ptr,
            planes.dst_pitch(host_plane_v), planes.src_read_ptr(host_plane_v),
            planes.src_pitch(host_plane_v));
        platform::full_memory_barrier();
        info->dst_cb_ptr = nullptr;
        info->dst_cr_ptr = nullptr;
        info->frames = nullptr;
        platform::full_memory_barrier();
        platform::event_signal(info->done_event);

        platform::event_wait(info->work_event);
        if (info->exit_flag) {
            return 0;
        }
    }
}

}  // namespace kalvo::avisynth
