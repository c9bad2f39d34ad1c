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

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tools/slot_growth.h"
#include "tools/threads.h"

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
    frame_pipeline(int threads, int slots, int first_slots = 0)
        : threads_(threads < 1 ? 1 : threads), slots_(slots < 1 ? 1 : slots),
          first_slots_(first_slots < 1 || first_slots > slots_ ? slots_ : first_slots),
          state_(static_cast<std::size_t>(slots_), slot_state::idle),
          frame_slot_(static_cast<std::size_t>(slots_), 0) {}

    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;

    // Runs the stream through the stages until it ends or a stage fails.
    // Every frame before a failure is written; frames still being processed
    // when a stage fails are finished but not written. An exception from a
    // stage stops the run and goes on to the caller once every thread has
    // been joined.
    pipeline_outcome run(const pipeline_stages& stages) {
        stages_ = &stages;
        outcome_ = pipeline_outcome();
        quit_ = false;
        stop_ = false;
        reading_done_ = false;
        frames_read_ = 0;
        frames_written_ = 0;
        error_ = nullptr;
        reader_waits_ = false;
        // Without an add_slot stage every slot is ready.
        growth_ = slot_growth(stages.add_slot ? first_slots_ : slots_, slots_);
        free_slots_.clear();
        for (int slot = growth_.slots() - 1; slot >= 0; --slot) {
            free_slots_.push_back(slot);
        }

        std::vector<std::unique_ptr<thread>> workers;
        std::unique_ptr<thread> writer;
        // However run() ends, a stage's exception included, the threads are
        // told to quit and joined before it returns or the exception goes on.
        thread_stopper stopper(*this, workers, writer);
        for (int i = 0; i < threads_; ++i) {
            auto worker = std::make_unique<thread>();
            if (!worker->start([this] { work(); })) {
                break;
            }
            workers.push_back(std::move(worker));
        }
        outcome_.workers = static_cast<int>(workers.size());
        inline_processing_ = workers.empty();
        writer = std::make_unique<thread>();
        if (!writer->start([this] { write_all(); })) {
            writer.reset();
        }
        outcome_.writer_thread = writer != nullptr;

        try {
            read_all(writer != nullptr);
        } catch (...) {
            record_error(std::current_exception());
        }
        if (writer) {
            writer->join();
        } else if (!stopped()) {
            // Without a writer thread the frames still in flight are written
            // here.
            write_all();
        }
        stop_threads(workers, writer);
        if (error_) {
            std::rethrow_exception(error_);
        }
        outcome_.frames_written = frames_written_;
        outcome_.slots_used = static_cast<int>(std::min<int64_t>(growth_.slots(), frames_read_));
        return outcome_;
    }

private:
    enum class slot_state { idle, busy, done, failed };

    // Stops and joins the threads when it goes out of scope.
    class thread_stopper {
    public:
        thread_stopper(frame_pipeline& pipeline, std::vector<std::unique_ptr<thread>>& workers,
                       std::unique_ptr<thread>& writer)
            : pipeline_(pipeline), workers_(workers), writer_(writer) {}
        thread_stopper(const thread_stopper&) = delete;
        thread_stopper& operator=(const thread_stopper&) = delete;
        ~thread_stopper() { pipeline_.stop_threads(workers_, writer_); }

    private:
        frame_pipeline& pipeline_;
        std::vector<std::unique_ptr<thread>>& workers_;
        std::unique_ptr<thread>& writer_;
    };

    void stop_threads(std::vector<std::unique_ptr<thread>>& workers, std::unique_ptr<thread>& writer) {
        {
            lock_guard held(mutex_);
            quit_ = true;
            stop_ = true;
            queue_.clear();
            work_ready_.notify_all();
            frame_done_.notify_all();
            slot_free_.notify_all();
        }
        if (writer) {
            writer->join();
            writer.reset();
        }
        for (auto& worker : workers) {
            worker->join();
        }
        workers.clear();
        // A later run starts from idle slots.
        for (slot_state& state : state_) {
            state = slot_state::idle;
        }
    }

    bool stopped() {
        lock_guard held(mutex_);
        return stop_;
    }

    // Keeps the first exception of any stage and stops the run.
    void record_error(std::exception_ptr error) {
        lock_guard held(mutex_);
        if (!error_) {
            error_ = error;
        }
        stop_ = true;
        queue_.clear();
        frame_done_.notify_all();
        slot_free_.notify_all();
    }

    bool guarded_process(int slot, int64_t index) {
        try {
            return stages_->process(slot, index);
        } catch (...) {
            return false;
        }
    }

    // The calling thread: reads frames while a slot is free. Without a writer
    // thread it writes the oldest frame itself whenever every slot is taken.
    void read_all(bool writer_runs) {
        for (int64_t next_read = 0;; ++next_read) {
            if (!writer_runs && next_read - frames_written_ >= growth_.slots() && !write_one()) {
                break;
            }
            int slot = -1;
            {
                lock_guard held(mutex_);
                while (!stop_ && free_slots_.empty()) {
                    if (short_of_frames()) {
                        // The workers are short of frames: one more slot.
                        const int added = growth_.slots();
                        mutex_.unlock();
                        bool ok = false;
                        try {
                            ok = stages_->add_slot(added);
                        } catch (...) {
                            mutex_.lock();
                            throw;
                        }
                        mutex_.lock();
                        if (ok) {
                            free_slots_.push_back(added);
                            growth_.grown();
                        } else {
                            growth_.refused();  // no more memory: they stay as they are
                        }
                        continue;
                    }
                    reader_waits_ = true;
                    slot_free_.wait(mutex_);
                    reader_waits_ = false;
                }
                if (stop_) {
                    break;
                }
                slot = free_slots_.back();
                free_slots_.pop_back();
            }
            const read_result r = stages_->read(slot, next_read);
            if (r != read_result::frame) {
                lock_guard held(mutex_);
                free_slots_.push_back(slot);
                outcome_.read_failed = r == read_result::failed;
                break;
            }
            if (inline_processing_) {
                const bool ok = guarded_process(slot, next_read);
                lock_guard held(mutex_);
                state_[static_cast<std::size_t>(slot)] = ok ? slot_state::done : slot_state::failed;
                frame_slot_[static_cast<std::size_t>(next_read % slots_)] = slot;
                frames_read_ = next_read + 1;
                frame_done_.notify_all();
            } else {
                lock_guard held(mutex_);
                state_[static_cast<std::size_t>(slot)] = slot_state::busy;
                frame_slot_[static_cast<std::size_t>(next_read % slots_)] = slot;
                queue_.emplace_back(slot, next_read);
                frames_read_ = next_read + 1;
                work_ready_.notify_one();
                frame_done_.notify_all();
            }
        }
        lock_guard held(mutex_);
        reading_done_ = true;
        frame_done_.notify_all();
    }

    bool short_of_frames() const { return growth_.short_of_frames(); }

    // Writes frames in order until the stream is written or the run stops.
    void write_all() {
        while (write_one()) {
        }
    }

    // Waits for the oldest frame not yet written and writes it; false when
    // there is none left to write or the run stops.
    bool write_one() {
        const int64_t index = frames_written_;  // only the writing thread changes it
        int slot = -1;
        {
            lock_guard held(mutex_);
            bool waited = false;
            for (;;) {
                if (stop_) {
                    return false;
                }
                if (index < frames_read_) {
                    slot = frame_slot_[static_cast<std::size_t>(index % slots_)];
                    if (state_[static_cast<std::size_t>(slot)] != slot_state::busy) {
                        break;
                    }
                }
                if (index >= frames_read_ && reading_done_) {
                    return false;
                }
                // Waiting for a frame that is read but not yet processed.
                const bool for_processing = index < frames_read_;
                growth_.writer_waits(for_processing);
                waited = waited || for_processing;
                if (short_of_frames() && reader_waits_) {
                    slot_free_.notify_all();
                }
                frame_done_.wait(mutex_);
                growth_.writer_waits(false);
            }
            growth_.writer_has_frame(waited);
            if (state_[static_cast<std::size_t>(slot)] == slot_state::failed) {
                outcome_.process_failed = true;
                outcome_.failed_frame = index;
                stop_ = true;
                queue_.clear();
                slot_free_.notify_all();
                return false;
            }
        }
        try {
            if (!stages_->write(slot, index)) {
                lock_guard held(mutex_);
                outcome_.write_failed = true;
                stop_ = true;
                queue_.clear();
                slot_free_.notify_all();
                return false;
            }
            {
                lock_guard held(mutex_);
                state_[static_cast<std::size_t>(slot)] = slot_state::idle;
                free_slots_.push_back(slot);
                frames_written_ = index + 1;
                growth_.frame_written();
                slot_free_.notify_all();
            }
            if (stages_->written) {
                stages_->written(index + 1);
            }
        } catch (...) {
            record_error(std::current_exception());
            return false;
        }
        return true;
    }

    void work() {
        mutex_.lock();
        for (;;) {
            while (queue_.empty() && !quit_) {
                growth_.worker_idle();
                if (reader_waits_ && short_of_frames()) {
                    slot_free_.notify_all();
                }
                work_ready_.wait(mutex_);
                growth_.worker_busy();
            }
            if (queue_.empty()) {
                break;
            }
            const std::pair<int, int64_t> item = queue_.front();
            queue_.pop_front();
            mutex_.unlock();
            const bool ok = guarded_process(item.first, item.second);
            mutex_.lock();
            state_[static_cast<std::size_t>(item.first)] = ok ? slot_state::done : slot_state::failed;
            frame_done_.notify_all();
        }
        mutex_.unlock();
    }

    const int threads_;
    const int slots_;
    const int first_slots_;
    const pipeline_stages* stages_ = nullptr;
    mutex mutex_;
    condition work_ready_;  // a frame waits for a worker
    condition frame_done_;  // a frame was read or processed, or reading ended
    condition slot_free_;   // a frame was written, or the run stops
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
