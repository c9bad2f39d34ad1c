// The frame pipeline of the command-line program: the calling thread reads
// frames into a ring of slots and writes them back in stream order, while
// worker threads process the slots in between. At most `slots` frames are in
// flight, and since every frame is processed on its own, the output does not
// depend on the number of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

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
    // Calling thread: writes the frame in `slot`; false on failure.
    std::function<bool(int slot, int64_t index)> write;
    // Calling thread, after each frame written; may be empty.
    std::function<void(int64_t frames_written)> written;
};

struct pipeline_outcome {
    int64_t frames_written = 0;
    bool read_failed = false;
    bool process_failed = false;
    int64_t failed_frame = -1;  // the frame whose processing failed
    bool write_failed = false;
    int workers = 0;            // worker threads that ran
};

class frame_pipeline {
public:
    // `threads` workers (at least 1), `slots` frames in flight (at least 1).
    frame_pipeline(int threads, int slots)
        : threads_(threads < 1 ? 1 : threads), slots_(slots < 1 ? 1 : slots),
          state_(static_cast<std::size_t>(slots_), slot_state::idle) {}

    frame_pipeline(const frame_pipeline&) = delete;
    frame_pipeline& operator=(const frame_pipeline&) = delete;

    // Runs the stream through the stages until it ends or a stage fails.
    // Every frame before a failure is written; frames still being processed
    // when a stage fails are finished but not written.
    pipeline_outcome run(const pipeline_stages& stages) {
        pipeline_outcome outcome;
        stages_ = &stages;
        quit_ = false;
        std::vector<std::unique_ptr<thread>> workers;
        // However run() ends, a stage's exception included, the workers are
        // told to quit and joined before it returns or the exception goes on.
        worker_stopper stopper(*this, workers);
        for (int i = 0; i < threads_; ++i) {
            auto worker = std::make_unique<thread>();
            if (!worker->start([this] { work(); })) {
                break;
            }
            workers.push_back(std::move(worker));
        }
        outcome.workers = static_cast<int>(workers.size());

        int64_t next_read = 0;
        int64_t next_write = 0;
        bool ended = false;
        for (;;) {
            while (!ended && next_read - next_write < slots_) {
                const int slot = static_cast<int>(next_read % slots_);
                const read_result r = stages.read(slot, next_read);
                if (r != read_result::frame) {
                    ended = true;
                    outcome.read_failed = r == read_result::failed;
                    break;
                }
                if (workers.empty()) {
                    state_[static_cast<std::size_t>(slot)] =
                        guarded_process(slot, next_read) ? slot_state::done : slot_state::failed;
                } else {
                    lock_guard held(mutex_);
                    state_[static_cast<std::size_t>(slot)] = slot_state::busy;
                    queue_.emplace_back(slot, next_read);
                    work_ready_.notify_one();
                }
                ++next_read;
            }
            if (next_write == next_read) {
                break;
            }
            const int slot = static_cast<int>(next_write % slots_);
            slot_state finished;
            {
                lock_guard held(mutex_);
                while (state_[static_cast<std::size_t>(slot)] == slot_state::busy) {
                    frame_done_.wait(mutex_);
                }
                finished = state_[static_cast<std::size_t>(slot)];
                state_[static_cast<std::size_t>(slot)] = slot_state::idle;
            }
            if (finished == slot_state::failed) {
                outcome.process_failed = true;
                outcome.failed_frame = next_write;
                break;
            }
            if (!stages.write(slot, next_write)) {
                outcome.write_failed = true;
                break;
            }
            ++next_write;
            outcome.frames_written = next_write;
            if (stages.written) {
                stages.written(next_write);
            }
        }

        return outcome;
    }

private:
    enum class slot_state { idle, busy, done, failed };

    // Stops and joins the workers when it goes out of scope.
    class worker_stopper {
    public:
        worker_stopper(frame_pipeline& pipeline, std::vector<std::unique_ptr<thread>>& workers)
            : pipeline_(pipeline), workers_(workers) {}
        worker_stopper(const worker_stopper&) = delete;
        worker_stopper& operator=(const worker_stopper&) = delete;
        ~worker_stopper() { pipeline_.stop_workers(workers_); }

    private:
        frame_pipeline& pipeline_;
        std::vector<std::unique_ptr<thread>>& workers_;
    };

    void stop_workers(std::vector<std::unique_ptr<thread>>& workers) {
        {
            lock_guard held(mutex_);
            quit_ = true;
            queue_.clear();
            work_ready_.notify_all();
        }
        for (auto& worker : workers) {
            worker->join();
        }
        workers.clear();
        // A later run starts from idle slots.
        for (slot_state& state : state_) {
            state = slot_state::idle;
        }
        stages_ = nullptr;
    }

    bool guarded_process(int slot, int64_t index) {
        try {
            return stages_->process(slot, index);
        } catch (...) {
            return false;
        }
    }

    void work() {
        mutex_.lock();
        for (;;) {
            while (queue_.empty() && !quit_) {
                work_ready_.wait(mutex_);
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
    const pipeline_stages* stages_ = nullptr;
    mutex mutex_;
    condition work_ready_;
    condition frame_done_;
    std::deque<std::pair<int, int64_t>> queue_;
    std::vector<slot_state> state_;
    bool quit_ = false;
};

}  // namespace kalvo_cli
