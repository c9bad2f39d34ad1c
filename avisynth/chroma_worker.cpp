// The chroma worker. A frame is split between two threads: the requesting
// thread fills the hand-off record and wakes the worker (or starts it, on the
// first frame), processes the luma plane and waits until the worker has
// processed Cb and Cr and let go of the request's planes. The two auto-reset
// events order the threads; every hand-off is matched by exactly one
// done_event signal and one wait for it, so no signal is ever carried over to
// the next frame.
#include "avisynth/chroma_worker.h"

#include <atomic>
#include <new>

namespace kalvo::avisynth {

// The hand-off record between the requesting thread and the worker; made on
// the first frame delivered through the worker, kept until the worker goes.
// Between two frames the worker is idle: `frames` and the plane pointers are
// null. Only the request that holds the claim touches it.
struct chroma_worker::record {
    int frame_number = 0;
    frame_planes* frames = nullptr;
    unsigned char* dst_cb_ptr = nullptr;
    unsigned char* dst_cr_ptr = nullptr;
    bool exit_flag = false;
    platform::thread* thread = nullptr;
    platform::event* work_event = nullptr;  // set to hand over a frame
    platform::event* done_event = nullptr;  // set when the worker is idle again
    // The worker's results for Cb and Cr, read after done_event.
    int cb_result = RESULT_SUCCESS;
    int cr_result = RESULT_SUCCESS;
};

namespace {

std::atomic<int> worker_start_failure{0};
std::atomic<int> running_workers{0};

// Counts a worker from its first step to its return.
struct running_worker {
    running_worker() { running_workers.fetch_add(1); }
    ~running_worker() { running_workers.fetch_sub(1); }
    running_worker(const running_worker&) = delete;
    running_worker& operator=(const running_worker&) = delete;
};

// Creating an event is an allocation of the system's, so the allocation
// failure hook covers it too.
platform::event* make_event() {
    return platform::allocation_may_proceed() ? platform::event_create() : nullptr;
}

int start_thread(platform::thread** thread, unsigned (*procedure)(void*), void* argument) {
    const int forced = worker_start_failure.exchange(0);
    if (forced != 0) {
        *thread = nullptr;
        return forced;
    }
    return platform::thread_start(thread, procedure, argument);
}

}  // namespace

void set_worker_start_failure(int code) { worker_start_failure.store(code); }

int running_worker_count() { return running_workers.load(); }

chroma_worker::state chroma_worker::current_state() const {
    const bool claimed = taken_.load(std::memory_order_acquire);
    if (!record_) return {false, nullptr, 0, false, false, claimed};
    return {true, record_->thread, record_->frame_number,
            record_->frames != nullptr || record_->dst_cb_ptr != nullptr ||
                record_->dst_cr_ptr != nullptr,
            record_->exit_flag, claimed};
}

namespace {

// A zero-filled record with its two events (done_event first); null when the
// record or either event cannot be made, with nothing left behind.
template <typename record>
record* create_record() {
    if (!platform::allocation_may_proceed()) {
        return nullptr;
    }
    auto* info = new (std::nothrow) record();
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
template <typename record>
void release_record(record* info) {
    info->dst_cb_ptr = nullptr;
    info->dst_cr_ptr = nullptr;
    info->frames = nullptr;
    platform::full_memory_barrier();
    platform::event_close(info->done_event);
    platform::event_close(info->work_event);
    platform::thread_close(info->thread);
    delete info;
}

}  // namespace

chroma_worker::~chroma_worker() {
    if (record_) {
        // The worker is idle between frames: the flag set before the wake-up
        // ends it.
        record_->exit_flag = true;
        platform::event_signal(record_->work_event);
        platform::thread_join(record_->thread);
        release_record(record_);
    }
    record_ = nullptr;
}

chroma_worker::claim::~claim() {
    if (worker_) worker_->taken_.store(false, std::memory_order_release);
}

bool chroma_worker::claim::deliver(int n, frame_planes& planes, message* error) {
    if (!worker_) {
        say(error, "kalvo_avisynth: The chroma worker is held by another request.");
        return false;
    }
    return worker_->hand_over(n, planes, error);
}

bool chroma_worker::hand_over(int n, frame_planes& planes, message* error) {
    const bool created = !record_;
    if (created) {
        record_ = create_record<record>();
        if (!record_) {
            say(error, "kalvo_avisynth: Failed to allocate mt_info.");
            return false;
        }
    }
    record* info = record_;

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
        const int code = start_thread(&info->thread, run, this);
        if (code != 0) {
            release_record(info);
            record_ = nullptr;
            say(error, "kalvo_avisynth: Failed to create worker thread, code = %d.", code);
            return false;
        }
    } else {
        platform::event_signal(info->work_event);
    }

    const int dst_pitch = planes.dst_pitch(host_plane_y);
    const unsigned char* src_y = planes.src_read_ptr(host_plane_y);
    const int src_pitch = planes.src_pitch(host_plane_y);
    const int luma = kalvo_process_plane(core_, n, PLANE_Y, dst_y, dst_pitch, src_y, src_pitch);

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

unsigned chroma_worker::run(void* worker_ptr) {
    const running_worker counted;
    auto* worker = static_cast<chroma_worker*>(worker_ptr);
    record* info = worker->record_;
    if (info->exit_flag) {
        return 0;
    }
    for (;;) {
        platform::full_memory_barrier();
        frame_planes& planes = *info->frames;
        // Cr is processed even after Cb failed; the first failure is
        // reported by the requesting thread.
        info->cb_result = kalvo_process_plane(
            worker->core_, info->frame_number, PLANE_CB, info->dst_cb_ptr,
            planes.dst_pitch(host_plane_u), planes.src_read_ptr(host_plane_u),
            planes.src_pitch(host_plane_u));
        info->cr_result = kalvo_process_plane(
            worker->core_, info->frame_number, PLANE_CR, info->dst_cr_ptr,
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
