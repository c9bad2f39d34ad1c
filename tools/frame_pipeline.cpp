#include "tools/frame_pipeline.h"

#include <algorithm>
#include <system_error>

namespace kalvo_cli {

frame_pipeline::frame_pipeline(int threads, int slots, int first_slots)
    : threads_(threads < 1 ? 1 : threads), slots_(slots < 1 ? 1 : slots),
      first_slots_(first_slots < 1 || first_slots > slots_ ? slots_ : first_slots),
      state_(static_cast<std::size_t>(slots_), slot_state::idle),
      frame_slot_(static_cast<std::size_t>(slots_), 0) {}

frame_pipeline::~frame_pipeline() { stop_threads(); }

pipeline_outcome frame_pipeline::run(const pipeline_stages& stages) {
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

    try {
        start_threads();
        read_all(writer_.joinable());
        if (writer_.joinable()) {
            writer_.join();
        } else if (!stopped()) {
            // Without a writer thread the frames still in flight are written
            // here.
            write_all();
        }
    } catch (...) {
        record_error(std::current_exception());
    }
    // However the run ends, a stage's exception included, the threads are
    // told to quit and joined before it returns or the exception goes on.
    stop_threads();
    if (error_) {
        std::rethrow_exception(error_);
    }
    outcome_.frames_written = frames_written_;
    outcome_.slots_used = static_cast<int>(std::min<int64_t>(growth_.slots(), frames_read_));
    return outcome_;
}

// The workers, as many as the system gives, and the writer; with no worker
// the reader processes each frame itself, with no writer it writes them.
void frame_pipeline::start_threads() {
    for (int i = 0; i < threads_; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    outcome_.workers = static_cast<int>(workers_.size());
    inline_processing_ = workers_.empty();
    try {
        writer_ = std::thread([this] { write_all(); });
    } catch (const std::system_error&) {
    }
    outcome_.writer_thread = writer_.joinable();
}

void frame_pipeline::stop_threads() {
    {
        lock held(mutex_);
        quit_ = true;
        stop_ = true;
        queue_.clear();
        work_ready_.notify_all();
        frame_done_.notify_all();
        slot_free_.notify_all();
    }
    if (writer_.joinable()) {
        writer_.join();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
    // A later run starts from idle slots.
    std::fill(state_.begin(), state_.end(), slot_state::idle);
}

bool frame_pipeline::stopped() {
    lock held(mutex_);
    return stop_;
}

// Keeps the first exception of any stage and stops the run.
void frame_pipeline::record_error(std::exception_ptr error) {
    lock held(mutex_);
    if (!error_) {
        error_ = error;
    }
    stop_ = true;
    queue_.clear();
    frame_done_.notify_all();
    slot_free_.notify_all();
}

// With the lock held: no more frames are read or written.
void frame_pipeline::stop_after_failure() {
    stop_ = true;
    queue_.clear();
    slot_free_.notify_all();
}

bool frame_pipeline::guarded_process(int slot, int64_t index) {
    try {
        return stages_->process(slot, index);
    } catch (...) {
        return false;
    }
}

// The calling thread: reads frames while a slot is free. Without a writer
// thread it writes the oldest frame itself whenever every slot is taken.
void frame_pipeline::read_all(bool writer_runs) {
    for (int64_t next_read = 0;; ++next_read) {
        if (!writer_runs && next_read - frames_written_ >= growth_.slots() && !write_one()) {
            break;
        }
        int slot = -1;
        {
            lock held(mutex_);
            if (!take_free_slot(held, slot)) {
                break;
            }
        }
        const read_result r = stages_->read(slot, next_read);
        if (r != read_result::frame) {
            lock held(mutex_);
            free_slots_.push_back(slot);
            outcome_.read_failed = r == read_result::failed;
            break;
        }
        if (inline_processing_) {
            hand_over(slot, next_read, guarded_process(slot, next_read));
        } else {
            lock held(mutex_);
            state_[static_cast<std::size_t>(slot)] = slot_state::busy;
            frame_slot_[static_cast<std::size_t>(next_read % slots_)] = slot;
            queue_.emplace_back(slot, next_read);
            frames_read_ = next_read + 1;
            work_ready_.notify_one();
            frame_done_.notify_all();
        }
    }
    lock held(mutex_);
    reading_done_ = true;
    frame_done_.notify_all();
}

// With the lock held: waits for a free slot, adding one while the workers
// are short of frames; false when the run stops.
bool frame_pipeline::take_free_slot(lock& held, int& slot) {
    while (!stop_ && free_slots_.empty()) {
        if (growth_.short_of_frames()) {
            const int added = growth_.slots();
            held.unlock();
            bool ok = false;
            try {
                ok = stages_->add_slot(added);
            } catch (...) {
                held.lock();
                throw;
            }
            held.lock();
            if (ok) {
                free_slots_.push_back(added);
                growth_.grown();
            } else {
                growth_.refused();  // no more memory: they stay as they are
            }
            continue;
        }
        reader_waits_ = true;
        slot_free_.wait(held);
        reader_waits_ = false;
    }
    if (stop_) {
        return false;
    }
    slot = free_slots_.back();
    free_slots_.pop_back();
    return true;
}

// A frame processed by the reader itself goes to the writer.
void frame_pipeline::hand_over(int slot, int64_t index, bool processed_ok) {
    lock held(mutex_);
    state_[static_cast<std::size_t>(slot)] = processed_ok ? slot_state::done : slot_state::failed;
    frame_slot_[static_cast<std::size_t>(index % slots_)] = slot;
    frames_read_ = index + 1;
    frame_done_.notify_all();
}

// Writes frames in order until the stream is written or the run stops.
void frame_pipeline::write_all() {
    while (write_one()) {
    }
}

// Waits for the oldest frame not yet written and writes it; false when there
// is none left to write or the run stops.
bool frame_pipeline::write_one() {
    const int64_t index = frames_written_;  // only the writing thread changes it
    int slot = -1;
    {
        lock held(mutex_);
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
            if (growth_.short_of_frames() && reader_waits_) {
                slot_free_.notify_all();
            }
            frame_done_.wait(held);
            growth_.writer_waits(false);
        }
        growth_.writer_has_frame(waited);
        if (state_[static_cast<std::size_t>(slot)] == slot_state::failed) {
            outcome_.process_failed = true;
            outcome_.failed_frame = index;
            stop_after_failure();
            return false;
        }
    }
    try {
        if (!stages_->write(slot, index)) {
            lock held(mutex_);
            outcome_.write_failed = true;
            stop_after_failure();
            return false;
        }
        {
            lock held(mutex_);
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

// A worker: processes frames as they are read until it is told to quit.
void frame_pipeline::work() {
    lock held(mutex_);
    for (;;) {
        while (queue_.empty() && !quit_) {
            growth_.worker_idle();
            if (reader_waits_ && growth_.short_of_frames()) {
                slot_free_.notify_all();
            }
            work_ready_.wait(held);
            growth_.worker_busy();
        }
        if (queue_.empty()) {
            break;
        }
        const std::pair<int, int64_t> item = queue_.front();
        queue_.pop_front();
        held.unlock();
        const bool ok = guarded_process(item.first, item.second);
        held.lock();
        state_[static_cast<std::size_t>(item.first)] = ok ? slot_state::done : slot_state::failed;
        frame_done_.notify_all();
    }
}

}  // namespace kalvo_cli
