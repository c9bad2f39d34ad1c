// Frame delivery of the AviSynth filter and its chroma worker.
//
// With `mt` set, every frame is split between two threads: the requesting
// thread fills the hand-off record, gives the worker its own references to
// both frames and wakes it (or starts it, on the first frame), processes the
// luma plane and waits until the worker has processed Cb and Cr and released
// its references. The two auto-reset events order the threads; every
// hand-off is matched by exactly one done_event signal and one wait for it,
// so no signal is ever carried over to the next frame.
#include "avisynth/kalvo_avisynth.h"

#include <atomic>
#include <new>

namespace platform = kalvo::platform;

namespace kalvo::avisynth {

namespace {
std::atomic<int> worker_start_failure{0};
std::atomic<int> running_workers{0};
}  // namespace

void set_worker_start_failure(int code) { worker_start_failure.store(code); }

int running_worker_count() { return running_workers.load(); }

// Counts a worker from its first step to its return.
struct running_worker {
    running_worker() { running_workers.fetch_add(1); }
    ~running_worker() { running_workers.fetch_sub(1); }
    running_worker(const running_worker&) = delete;
    running_worker& operator=(const running_worker&) = delete;
};

}  // namespace kalvo::avisynth

namespace {

// One plane on the calling thread: write pointer and pitch of the
// destination, read pointer and pitch of the source, then the core.
int process_plane_here(kalvo_core_t* core, int n, int host_plane, kalvo_plane code,
                       const PVideoFrame& src, const PVideoFrame& dst) {
    unsigned char* dst_ptr = dst->GetWritePtr(host_plane);
    const int dst_pitch = dst->GetPitch(host_plane);
    const unsigned char* src_ptr = src->GetReadPtr(host_plane);
    const int src_pitch = src->GetPitch(host_plane);
    return kalvo_process_plane(core, n, code, dst_ptr, dst_pitch, src_ptr, src_pitch);
}

// Creating an event is an allocation of the system's, so the allocation
// failure hook covers it too.
platform::event* make_event() {
    return platform::allocation_may_proceed() ? platform::event_create() : nullptr;
}

// A zero-filled record with its two events (done_event first); null when the
// record or either event cannot be made, with nothing left behind.
kalvo_avisynth::mt_info* create_mt_info() {
    if (!platform::allocation_may_proceed()) {
        return nullptr;
    }
    auto* info = new (std::nothrow) kalvo_avisynth::mt_info();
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
void release_mt_info(kalvo_avisynth::mt_info* info) {
    info->dst_cb_ptr = nullptr;
    info->dst_cr_ptr = nullptr;
    info->src_frame = nullptr;
    info->dst_frame = nullptr;
    platform::full_memory_barrier();
    platform::event_close(info->done_event);
    platform::event_close(info->work_event);
    platform::thread_close(info->thread);
    delete info;
}

int start_worker(platform::thread** thread, void* filter) {
    const int forced = kalvo::avisynth::worker_start_failure.exchange(0);
    if (forced != 0) {
        *thread = nullptr;
        return forced;
    }
    return platform::thread_start(thread, kalvo_avisynth::chroma_worker, filter);
}

}  // namespace

kalvo_avisynth::kalvo_avisynth(PClip source, kalvo_core_t* core_in, bool mt_in, bool luma_only_in,
                               int width, int height, int pixel_type)
    : GenericVideoFilter(source), core(core_in), mt(mt_in), luma_only(luma_only_in) {
    vi.width = width;
    vi.height = height;
    vi.pixel_type = pixel_type;
}

kalvo_avisynth::~kalvo_avisynth() {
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

PVideoFrame __stdcall kalvo_avisynth::GetFrame(int n, IScriptEnvironment* env) {
    PVideoFrame src = child->GetFrame(n, env);
    PVideoFrame dst = env->NewVideoFrame(vi, 32);
    if (vi.IsPlanar() && !kalvo::avisynth::is_greyscale(vi) && !luma_only) {
        if (mt) {
            deliver_through_worker(n, src, dst, env);
        } else {
            static const int host_planes[] = {PLANAR_Y, PLANAR_U, PLANAR_V};
            static const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
            for (int i = 0; i < 3; ++i) {
                const int r = process_plane_here(core, n, host_planes[i], codes[i], src, dst);
                if (r != RESULT_SUCCESS) {
                    env->ThrowError("kalvo: Unknown error, code = %d", r);
                    return PVideoFrame();
                }
            }
        }
    } else {
        const int r = process_plane_here(core, n, PLANAR_Y, PLANE_Y, src, dst);
        if (r != RESULT_SUCCESS) {
            env->ThrowError("kalvo: Unknown error, code = %d", r);
            return PVideoFrame();
        }
    }
    return dst;
}

void kalvo_avisynth::deliver_through_worker(int n, const PVideoFrame& src, const PVideoFrame& dst,
                                            IScriptEnvironment* env) {
    const bool created = !_mt_info;
    if (created) {
        _mt_info = create_mt_info();
        if (!_mt_info) {
            env->ThrowError("kalvo_avisynth: Failed to allocate mt_info.");
            return;
        }
    }
    mt_info* info = _mt_info;

    // Every write pointer is taken while this thread holds the only
    // reference to the destination: a shared frame is not writable.
    unsigned char* dst_y = dst->GetWritePtr(PLANAR_Y);
    info->frame_number = n;
    info->dst_cb_ptr = dst->GetWritePtr(PLANAR_U);
    info->dst_cr_ptr = dst->GetWritePtr(PLANAR_V);
    info->env = env;
    info->cb_result = RESULT_SUCCESS;
    info->cr_result = RESULT_SUCCESS;
    platform::full_memory_barrier();
    info->dst_frame = dst;
    info->src_frame = src;
    platform::full_memory_barrier();

    if (created) {
        const int code = start_worker(&info->thread, this);
        if (code != 0) {
            release_mt_info(info);
            _mt_info = nullptr;
            env->ThrowError("kalvo_avisynth: Failed to create worker thread, code = %d.", code);
            return;
        }
    } else {
        platform::event_signal(info->work_event);
    }

    const int dst_pitch = dst->GetPitch(PLANAR_Y);
    const unsigned char* src_y = src->GetReadPtr(PLANAR_Y);
    const int src_pitch = src->GetPitch(PLANAR_Y);
    const int luma = kalvo_process_plane(core, n, PLANE_Y, dst_y, dst_pitch, src_y, src_pitch);

    // Whatever the luma plane gave: the worker must be idle, holding no
    // frame, before this request ends in either way.
    platform::event_wait(info->done_event);

    const int results[] = {luma, info->cb_result, info->cr_result};
    for (int r : results) {
        if (r != RESULT_SUCCESS) {
            env->ThrowError("kalvo: Unknown error, code = %d", r);
            return;
        }
    }
}

unsigned kalvo_avisynth::chroma_worker(void* filter_ptr) {
    const kalvo::avisynth::running_worker counted;
    auto* filter = static_cast<kalvo_avisynth*>(filter_ptr);
    mt_info* info = filter->_mt_info;
    if (info->exit_flag) {
        return 0;
    }
    for (;;) {
        platform::full_memory_barrier();
        // Cr is processed even after Cb failed; the first failure is
        // reported by the requesting thread.
        info->cb_result = kalvo_process_plane(
            filter->core, info->frame_number, PLANE_CB, info->dst_cb_ptr,
            info->dst_frame->GetPitch(PLANAR_U), info->src_frame->GetReadPtr(PLANAR_U),
            info->src_frame->GetPitch(PLANAR_U));
        info->cr_result = kalvo_process_plane(
            filter->core, info->frame_number, PLANE_CR, info->dst_cr_ptr,
            info->dst_frame->GetPitch(PLANAR_V), info->src_frame->GetReadPtr(PLANAR_V),
            info->src_frame->GetPitch(PLANAR_V));
        platform::full_memory_barrier();
        info->dst_cb_ptr = nullptr;
        info->dst_cr_ptr = nullptr;
        info->src_frame = nullptr;
        info->dst_frame = nullptr;
        platform::full_memory_barrier();
        platform::event_signal(info->done_event);

        platform::event_wait(info->work_event);
        if (info->exit_flag) {
            return 0;
        }
    }
}
