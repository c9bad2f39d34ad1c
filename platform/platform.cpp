/*
 * Implements the platform interface twice, once on the Win32 API with its C runtime and once on
 * POSIX with the C++ thread library. Large buffers are built on aligned_malloc, which first asks a
 * process-wide countdown, the one variable shared by all callers, whether to fail on purpose.
 * Processor flags are gathered into a cpu_features, which kernel_family_name turns into the name
 * of the best family. Threads and events belong to the caller, who starts, joins and then closes a
 * thread. A library is looked up first, and its handle is then passed to library_symbol.
 */
#include "platform/platform.h"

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
#  include <fcntl.h>
#  if defined(_M_X64) || defined(__x86_64__)
#    include <intrin.h>
#  endif
#  include <io.h>
#  include <malloc.h>
#  include <process.h>
#  include <sys/stat.h>
#  include <sys/types.h>
#  include <windows.h>
#  include <cstring>
#else
#  include <condition_variable>
#  if defined(__x86_64__)
#    include <cpuid.h>
#  endif
#  if defined(__aarch64__) && defined(__linux__)
#    include <sys/auxv.h>
#  endif
#  include <cstring>
#  include <dlfcn.h>
#  include <link.h>
#  include <string>
#  include <csignal>
#  include <fcntl.h>
#  include <cstdlib>
#  include <mutex>
#  include <sys/stat.h>
#  include <sys/types.h>
#  include <system_error>
#  include <thread>
#  include <sys/mman.h>
#  include <unistd.h>
#endif

namespace kalvo::platform {

namespace {
// Negative means switched off, 0 means that the next allocation fails, and n above 0 lets n more
// succeed first. Atomic, because allocations may come from several threads.
std::atomic<int> allocation_failure_countdown{-1};
}

void set_allocation_failure_countdown(int countdown) {
    allocation_failure_countdown.store(countdown);
}

// Takes one step of the countdown for each call while it is armed. With a countdown of 2 the
// stored values go 2, 1, 0, -1: two calls return true, the third returns false, and later ones
// succeed again.
bool allocation_may_proceed() {
    int current = allocation_failure_countdown.load(std::memory_order_relaxed);
    while (current >= 0) {
        const int next = current == 0 ? -1 : current - 1;
        // When another thread has changed the countdown, or the weak exchange fails spuriously,
        // current is reloaded and the step is worked out afresh, so no two calls use up the same
        // count.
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
    // An allocation of 0 bytes may return null, which callers would read as a failure, so one
    // alignment's worth is requested instead.
    if (size == 0) {
        size = alignment;
    }
#if defined(_WIN32)
    return _aligned_malloc(size, alignment);
#else
    void* ptr = nullptr;
    // posix_memalign accepts only powers of two that are multiples of the pointer size, so an
    // alignment of 4 is raised to 8 on a 64-bit system.
    if (posix_memalign(&ptr, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) != 0) {
        return nullptr;
    }
    return ptr;
#endif
}

void aligned_free(void* ptr) {
#if defined(_WIN32)
    // Memory from _aligned_malloc must not go to the plain free, so callers have to release it
    // here on every system.
    _aligned_free(ptr);
#else
    std::free(ptr);
#endif
}

// Starts with every flag false and sets only what is confirmed, so an early return reports no
// vector set.
cpu_features query_cpu_features() {
    cpu_features f;
    // Only the family the build has kernels for is asked about
    // (KALVO_KERNELS_X86 or KALVO_KERNELS_NEON, set by kernels/CMakeLists.txt),
    // so that nothing claims a family the library does not run.
#if defined(KALVO_KERNELS_X86) && (defined(__x86_64__) || defined(_M_X64))
    unsigned ecx = 0, edx = 0, leaf7_ebx = 0;
#  if defined(_WIN32)
    int regs[4] = {0, 0, 0, 0};
    // Leaf 0 returns the highest supported leaf in EAX; a leaf above it must not be read, as its
    // answer would be meaningless. The array holds EAX, EBX, ECX and EDX in that order.
    __cpuid(regs, 0);
    const int max_leaf = regs[0];
    if (max_leaf < 1) {
        return f;  // leaf 1 is not there
    }
    __cpuid(regs, 1);
    ecx = static_cast<unsigned>(regs[2]);
    edx = static_cast<unsigned>(regs[3]);
    if (max_leaf >= 7) {
        __cpuidex(regs, 7, 0);
        leaf7_ebx = static_cast<unsigned>(regs[1]);
    }
#  else
    unsigned eax = 0, ebx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return f;
    }
    unsigned leaf7_eax = 0, leaf7_ecx = 0, leaf7_edx = 0;
    if (!__get_cpuid_count(7, 0, &leaf7_eax, &leaf7_ebx, &leaf7_ecx, &leaf7_edx)) {
        leaf7_ebx = 0;  // leaf 7 is not there
    }
#  endif
    f.sse2 = (edx >> 26) & 1u;
    f.ssse3 = (ecx >> 9) & 1u;
    f.sse41 = (ecx >> 19) & 1u;
    // The 256-bit registers are usable only when the system saves them:
    // OSXSAVE (leaf 1 ECX bit 27) lets XGETBV read XCR0, whose bits 1 (SSE)
    // and 2 (AVX) must both be set.
    const bool osxsave = (ecx >> 27) & 1u;
    // XGETBV is an invalid instruction unless OSXSAVE is set, so that bit has to be tested before
    // the instruction runs.
    if (osxsave && ((leaf7_ebx >> 5) & 1u)) {
        unsigned xcr0_low = 0, xcr0_high = 0;
        // XGETBV with ECX 0, by its encoding, so that no file needs the
        // compiler's XSAVE flag.
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0u));
        (void)xcr0_high;
        // Both bits are needed: XCR0 of 7 masks to 6 and enables AVX2, while 3 masks to 2 and does
        // not.
        f.avx2 = (xcr0_low & 0x6u) == 0x6u;
    }
#elif defined(KALVO_KERNELS_NEON) && defined(__aarch64__)
#  if defined(__linux__) && defined(HWCAP_ASIMD)
    f.neon = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#  else
    f.neon = true;  // Advanced SIMD is part of every ARMv8-A processor
#  endif
#endif
    return f;
}

const char* family_name(kernel_family family) {
    switch (family) {
        case kernel_family::sse2:
            return "SSE2";
        case kernel_family::sse41:
            return "SSE4.1";
        case kernel_family::avx2:
            return "AVX2";
        case kernel_family::neon:
            return "NEON";
        case kernel_family::reference:
            break;
    }
    return "reference";
}

const char* kernel_family_name(const cpu_features& features) {
    // Tested from the strongest x86 set downwards, because a processor with AVX2 has the older
    // sets too. One with SSSE3 but no SSE4.1 gives "SSE2".
    const kernel_family best = features.avx2                       ? kernel_family::avx2
                               : features.sse41                    ? kernel_family::sse41
                               : features.ssse3 || features.sse2   ? kernel_family::sse2
                               : features.neon                     ? kernel_family::neon
                                                                   : kernel_family::reference;
    return family_name(best);
}

int processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
#else
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; callers are promised at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
#endif
}

void full_memory_barrier() {
    // Sequentially consistent, because weaker fences do not keep an earlier store ahead of a later
    // load.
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
// _beginthreadex passes a single pointer, so the procedure and its argument travel together in
// this heap block.
struct thread_start_block {
    thread_proc proc;
    void* arg;
};
unsigned __stdcall thread_trampoline(void* p) {
    // Copied to the thread's own stack and freed before the procedure runs, so the block does not
    // live as long as the thread.
    thread_start_block block = *static_cast<thread_start_block*>(p);
    delete static_cast<thread_start_block*>(p);
    return block.proc(block.arg);
}
}  // namespace

int thread_start(thread** out, thread_proc proc, void* arg) {
    *out = nullptr;
    auto* block = new (std::nothrow) thread_start_block{proc, arg};
    auto* t = new (std::nothrow) thread{nullptr};
    // Either allocation may have failed; deleting null does nothing, so both are released without
    // telling the cases apart.
    if (!block || !t) {
        delete block;
        delete t;
        return ENOMEM;
    }
    // Once this succeeds the new thread owns the block and may already have freed it; the starter
    // deletes it only on failure.
    const uintptr_t h = _beginthreadex(nullptr, 0, thread_trampoline, block, 0, nullptr);
    if (h == 0) {
        // Saved before the deletes, which could change errno. A code of 0 would read as success,
        // so EAGAIN stands in for it.
        const int code = errno;
        delete block;
        delete t;
        return code != 0 ? code : EAGAIN;
    }
    t->handle = reinterpret_cast<HANDLE>(h);
    *out = t;
    return 0;
}

// Leaves the handle open; thread_close must still follow.
void thread_join(thread* t) {
    if (t) {
        WaitForSingleObject(t->handle, INFINITE);
    }
}

// Does not wait here: closing a handle neither stops nor joins the thread.
void thread_close(thread* t) {
    if (t) {
        CloseHandle(t->handle);
        delete t;
    }
}

event* event_create() {
    // The two FALSE arguments select automatic reset and an initial state of not signalled.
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

// Signals do not add up: setting an event that is already signalled still releases only one wait.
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

// Rebuilds the auto-reset event from a flag guarded by the mutex; the condition variable only
// wakes the waiter.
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
        // std::thread reports failure by throwing, which is turned into an error number here. The
        // procedure's return value is dropped.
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
    // Joining twice would throw, so a thread that has been joined already is passed over.
    if (t && t->handle.joinable()) {
        t->handle.join();
    }
}

void thread_close(thread* t) {
    if (t) {
        // Destroying a std::thread that is still joinable ends the process, so a close without a
        // join waits here first.
        if (t->handle.joinable()) {
            t->handle.join();
        }
        delete t;
    }
}

event* event_create() { return new (std::nothrow) event; }

void event_signal(event* e) {
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->signalled = true;
    }
    e->cond.notify_one();
}

void event_wait(event* e) {
    std::unique_lock<std::mutex> lock(e->mutex);
    // Testing the flag keeps a signal that came before the wait and ignores spurious wake-ups. It
    // is cleared under the same lock, so one signal lets one waiter through.
    e->cond.wait(lock, [e] { return e->signalled; });
    e->signalled = false;
}

void event_close(event* e) { delete e; }

#endif

// --- streams and files ------------------------------------------------------

#if defined(_WIN32)

void set_binary_mode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

bool is_terminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool is_regular_file(std::FILE* stream) {
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0) {
        return false;
    }
    return (info.st_mode & _S_IFMT) == _S_IFREG;
}

int64_t file_size(std::FILE* stream) {
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

namespace {
// The volume and file index that tell one file from every other; false for
// handles without them (pipes, consoles).
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}
}  // namespace

// Compares the identity of the files and not their names, so a relative path or a hard link to the
// open file also matches.
bool is_same_file(std::FILE* stream, const char* path) {
    BY_HANDLE_FILE_INFORMATION open_info;
    const HANDLE open_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!file_identity(open_handle, open_info)) {
        return false;
    }
    // Opened for no access at all: only its identity is read, and files that
    // others have open are reachable too.
    const HANDLE path_handle =
        CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION path_info;
    const bool known = file_identity(path_handle, path_info);
    if (path_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(path_handle);
    }
    // path_info is filled only when known is true, so that test has to come first. The file index
    // is split into two halves and both must agree.
    return known && open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
           open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
           open_info.nFileIndexLow == path_info.nFileIndexLow;
}

int64_t stream_position(std::FILE* stream) { return static_cast<int64_t>(_ftelli64(stream)); }

// long has 32 bits on Windows, so plain fseek could not reach positions beyond 2 GiB.
bool seek_stream(std::FILE* stream, int64_t position) {
    return _fseeki64(stream, position, SEEK_SET) == 0;
}

// Windows has no SIGPIPE: a write to a closed pipe fails with EPIPE already.
void ignore_broken_pipe_signal() {}

// Windows pipes keep the size their creator gave them.
std::size_t widen_pipe_buffer(std::FILE* stream, std::size_t bytes) {
    (void)stream;
    (void)bytes;
    return 0;
}

#else

void set_binary_mode(std::FILE* stream) { (void)stream; }

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool is_regular_file(std::FILE* stream) {
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode);
}

int64_t file_size(std::FILE* stream) {
    struct stat info;
    if (fstat(fileno(stream), &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool is_same_file(std::FILE* stream, const char* path) {
    struct stat open_info;
    struct stat path_info;
    if (fstat(fileno(stream), &open_info) != 0 || stat(path, &path_info) != 0) {
        return false;
    }
    // An inode number is unique only within its device, so both are compared. stat follows
    // symbolic links, so a link to the open file matches.
    return open_info.st_dev == path_info.st_dev && open_info.st_ino == path_info.st_ino;
}

int64_t stream_position(std::FILE* stream) { return static_cast<int64_t>(ftello(stream)); }

bool seek_stream(std::FILE* stream, int64_t position) {
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

// Applies to the whole process, and programs it later executes inherit the ignored signal.
void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

std::size_t widen_pipe_buffer(std::FILE* stream, std::size_t bytes) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    const int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return 0;
    }
    // The system caps the size for unprivileged processes; halve the wish
    // until it is granted, but never shrink the pipe.
    const int current = fcntl(fd, F_GETPIPE_SZ);
    // From a pipe of 64 KiB, a wish of 1 MiB is tried as 1 MiB, 512, 256 and 128 KiB; at 64 KiB
    // the loop ends, as that would gain nothing.
    for (std::size_t wish = bytes; wish > 0 && static_cast<int64_t>(wish) > current; wish /= 2) {
        // fcntl takes the size as an int, so a larger wish is halved without being asked for.
        if (wish <= static_cast<std::size_t>(INT32_MAX) &&
            fcntl(fd, F_SETPIPE_SZ, static_cast<int>(wish)) >= 0) {
            break;
        }
    }
    // Read back, since the system may round a granted size up.
    const int now = fcntl(fd, F_GETPIPE_SZ);
    return now > 0 ? static_cast<std::size_t>(now) : 0;
#else
    (void)stream;
    (void)bytes;
    return 0;
#endif
}

#endif

void* allocate_large_buffer(std::size_t size) {
#if defined(MADV_HUGEPAGE)
    // Buffers of at least one large page start on a large-page boundary and
    // ask for large pages; smaller ones gain nothing from them.
    constexpr std::size_t large_page = std::size_t{2} << 20;
    const std::size_t alignment = size >= large_page ? large_page : 64;
    void* ptr = aligned_malloc(size, alignment);
    // The advice covers whole large pages only: a buffer of 3 MiB is advised for its first 2 MiB,
    // and the rest stays on ordinary pages.
    if (ptr && alignment == large_page) {
        // Advice only: without large pages the buffer works all the same.
        (void)madvise(ptr, size / large_page * large_page, MADV_HUGEPAGE);
    }
    return ptr;
#else
    // No large pages to ask for: plain aligned memory.
    return aligned_malloc(size, 64);
#endif
}

void free_large_buffer(void* ptr) { aligned_free(ptr); }

bool is_broken_pipe(int error_number) { return error_number == EPIPE; }

#if defined(_WIN32)

loaded_library* find_loaded_library(const char* windows_name, const char* unix_stem) {
    (void)unix_stem;
    // GetModuleHandleA adds no reference to the module, so the handle must not be freed.
    return reinterpret_cast<loaded_library*>(GetModuleHandleA(windows_name));
}

void* library_symbol(loaded_library* library, const char* name) {
    if (!library) return nullptr;
    FARPROC f = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    void* address = nullptr;
    static_assert(sizeof(address) == sizeof(f), "function and data pointers of one size");
    // The bytes are copied because C++ does not guarantee a cast from a function pointer to a data
    // pointer.
    std::memcpy(&address, &f, sizeof(address));
    return address;
}

#else

namespace {

// Carries the stem into the dl_iterate_phdr callback and the path found back out.
struct library_search {
    const char* stem;
    std::string path;
};

int look_at_loaded_object(struct dl_phdr_info* info, std::size_t size, void* data) {
    (void)size;
    auto* search = static_cast<library_search*>(data);
    const char* name = info->dlpi_name;
    if (!name || !*name) return 0;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    // Only the start of the file name has to match: the stem "libfoo.so" finds
    // "/usr/lib/libfoo.so.2". Returning 1 ends the walk, so the first match wins.
    if (std::strncmp(base, search->stem, std::strlen(search->stem)) != 0) return 0;
    search->path = name;
    return 1;
}

}  // namespace

loaded_library* find_loaded_library(const char* windows_name, const char* unix_stem) {
    (void)windows_name;
    library_search search{unix_stem, std::string()};
    dl_iterate_phdr(look_at_loaded_object, &search);
    // The callback skips objects without a name, so an empty path can only mean that nothing
    // matched.
    if (search.path.empty()) return nullptr;
    // A second reference to the object already there: RTLD_NOLOAD loads
    // nothing, and the handle reaches local symbols too.
    return static_cast<loaded_library*>(dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

void* library_symbol(loaded_library* library, const char* name) {
    // A null handle must not reach dlsym, where it can stand for the default search scope and find
    // a symbol of some other library.
    return library ? dlsym(library, name) : nullptr;
}

#endif

}  // namespace kalvo::platform
