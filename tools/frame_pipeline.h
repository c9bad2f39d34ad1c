// The frame pipeline of the command-line program: the calling thread reads
// frames into a ring of slots, worker threads process the slots, and a writer
// thread writes them back in stream order, so that reading, processing and
// writing overlap and a stream is bound by the slowest of them, not by their
// sum. At most `slots` frames are in flight, and since every frame is
// processed on its own, the output does not depend on the number of threads.
//
// The frames in flight may start fewer and grow while they hold the stream
// back (tools/slot_growth.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tools/slot_growth.h"

namespace kalvo_cli {

enum class read_result {
    frame,   // a frame was read into the slot
    end,     // the stream ended cleanly
    failed,  // the stream could not be read; no frame was read
};

struct pipeline_stages {
    // Calling thread: reads frame `index` into `slot`.
    std::function<read_result(int slot, int64_t index)> read;
    // A worker thread (or the calling thread when no worker could start):
    // processes the frame in `slot`; false on failure.
    std::function<bool(int slot, int64_t index)> process;
    // The writer thread (or the calling thread when it could not start),
    // frames in stream order: writes the frame in `slot`; false on failure.
    std::function<bool(int slot, int64_t index)> write;
    // The thread that writes, after each frame written; may be empty.
    std::function<void(int64_t frames_written)> written;
    // Calling thread: makes slot `slot` ready before its first frame when the
    // frames in flight grow beyond the first slots; false when it cannot (then
    // they stay as they are). May be empty when every slot is ready.
    std::function<bool(int slot)> add_slot;
};

struct pipeline_outcome {
    int64_t frames_written = 0;
    bool read_failed = false;
    bool process_failed = false;
    int64_t failed_frame = -1;  // the frame whose processing failed
    bool write_failed = false;
    int workers = 0;            // worker threads that ran
    bool writer_thread = false; // whether the frames were written on a thread of their own
    int slots_used = 0;         // slots that held a frame at one time or another
};

class frame_pipeline {
public:
    // `threads` workers (at least 1), at most `slots` frames in flight (at
    // least 1), of which the first `first_slots` are ready from the start
    // (all of them when it is 0 or more than `slots`); the others are added
    // through the add_slot stage as they are needed.
    frame_pipeline(int threads, int slots, int first_slots = 0);
    ~frame_pipeline();

    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;

    // Runs the stream through the stages until it ends or a stage fails.
    // Every frame before a failure is written; frames still being processed
    // when a stage fails are finished but not written. An exception from a
    // stage stops the run and goes on to the caller once every thread has
    // been joined.
    pipeline_outcome run(const pipeline_stages& stages);

private:
    enum class slot_state { idle, busy, done, failed };
    using lock = std::unique_lock<std::mutex>;

    void start_threads();
    void stop_threads();
    bool stopped();
    void record_error(std::exception_ptr error);
    void stop_after_failure();
    bool guarded_process(int slot, int64_t index);
    void read_all(bool writer_runs);
    bool take_free_slot(lock& held, int& slot);
    void hand_over(int slot, int64_t index, bool processed_ok);
    void write_all();
    bool write_one();
    void work();

    const int threads_;
    const int slots_;
    const int first_slots_;
    const pipeline_stages* stages_ = nullptr;
    std::vector<std::thread> workers_;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable work_ready_;  // a frame waits for a worker
    std::condition_variable frame_done_;  // a frame was read or processed, or reading ended
    std::condition_variable slot_free_;   // a frame was written, or the run stops
    std::deque<std::pair<int, int64_t>> queue_;
    std::vector<slot_state> state_;
    std::vector<int> frame_slot_;   // the slot of frame i at i % slots
    std::vector<int> free_slots_;   // ready slots without a frame
    slot_growth growth_{0, 0};      // the slots ready for frames, and when to add one
    bool reader_waits_ = false;     // the reader waits for a free slot
    pipeline_outcome outcome_;
    bool inline_processing_ = false;
    bool quit_ = false;          // workers end
    bool stop_ = false;          // no more frames are read or written
    bool reading_done_ = false;  // the reader has read its last frame
    int64_t frames_read_ = 0;
    int64_t frames_written_ = 0;
    std::exception_ptr error_;
};

}  // namespace kalvo_cli
