// Threads, a lock and a condition for the command-line program's frame
// pipeline. Header-only so that the benchmarks can drive the same pipeline.
// Windows builds use the system's primitives (the MinGW runtime may have no
// standard threads); every other system uses the standard ones.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <process.h>
#  include <windows.h>
#else
#  include <condition_variable>
#  include <mutex>
#  include <thread>
#endif

namespace kalvo_cli {

#if defined(_WIN32)

class mutex {
public:
    mutex() { InitializeSRWLock(&lock_); }
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    friend class condition;
    SRWLOCK lock_;
};

class condition {
public:
    condition() { InitializeConditionVariable(&cond_); }
    condition(const condition&) = delete;
    condition& operator=(const condition&) = delete;
    // Waits with the mutex held; it is held again on return.
    void wait(mutex& m) { SleepConditionVariableSRW(&cond_, &m.lock_, INFINITE, 0); }
    void notify_one() { WakeConditionVariable(&cond_); }
    void notify_all() { WakeAllConditionVariable(&cond_); }

private:
    CONDITION_VARIABLE cond_;
};

class thread {
public:
    thread() = default;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;
    ~thread() { join(); }

    // Starts the thread; false when the system refuses.
    bool start(std::function<void()> body) {
        auto owned = std::make_unique<std::function<void()>>(std::move(body));
        const uintptr_t h = _beginthreadex(nullptr, 0, trampoline, owned.get(), 0, nullptr);
        if (h == 0) {
            return false;
        }
        owned.release();
        handle_ = reinterpret_cast<HANDLE>(h);
        return true;
    }
    void join() {
        if (handle_) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    static unsigned __stdcall trampoline(void* p) {
        std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(p));
        (*body)();
        return 0;
    }
    HANDLE handle_ = nullptr;
};

#else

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

#endif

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
