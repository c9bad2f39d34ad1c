// The chroma worker of one filter object: a thread of its own that
// processes the Cb and Cr planes of a frame while the requesting thread
// processes its luma plane. Its interface keeps its invariants:
//
// - one claim at a time: only a request holding the worker's claim can hand
//   it a frame, and a second request asking while the claim is held gets an
//   empty claim (it processes its planes itself instead of waiting);
// - every hand-off is matched by exactly one wait for the worker, inside
//   claim::deliver, so that a request never ends while the worker holds its
//   planes and no signal is carried over to the next frame;
// - the thread is joined by the destructor, and the worker is made from the
//   core it uses, as a member declared after the core's owner, so it goes
//   before the core does.
#pragma once

#include <atomic>

#include "avisynth/avs_frame_planes.h"
#include "avisynth/avs_message.h"
#include "include/kalvo.h"
#include "platform/platform.h"

namespace kalvo::avisynth {

class chroma_worker {
public:
    explicit chroma_worker(kalvo_core_t* core) : core_(core) {}
    ~chroma_worker();  // ends the thread, if started, and waits for it
    chroma_worker(const chroma_worker&) = delete;
    chroma_worker& operator=(const chroma_worker&) = delete;

    // The right to hand the worker one frame at a time, held from its making
    // to its end when no other request held it.
    class claim {
    public:
        ~claim();
        claim(const claim&) = delete;
        claim& operator=(const claim&) = delete;
        bool held() const { return worker_ != nullptr; }

        // Frame n through the worker: the luma plane here, Cb and Cr on the
        // worker (started on the first frame, made on demand). Returns when
        // the worker is idle again and holds nothing of `planes`. False with
        // the message when a plane fails or the worker cannot be had. Only
        // for a held claim.
        bool deliver(int n, frame_planes& planes, message* error);

    private:
        friend class chroma_worker;
        explicit claim(chroma_worker* worker) : worker_(worker) {}
        chroma_worker* const worker_;
    };

    // A claim, held when no other request holds one.
    claim try_claim() {
        return claim(taken_.exchange(true, std::memory_order_acquire) ? nullptr : this);
    }

    // What the worker holds, for tests; read while no request runs.
    struct state {
        bool made;              // the hand-off record and its events exist
        platform::thread* thread;
        int frame_number;       // of the last frame handed over
        bool holds_frame;       // the record still points at a request's planes
        bool exiting;
        bool claimed;           // a request holds the claim
    };
    state current_state() const;

private:
    struct record;
    static unsigned run(void* worker);
    bool hand_over(int n, frame_planes& planes, message* error);

    kalvo_core_t* const core_;
    record* record_ = nullptr;
    std::atomic<bool> taken_{false};
};

// Test hook: when `code` is non-zero, the next start of a worker thread fails
// with it instead of starting the thread. Not exported.
void set_worker_start_failure(int code);

// Worker threads that have started and not yet returned, over all filters.
int running_worker_count();

}  // namespace kalvo::avisynth
