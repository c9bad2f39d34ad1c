// Small helpers that the unit tests (and a few benchmarks) share: video
// descriptions, the default parameter record, cores that free themselves, and
// samples read from and written to plane bytes, a signal that orders
// threads, and frames requested from several threads at once.
//
// The benchmarks do not link GoogleTest: they define KALVO_TEST_SUPPORT_NO_GTEST
// before including this file and get only the helpers that check nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "include/kalvo.h"

#if !defined(KALVO_TEST_SUPPORT_NO_GTEST)
#include <gtest/gtest.h>
#endif

namespace kalvo_test {

// A clip description: depth 8 stored in bytes, deeper samples in native
// words; chroma subsampling as shifts (1, 1 is 4:2:0).
inline _kalvo_video_info_t video(int width, int height, int depth = 8, int width_subsampling = 1,
                                 int height_subsampling = 1, int frames = 10) {
    _kalvo_video_info_t vi{};
    vi.width = width;
    vi.height = height;
    vi.chroma_width_subsampling = width_subsampling;
    vi.chroma_height_subsampling = height_subsampling;
    vi.pixel_mode = depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    vi.depth = depth;
    vi.num_frames = frames;
    return vi;
}

// One sample of `bytes` bytes (1, or 2 for a native word) at p.
inline uint32_t load_sample(const uint8_t* p, int bytes) {
    if (bytes == 1) return *p;
    uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

inline void store_sample(uint8_t* p, int bytes, uint32_t value) {
    if (bytes == 1) {
        *p = static_cast<uint8_t>(value);
    } else {
        const uint16_t w = static_cast<uint16_t>(value);
        std::memcpy(p, &w, 2);
    }
}

struct core_deleter {
    void operator()(kalvo_core_t* core) const { kalvo_destroy(core); }
};
using core_ptr = std::unique_ptr<kalvo_core_t, core_deleter>;

#if !defined(KALVO_TEST_SUPPORT_NO_GTEST)

// The default parameter record; filling it must succeed.
inline _kalvo_params_t default_params() {
    _kalvo_params_t p;
    EXPECT_EQ(kalvo_params_init_defaults(&p, INTERFACE_VERSION), RESULT_SUCCESS);
    return p;
}

// A record as kalvo_create keeps it: thresholds and grain times 4, the output
// depth resolved, dither 4 at 16 bits.
inline _kalvo_params_t as_in_core(_kalvo_params_t p, int input_depth) {
    if (p.output_depth == -1) p.output_depth = input_depth;
    if (p.output_depth == 16) p.dither_algo = 4;
    p.Y = static_cast<uint16_t>(p.Y * 4);
    p.Cb = static_cast<uint16_t>(p.Cb * 4);
    p.Cr = static_cast<uint16_t>(p.Cr * 4);
    p.grainY *= 4;
    p.grainC *= 4;
    return p;
}

// Every field of a parameter record as expected.
inline void expect_params_eq(const _kalvo_params_t& a, const _kalvo_params_t& e) {
    EXPECT_EQ(a.range, e.range);
    EXPECT_EQ(a.Y, e.Y);
    EXPECT_EQ(a.Cb, e.Cb);
    EXPECT_EQ(a.Cr, e.Cr);
    EXPECT_EQ(a.grainY, e.grainY);
    EXPECT_EQ(a.grainC, e.grainC);
    EXPECT_EQ(a.sample_mode, e.sample_mode);
    EXPECT_EQ(a.seed, e.seed);
    EXPECT_EQ(a.blur_first, e.blur_first);
    EXPECT_EQ(a.dynamic_grain, e.dynamic_grain);
    EXPECT_EQ(a.opt, e.opt);
    EXPECT_EQ(a.dither_algo, e.dither_algo);
    EXPECT_EQ(a.keep_tv_range, e.keep_tv_range);
    EXPECT_EQ(a.output_depth, e.output_depth);
    EXPECT_EQ(a.random_algo_ref, e.random_algo_ref);
    EXPECT_EQ(a.random_algo_grain, e.random_algo_grain);
    EXPECT_EQ(a.random_param_ref, e.random_param_ref);
    EXPECT_EQ(a.random_param_grain, e.random_param_grain);
}

// Every field of a video description as expected.
inline void expect_video_eq(const _kalvo_video_info_t& a, const _kalvo_video_info_t& e) {
    EXPECT_EQ(a.width, e.width);
    EXPECT_EQ(a.height, e.height);
    EXPECT_EQ(a.chroma_width_subsampling, e.chroma_width_subsampling);
    EXPECT_EQ(a.chroma_height_subsampling, e.chroma_height_subsampling);
    EXPECT_EQ(a.pixel_mode, e.pixel_mode);
    EXPECT_EQ(a.depth, e.depth);
    EXPECT_EQ(a.num_frames, e.num_frames);
}

// A core for vi and p; a refusal fails the test with the library's message
// and gives an empty pointer.
inline core_ptr create_core(const _kalvo_video_info_t& vi, const _kalvo_params_t& p) {
    kalvo_core_t* core = nullptr;
    char msg[256] = "";
    EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, sizeof(msg), INTERFACE_VERSION), RESULT_SUCCESS)
        << msg;
    return core_ptr(core);
}

#endif

// A one-way signal between threads: wait() returns once set() has been
// called, whichever comes first.
class signal {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return set_; });
    }
    bool is_set() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// A barrier for `count` threads, used once per round: each round's waits
// return when all `count` threads have arrived. A round that does not fill
// within a minute (the threads cannot all get there at once, as under a lock
// held across the barrier) breaks the barrier: that wait and every later one
// return false at once, so a test fails instead of hanging.
class barrier {
public:
    explicit barrier(int count) : count_(count) {}
    bool arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (broken_) return false;
        const unsigned long round = round_;
        if (++arrived_ == count_) {
            arrived_ = 0;
            ++round_;
            changed_.notify_all();
            return true;
        }
        if (!changed_.wait_for(lock, std::chrono::minutes(1),
                               [&] { return round_ != round || broken_; })) {
            broken_ = true;
            changed_.notify_all();
        }
        return !broken_;
    }
    bool broken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return broken_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int count_;
    int arrived_ = 0;
    unsigned long round_ = 0;
    bool broken_ = false;
};

// Frames 0 to frames - 1 requested at once from `threads` threads, as a host
// with several threads does: the threads start together and take the next
// frame number until none is left; `request(n)` makes frame n and says
// whether it is right. The frames that were not, in no set order.
inline std::vector<int> frames_requested_at_once(int threads, int frames,
                                                 const std::function<bool(int)>& request) {
    signal start;
    std::atomic<int> next{0};
    std::mutex faults_mutex;
    std::vector<int> faulty_frames;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            start.wait();
            for (int n = next.fetch_add(1); n < frames; n = next.fetch_add(1)) {
                if (!request(n)) {
                    std::lock_guard<std::mutex> lock(faults_mutex);
                    faulty_frames.push_back(n);
                }
            }
        });
    }
    start.set();
    for (std::thread& t : pool) t.join();
    return faulty_frames;
}

}  // namespace kalvo_test
