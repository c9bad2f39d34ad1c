// When the frame pipeline takes one more slot. The frames in flight start
// at a few slots and grow only while they hold the stream back: the writer
// waits for a frame still being processed, it waited for the frame before as
// well (a single late frame adds nothing for good), and a worker waits for a
// frame that one more slot would give it. One wait adds one slot at most, and
// a slot that cannot be made ready ends the growth. A stream bound by its
// input and output keeps few slots (and their memory); one bound by the
// processing grows to the most.
//
// The pipeline tells the rule what its threads do, under its own lock; the
// rule keeps no lock of its own.
#pragma once

#include <cstdint>

namespace kalvo_cli {

class slot_growth {
public:
    // `first` slots ready from the start, at most `most` (first <= most).
    slot_growth(int first, int most) : slots_(first), most_(most) {}

    int slots() const { return slots_; }

    // A worker starts or stops waiting for a frame.
    void worker_idle() { ++idle_workers_; }
    void worker_busy() { --idle_workers_; }

    // The writer starts or stops waiting for its next frame, which is read
    // but still being processed.
    void writer_waits(bool waiting) { writer_waits_ = waiting; }

    // The writer has its next frame; `waited` whether it waited for it.
    void writer_has_frame(bool waited) { last_write_waited_ = waited; }

    // A frame was written.
    void frame_written() { ++frames_written_; }

    // Whether one more slot would set a waiting worker to work.
    bool short_of_frames() const {
        return writer_waits_ && last_write_waited_ && idle_workers_ > 0 &&
               frames_written_ > grown_for_ && slots_ < most_;
    }

    // The slot asked for is ready, or could not be made ready.
    void grown() {
        ++slots_;
        grown_for_ = frames_written_;
    }
    void refused() { most_ = slots_; }

private:
    int slots_;
    int most_;
    int idle_workers_ = 0;
    bool writer_waits_ = false;
    bool last_write_waited_ = false;
    int64_t frames_written_ = 0;
    int64_t grown_for_ = -1;  // the frames written when a slot was last added
};

}  // namespace kalvo_cli
