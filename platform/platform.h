// The platform layer: everything that touches the operating system or the
// compiler lives here and in platform.cpp, so that the rest of kalvo is plain
// portable C++ and builds unchanged for Linux and for Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Entry points that a host looks up by name (plug-in entries) carry this
// export mark; the library's own functions carry KALVO_API from kalvo.h.
#if defined(_WIN32)
#  define KALVO_EXPORT extern "C" __declspec(dllexport)
#else
#  define KALVO_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace kalvo::platform {

// --- memory -----------------------------------------------------------------

// Allocation with the given power-of-two alignment; null on failure.
// Memory from aligned_malloc must be released with aligned_free (null is fine).
void* aligned_malloc(std::size_t size, std::size_t alignment);
void aligned_free(void* ptr);

// Test hook: after `countdown` more successful allocations through
// aligned_malloc (and allocations that call allocation_may_fail), the next one
// fails; a negative value (the default) never fails. Not exported.
void set_allocation_failure_countdown(int countdown);
// Returns false when the failure hook says the allocation should fail.
bool allocation_may_proceed();

// --- processor --------------------------------------------------------------

// The vector instruction sets of the running processor that this build has
// kernels for. Only the sets of the kernel family the library is built with
// are ever reported: an x86-64 build never reports NEON, an aarch64 build
// never reports SSE, and a build with the reference kernel alone reports
// none.
struct cpu_features {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;
    bool neon = false;
};

// x86-64: CPUID leaf 1, EDX bit 26 (SSE2), ECX bit 9 (SSSE3), ECX bit 19
// (SSE4.1); AVX2 when CPUID leaf 7 (subleaf 0) sets EBX bit 5 and the
// operating system saves the 256-bit registers (leaf 1 ECX bit 27, OSXSAVE,
// and XGETBV showing the SSE and AVX states, XCR0 bits 1 and 2, enabled).
// aarch64: Advanced SIMD (NEON), part of every ARMv8-A processor, as the
// system reports it.
cpu_features query_cpu_features();

// The kernel families: the reference kernels and one vector family for each
// instruction set that kalvo has kernels for.
enum class kernel_family : int32_t { reference, sse2, sse41, avx2, neon };

// A family's name, as the command-line program shows it: "reference",
// "SSE2", "SSE4.1", "AVX2" or "NEON".
const char* family_name(kernel_family family);

// The name of the kernel family that the processor's best level runs (the
// SSSE3 level runs the SSE2 kernels).
const char* kernel_family_name(const cpu_features& features);

// Number of logical processors of the system (at least 1).
int processor_count();

// A full memory fence (MFENCE on x86-64, DMB ISH on aarch64).
void full_memory_barrier();

// --- threads and events -----------------------------------------------------

struct thread;
struct event;

using thread_proc = unsigned (*)(void* arg);

// Starts a thread with the default stack size that runs at once. Returns 0 and
// stores the handle, or returns the runtime's error number and stores null.
int thread_start(thread** out, thread_proc proc, void* arg);
// Waits without a time-out for the thread to end.
void thread_join(thread* t);
// Releases the handle of a thread that has ended (null is fine).
void thread_close(thread* t);

// An auto-reset event, initially not signalled; null on failure.
event* event_create();
void event_signal(event* e);
// Waits without a time-out until the event is signalled, then resets it.
void event_wait(event* e);
void event_close(event* e);

// --- streams and files ------------------------------------------------------

// Puts a standard stream into binary mode (no newline translation); a no-op
// where streams are always binary.
void set_binary_mode(std::FILE* stream);

// True when the stream is connected to a terminal.
bool is_terminal(std::FILE* stream);

// True when the stream is a regular file, so that it can be searched.
bool is_regular_file(std::FILE* stream);

// Size in bytes of the file a stream has open, or -1.
int64_t file_size(std::FILE* stream);

// True when `path` names the file that `stream` has open; false when it names
// another file, does not exist, or the system cannot tell.
bool is_same_file(std::FILE* stream, const char* path);

// 64-bit position of a stream, or -1 on failure.
int64_t stream_position(std::FILE* stream);
// Moves a stream to an absolute 64-bit position; false on failure.
bool seek_stream(std::FILE* stream, int64_t position);

// Makes writes to a closed pipe fail with an error number instead of ending
// the process by a signal (a no-op where no such signal exists).
void ignore_broken_pipe_signal();

// True when a write's error number means that the reader of a pipe has gone.
bool is_broken_pipe(int error_number);

// Asks for a pipe buffer of up to `bytes` on a stream that is a pipe, so that
// a writer and a reader hand over large pieces instead of waking each other
// for every few pages. Returns the pipe's buffer size afterwards, or 0 when
// the stream is no pipe or the system keeps its own size.
std::size_t widen_pipe_buffer(std::FILE* stream, std::size_t bytes);

// Memory of `size` bytes for large buffers (frames, a core's tables and
// offset caches), aligned to a large page where the system offers them, so
// that filling it takes a page fault per large page instead of per small
// one; at least 64-byte aligned, null on failure. Released with
// free_large_buffer.
void* allocate_large_buffer(std::size_t size);
void free_large_buffer(void* ptr);

// --- libraries already loaded -----------------------------------------------

struct loaded_library;

// A library that the process has already loaded, found without loading
// anything: on Windows the module named `windows_name`; elsewhere the first
// loaded object whose file name begins with `unix_stem`, also when it was
// loaded with its symbols kept local (so not in the global scope). Null when
// there is none. The handle lives as long as the process.
loaded_library* find_loaded_library(const char* windows_name, const char* unix_stem);

// The address of a function or object of the library by its exported name,
// or null.
void* library_symbol(loaded_library* library, const char* name);

}  // namespace kalvo::platform
