// The platform layer on the machine it runs on (Linux natively, Windows under
// wine): aligned allocation, the processor query, threads, auto-reset events
// and the stream and file services of the command-line programs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernel.h"
#include "kernels/kernel_table.h"
#include "platform/platform.h"

namespace {

namespace platform = kalvo::platform;

struct allocation_case {
    std::size_t size;
    std::size_t alignment;
};

class PlatformAlignedMalloc : public ::testing::TestWithParam<allocation_case> {};

TEST_P(PlatformAlignedMalloc, ReturnsWritableMemoryAtTheAlignment) {
    const allocation_case c = GetParam();
    void* ptr = platform::aligned_malloc(c.size, c.alignment);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % c.alignment, 0u);
    std::memset(ptr, 0x5A, c.size);  // the whole block belongs to the caller
    platform::aligned_free(ptr);
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformAlignedMalloc,
                         ::testing::Values(allocation_case{0, 16}, allocation_case{1, 16},
                                           allocation_case{17, 16}, allocation_case{1000, 32},
                                           allocation_case{3, 64},
                                           allocation_case{1 << 20, 4096}));

TEST(PlatformAlignedFree, AcceptsNull) { platform::aligned_free(nullptr); }

// Large buffers, under and over one large page, are writable and at least
// 64-byte aligned (the command-line program's slots rely on it); the failure
// hook reaches them like any other allocation.
TEST(PlatformLargeBuffer, IsAlignedWritableAndCanFail) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{5} << 20}) {
        void* ptr = platform::allocate_large_buffer(size);
        ASSERT_NE(ptr, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % 64, 0u) << size;
        std::memset(ptr, 0x5A, size);
        platform::free_large_buffer(ptr);
    }
    platform::set_allocation_failure_countdown(0);
    EXPECT_EQ(platform::allocate_large_buffer(4096), nullptr);
    platform::set_allocation_failure_countdown(-1);
    platform::free_large_buffer(nullptr);
}

TEST(PlatformProcessor, CountsAtLeastOneLogicalProcessor) {
    const int n = platform::processor_count();
    EXPECT_GE(n, 1);
    // The system's count is never below the processors this process may run
    // on, which is what the standard library reports where it honours the
    // affinity mask (as under taskset, or a Windows job).
    const unsigned std_count = std::thread::hardware_concurrency();
    EXPECT_GE(static_cast<unsigned>(n), std_count);
    EXPECT_EQ(platform::processor_count(), n);  // the same answer every time
}

// The query reports the sets of the kernel family the build has, and only
// those.
TEST(PlatformProcessor, ReportsTheFeaturesOfTheBuildsKernelFamily) {
    const platform::cpu_features f = platform::query_cpu_features();
    const std::string family = kalvo::platform::family_name(kalvo::level_kernel_sets[3]->family);
    if (family == "SSE4.1") {
        EXPECT_TRUE(f.sse2);  // part of every x86-64 processor
        if (f.sse41) {
            EXPECT_TRUE(f.ssse3);  // no processor has SSE4.1 without SSSE3
        }
        EXPECT_FALSE(f.neon);
        if (f.avx2) {
            EXPECT_TRUE(f.sse41);  // no processor has AVX2 without SSE4.1
        }
    } else if (family == "NEON") {
        EXPECT_TRUE(f.neon);  // part of every ARMv8-A processor
        EXPECT_FALSE(f.sse2 || f.ssse3 || f.sse41 || f.avx2);
    } else {
        EXPECT_EQ(family, "reference");
        EXPECT_FALSE(f.sse2 || f.ssse3 || f.sse41 || f.avx2 || f.neon);
    }
}

TEST(PlatformProcessor, NamesTheFamilyOfTheBestLevel) {
    struct named_case {
        bool sse2, ssse3, sse41, avx2, neon;
        const char* name;
    };
    const named_case cases[] = {
        {false, false, false, false, false, "reference"},
        {true, false, false, false, false, "SSE2"},
        {true, true, false, false, false, "SSE2"},  // the SSSE3 level runs the SSE2 kernels
        {true, true, true, false, false, "SSE4.1"},
        {true, true, true, true, false, "AVX2"},
        {false, false, false, false, true, "NEON"},
    };
    for (const named_case& c : cases) {
        platform::cpu_features f;
        f.sse2 = c.sse2;
        f.ssse3 = c.ssse3;
        f.sse41 = c.sse41;
        f.avx2 = c.avx2;
        f.neon = c.neon;
        EXPECT_STREQ(kalvo::platform::kernel_family_name(f), c.name);
    }
}

struct thread_record {
    std::atomic<int> runs{0};
    int value = 0;
};

unsigned record_run(void* arg) {
    auto* record = static_cast<thread_record*>(arg);
    record->value = 42;
    record->runs.fetch_add(1);
    return 0;
}

// A library the process has loaded is found by name, and its functions by
// theirs; a name that no loaded library has gives null, and nothing is
// loaded for it.
TEST(PlatformLoadedLibraries, FindsALoadedLibraryAndItsFunctions) {
    platform::loaded_library* lib = platform::find_loaded_library("kernel32.dll", "libc.so");
    ASSERT_NE(lib, nullptr);
#if defined(_WIN32)
    EXPECT_NE(platform::library_symbol(lib, "GetTickCount"), nullptr);
#else
    EXPECT_NE(platform::library_symbol(lib, "strlen"), nullptr);
#endif
    EXPECT_EQ(platform::library_symbol(lib, "kalvo_no_such_function"), nullptr);
    EXPECT_EQ(platform::find_loaded_library("kalvo-no-such.dll", "libkalvo-no-such"), nullptr);
    EXPECT_EQ(platform::library_symbol(nullptr, "strlen"), nullptr);
}

TEST(PlatformThreads, StartedThreadRunsItsProcedureOnceBeforeJoinReturns) {
    thread_record record;
    platform::thread* t = nullptr;
    ASSERT_EQ(platform::thread_start(&t, record_run, &record), 0);
    ASSERT_NE(t, nullptr);
    platform::thread_join(t);
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.value, 42);  // the join orders the thread's writes before ours
    platform::thread_close(t);
    platform::thread_close(nullptr);
}

TEST(PlatformThreads, SignalBeforeTheWaitIsKept) {
    platform::event* e = platform::event_create();
    ASSERT_NE(e, nullptr);
    platform::event_signal(e);
    platform::event_wait(e);  // returns at once: the signal was kept
    platform::event_close(e);
    platform::event_close(nullptr);
}

// The hand-over of the chroma worker: every signal releases exactly one wait,
// so worker and requester alternate strictly. An event that stayed signalled
// after a wait would let the worker run ahead and count twice.
struct ping_pong {
    platform::event* work = nullptr;
    platform::event* done = nullptr;
    int count = 0;  // written by the worker, read by the requester after done
    bool exit = false;
};

unsigned ping_pong_worker(void* arg) {
    auto* p = static_cast<ping_pong*>(arg);
    for (;;) {
        platform::event_wait(p->work);
        if (p->exit) {
            return 0;
        }
        ++p->count;
        platform::event_signal(p->done);
    }
}

TEST(PlatformThreads, AutoResetEventsHandOverOneRoundAtATime) {
    ping_pong p;
    p.done = platform::event_create();
    p.work = platform::event_create();
    ASSERT_NE(p.done, nullptr);
    ASSERT_NE(p.work, nullptr);
    platform::thread* t = nullptr;
    ASSERT_EQ(platform::thread_start(&t, ping_pong_worker, &p), 0);
    for (int round = 1; round <= 2000; ++round) {
        platform::event_signal(p.work);
        platform::event_wait(p.done);
        const int seen = p.count;
        if (seen != round) {
            ADD_FAILURE() << "after round " << round << " the worker counted " << seen;
            break;  // still end the worker below
        }
    }
    p.exit = true;
    platform::event_signal(p.work);
    platform::thread_join(t);
    platform::thread_close(t);
    platform::event_close(p.work);
    platform::event_close(p.done);
}

// Files in a folder of their own, removed with it.
class PlatformStreams : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        std::error_code ec;
        dir_ = std::filesystem::temp_directory_path(ec) /
               ("kalvo-platform-" + std::to_string(random()) + "-" + std::to_string(random()));
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(std::filesystem::create_directories(dir_, ec)) << ec.message();
    }
    void TearDown() override {
        for (std::FILE* f : open_) {
            std::fclose(f);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Opens a file that the fixture closes; null on failure.
    std::FILE* open(const std::string& file, const char* mode) {
        std::FILE* f = std::fopen(file.c_str(), mode);
        if (f) {
            open_.push_back(f);
        }
        return f;
    }

    // A file holding `bytes`, open for reading.
    std::FILE* file_with(const char* name, const std::string& bytes) {
        std::FILE* w = std::fopen(path(name).c_str(), "wb");
        if (!w) {
            return nullptr;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), w) == bytes.size();
        if (std::fclose(w) != 0 || !written) {
            return nullptr;
        }
        return open(path(name), "rb");
    }

private:
    std::filesystem::path dir_;
    std::vector<std::FILE*> open_;
};

TEST_F(PlatformStreams, RegularFileIsSearchableBeyondFourGibibytes) {
    std::FILE* f = file_with("frames.y4m", "0123456789");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(platform::is_regular_file(f));
    EXPECT_FALSE(platform::is_terminal(f));
    EXPECT_EQ(platform::file_size(f), 10);
    EXPECT_EQ(platform::stream_position(f), 0);

    // A position past 32 bits survives the round trip (nothing is written,
    // so the file keeps its size).
    const int64_t far = (int64_t{5} << 30) + 7;
    ASSERT_TRUE(platform::seek_stream(f, far));
    EXPECT_EQ(platform::stream_position(f), far);
    EXPECT_EQ(platform::file_size(f), 10);

    ASSERT_TRUE(platform::seek_stream(f, 3));
    EXPECT_EQ(platform::stream_position(f), 3);
    EXPECT_EQ(std::fgetc(f), '3');
    EXPECT_FALSE(platform::seek_stream(f, -1));
}

TEST_F(PlatformStreams, BinaryModeWritesNewlinesAsTheyAre) {
    std::FILE* w = open(path("text.y4m"), "w");  // a text-mode stream
    ASSERT_NE(w, nullptr);
    platform::set_binary_mode(w);
    ASSERT_GE(std::fputs("a\nb\r\n", w), 0);
    ASSERT_EQ(std::fflush(w), 0);
    EXPECT_EQ(platform::file_size(w), 5);
}

TEST_F(PlatformStreams, SameFileIsKnownByIdentityNotByName) {
    std::FILE* f = file_with("in.y4m", "x");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(file_with("other.y4m", "x"), nullptr);
    const std::string in = path("in.y4m");
    const std::string in_again = (std::filesystem::path(in).parent_path() / "." / "in.y4m").string();
    EXPECT_TRUE(platform::is_same_file(f, in.c_str()));
    EXPECT_TRUE(platform::is_same_file(f, in_again.c_str()));
    EXPECT_FALSE(platform::is_same_file(f, path("other.y4m").c_str()));
    EXPECT_FALSE(platform::is_same_file(f, path("missing.y4m").c_str()));
}

}  // namespace
