// Threads, a lock and a condition for the command-line program's frame
// pipeline, on the standard ones (the toolchains for every system kalvo is
// built for provide them). Header-only so that the benchmarks can drive the
// same pipeline.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kalvo_cli {

class mutex {
public:
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    friend class condition;
    std::mutex m_;
};

class condition {
public:
    // Waits with the mutex held; it is held again on return.
    void wait(mutex& m) {
        std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
        c_.wait(held);
        held.release();
    }
    void notify_one() { c_.notify_one(); }
    void notify_all() { c_.notify_all(); }

private:
    std::condition_variable c_;
};

class thread {
public:
    thread() = default;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    ~thread() { join(); }

    // Starts the thread; false when the system refuses.
    bool start(std::function<void()> body) {
        try {
            t_ = std::thread(std::move(body));
        } catch (...) {
            return false;
        }
        return true;
    }
    void join() {
        if (t_.joinable()) {
            t_.join();
        }
    }

private:
    std::thread t_;
};

// Holds a mutex for the lifetime of the guard.
class lock_guard {
public:
    explicit lock_guard(mutex& m) : m_(m) { m_.lock(); }
    ~lock_guard() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    mutex& m_;
};

}  // namespace kalvo_cli
