/*
 * Puts memory, processor queries, a memory fence, threads and events behind one interface, with
 * separate Windows and standard-library bodies where the systems differ. Starting a thread yields
 * 0 and a handle, or an error code and a null handle; a started thread is then joined and closed.
 * An event holds at most one pending signal, which a completed wait uses up.
 */
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <new>

#if defined(_WIN32)
// Only the kernel objects are needed, and no min/max macros that would hide
// std::min and std::max.
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <intrin.h>
#  include <malloc.h>
#  include <process.h>
#  include <windows.h>
#else
#  include <condition_variable>
#  include <cpuid.h>
#  include <cstdlib>
#  include <mutex>
#  include <system_error>
#  include <thread>
#endif

namespace kalvo::platform {

namespace {
// Negative means no failure is planned; otherwise it is the number of allocations that still
// succeed before one is refused.
std::atomic<int> allocation_failure_countdown{-1};
}

void set_allocation_failure_countdown(int countdown) {
    allocation_failure_countdown.store(countdown);
}

// From a countdown of 2, two calls proceed (2 to 1, 1 to 0), the third is refused and sets -1, and
// later calls proceed again.
bool allocation_may_proceed() {
    int current = allocation_failure_countdown.load(std::memory_order_relaxed);
    while (current >= 0) {
        const int next = current == 0 ? -1 : current - 1;
        // A failed exchange reloads current, so threads racing here each use up their own count
        // and just one of them gets the refusal.
        if (allocation_failure_countdown.compare_exchange_weak(current, next)) {
            return current != 0;
        }
    }
    return true;
}

void* aligned_malloc(std::size_t size, std::size_t alignment) {
    if (!allocation_may_proceed()) {
        return nullptr;
    }
    // A zero-byte request may otherwise yield null, which callers could not tell from a failure.
    if (size == 0) {
        size = alignment;
    }
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void* ptr = nullptr;
    // posix_memalign demands an alignment that is a multiple of the pointer size, so smaller ones
    // are raised. It returns its error instead of setting errno.
    if (posix_memalign(&ptr, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) != 0) {
        return nullptr;
    }
    return ptr;
#endif
}

void aligned_free(void* ptr) {
#if defined(_WIN32)
    // Memory from _aligned_malloc must not be given to plain free.
    _aligned_free(ptr);
#else
    std::free(ptr);
#endif
}

cpu_features query_cpu_features() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
#if defined(_WIN32)
    int regs[4] = {0, 0, 0, 0};
    // Leaf 0 reports the highest leaf available, which must be known before asking for leaf 1.
    __cpuid(regs, 0);
    if (regs[0] < 1) {
        return {};  // leaf 1 is not there
    }
    __cpuid(regs, 1);
    eax = static_cast<unsigned>(regs[0]);
    ebx = static_cast<unsigned>(regs[1]);
    ecx = static_cast<unsigned>(regs[2]);
    edx = static_cast<unsigned>(regs[3]);
#else
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return {};
    }
#endif
    (void)eax;
    (void)ebx;
    cpu_features f;
    f.sse2 = (edx >> 26) & 1u;
    f.ssse3 = (ecx >> 9) & 1u;
    f.sse41 = (ecx >> 19) & 1u;
    return f;
}

int processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
#else
    const unsigned n = std::thread::hardware_concurrency();
    // The library returns 0 when it cannot tell the count.
    return n > 0 ? static_cast<int>(n) : 1;
#endif
}

void full_memory_barrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

#if defined(_WIN32)

struct thread {
    HANDLE handle;
};
struct event {
    HANDLE handle;
};

namespace {
struct thread_start_block {
    thread_proc proc;
    void* arg;
};
unsigned __stdcall thread_trampoline(void* p) {
    // The new thread owns the block; copying it first lets it be freed before proc runs, however
    // long that takes.
    thread_start_block block = *static_cast<thread_start_block*>(p);
    delete static_cast<thread_start_block*>(p);
    return block.proc(block.arg);
}
}  // namespace

int thread_start(thread** out, thread_proc proc, void* arg) {
    *out = nullptr;
    auto* block = new (std::nothrow) thread_start_block{proc, arg};
    auto* t = new (std::nothrow) thread{nullptr};
    if (!block || !t) {
        delete block;
        delete t;
        return ENOMEM;
    }
    const uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, block, 0, nullptr);
    if (h == 0) {
        const int code = errno;
        // No thread was started, so the block still belongs to this function.
        delete block;
        delete t;
        return code != 0 ? code : EAGAIN;
    }
    t->handle = reinterpret_cast<HANDLE>(h);
    *out = t;
    return 0;
}

void thread_join(thread* t) {
    if (t) {
        WaitForSingleObject(t->handle, INFINITE);
    }
}

void thread_close(thread* t) {
    if (t) {
        CloseHandle(t->handle);
        delete t;
    }
}

event* event_create() {
    // The two FALSE arguments ask for automatic reset and an unsignalled start, matching the
    // flag-based event of the other branch.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) {
        return nullptr;
    }
    auto* e = new (std::nothrow) event{h};
    if (!e) {
        CloseHandle(h);
    }
    return e;
}

void event_signal(event* e) { SetEvent(e->handle); }
void event_wait(event* e) { WaitForSingleObject(e->handle, INFINITE); }
void event_close(event* e) {
    if (e) {
        CloseHandle(e->handle);
        delete e;
    }
}

#else

struct thread {
    std::thread handle;
};

struct event {
    std::mutex mutex;
    std::condition_variable cond;
    bool signalled = false;
};

int thread_start(thread** out, thread_proc proc, void* arg) {
    *out = nullptr;
    auto* t = new (std::nothrow) thread;
    if (!t) {
        return ENOMEM;
    }
    try {
        t->handle = std::thread([proc, arg] { proc(arg); });
    } catch (const std::system_error& e) {
        delete t;
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        delete t;
        return ENOMEM;
    }
    *out = t;
    return 0;
}

void thread_join(thread* t) {
    if (t && t->handle.joinable()) {
        t->handle.join();
    }
}

void thread_close(thread* t) {
    if (t) {
        // Destroying a std::thread that is still joinable ends the process, so closing without a
        // join waits here.
        if (t->handle.joinable()) {
            t->handle.join();
        }
        delete t;
    }
}

event* event_create() { return new (std::nothrow) event; }

void event_signal(event* e) {
    {
        // Setting the flag under the lock keeps a waiter from missing the signal between testing
        // the flag and going to sleep.
        std::lock_guard<std::mutex> lock(e->mutex);
        e->signalled = true;
    }
    e->cond.notify_one();
}

void event_wait(event* e) {
    std::unique_lock<std::mutex> lock(e->mutex);
    // The predicate covers spurious wake-ups and signals sent before the wait began. Two signals
    // before one wait count as one.
    e->cond.wait(lock, [e] { return e->signalled; });
    e->signalled = false;
}

void event_close(event* e) { delete e; }

#endif

}  // namespace kalvo::platform
