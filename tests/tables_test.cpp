// The tables a core draws at creation: geometry, the fixed order of the
// draws (a worked 16x16 example), reproducibility and size limits. Every core
// here is made by kalvo_create, so the tables come from the real path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/random.h"
#include "include/kalvo.h"
#include "tests/support.h"

namespace {

using kalvo::ref_info;

using kalvo_test::core_ptr;
using kalvo_test::create_core;
using kalvo_test::default_params;

// 8-bit clips of three frames: the frame count is part of the seed, and the
// worked example is drawn for three.
_kalvo_video_info_t video(int width, int height, int cws = 1, int chs = 1, int frames = 3) {
    return kalvo_test::video(width, height, 8, cws, chs, frames);
}

struct entry {
    int ref1;
    int ref2;
    int grain;
};

void expect_row(const ref_info* table, int32_t stride, int row, const std::vector<entry>& expected,
                const char* name) {
    for (std::size_t c = 0; c < expected.size(); ++c) {
        const ref_info& e = table[row * stride + static_cast<int32_t>(c)];
        EXPECT_EQ(e.ref1, expected[c].ref1) << name << " row " << row << " column " << c;
        EXPECT_EQ(e.ref2, expected[c].ref2) << name << " row " << row << " column " << c;
        EXPECT_EQ(e.grain_delta, expected[c].grain) << name << " row " << row << " column " << c;
    }
}

std::vector<int16_t> first(const int16_t* table, int n) { return {table, table + n}; }

// 16x16 4:2:0, 3 frames, dynamic grain, every other parameter at its default.
class TablesWorkedExample : public ::testing::Test {
protected:
    void SetUp() override {
        params = default_params();
        params.dynamic_grain = true;
        core = create_core(video(16, 16), params);
        ASSERT_NE(core, nullptr);
    }
    _kalvo_params_t params{};
    core_ptr core;
};

TEST_F(TablesWorkedExample, ReferenceEntries) {
    ASSERT_EQ(core->params.grainY, 256);
    ASSERT_EQ(core->params.grainC, 256);
    EXPECT_EQ(core->grain_frame_size(), 4096);
    expect_row(core->ref_info_y, core->ref_stride_luma(), 2,
               {{0, 0, 233}, {1, 0, 226}, {2, 2, 234}, {0, 0, -52}, {2, 0, -86}, {1, 2, 9}}, "y");
    expect_row(core->ref_info_cb, core->ref_stride_chroma(), 1,
               {{0, 0, 175}, {2, 2, -179}, {2, 0, 156}, {1, 2, 76}}, "cb");
    expect_row(core->ref_info_cr, core->ref_stride_chroma(), 1,
               {{0, 0, 161}, {2, 2, -26}, {2, 0, 99}, {1, 2, -215}}, "cr");

    uint32_t word = 0;
    std::memcpy(&word, &core->ref_info_y[2 * core->ref_stride_luma() + 2], sizeof(word));
    EXPECT_EQ(word, 0x00EA0202u);
}

TEST_F(TablesWorkedExample, GrainTablesAndOffsets) {
    EXPECT_EQ(first(core->grain_luma, 4), (std::vector<int16_t>{-41, -190, 106, -237}));
    EXPECT_EQ(first(core->grain_chroma, 4), (std::vector<int16_t>{203, -52, -218, 41}));
    ASSERT_NE(core->grain_offsets, nullptr);
    EXPECT_EQ(std::vector<int32_t>(core->grain_offsets, core->grain_offsets + 3),
              (std::vector<int32_t>{4704, 2528, 6288}));
}

TEST_F(TablesWorkedExample, RowZeroDrawsOnlyGrain) {
    // Replaying the draws of row 0 from the seed: 16 luma grain values, each
    // even column followed by a Cb and a Cr value, and no reference draw.
    kalvo::random_state s = kalvo::initial_random_state(params.seed, 16, 16, 3);
    const int32_t sy = core->ref_stride_luma();
    for (int j = 0; j < 16; ++j) {
        const int g = kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, s, 256, 1.0);
        EXPECT_EQ(core->ref_info_y[j].grain_delta, g) << j;
        EXPECT_EQ(core->ref_info_y[j].ref1, 0);
        EXPECT_EQ(core->ref_info_y[j].ref2, 0);
        if (j % 2 == 0) {
            EXPECT_EQ(core->ref_info_cb[j / 2].grain_delta,
                      kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, s, 256, 1.0));
            EXPECT_EQ(core->ref_info_cr[j / 2].grain_delta,
                      kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, s, 256, 1.0));
        }
    }
    // Row 1 starts with the next draw: its column 0 has distance 0 too.
    EXPECT_EQ(core->ref_info_y[sy].grain_delta,
              kalvo::random_sample(kalvo::RANDOM_ALGO_LCG, s, 256, 1.0));
}

TEST_F(TablesWorkedExample, DistancesStayInsideThePlane) {
    const int32_t sy = core->ref_stride_luma();
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const ref_info& e = core->ref_info_y[i * sy + j];
            const int edge = std::min({i, 15 - i, j, 15 - j});
            EXPECT_GE(e.ref1, 0);
            EXPECT_GE(e.ref2, 0);
            EXPECT_LE(e.ref1, edge) << i << "," << j;
            EXPECT_LE(e.ref2, edge) << i << "," << j;
        }
    }
    // Chroma entries repeat the distances of the luma position they sit on.
    const int32_t sc = core->ref_stride_chroma();
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            const ref_info& y = core->ref_info_y[2 * i * sy + 2 * j];
            for (const ref_info* t : {core->ref_info_cb, core->ref_info_cr}) {
                EXPECT_EQ(t[i * sc + j].ref1, y.ref1);
                EXPECT_EQ(t[i * sc + j].ref2, y.ref2);
            }
        }
    }
}

TEST_F(TablesWorkedExample, RebuildingGivesIdenticalTables) {
    const std::vector<ref_info> y(core->ref_info_y, core->ref_info_y + 16 * 16);
    const std::vector<int16_t> luma = first(core->grain_luma, 3 * 4096);
    const std::vector<int16_t> chroma = first(core->grain_chroma, 3 * 4096);
    ASSERT_TRUE(core->init_tables());
    EXPECT_EQ(std::memcmp(y.data(), core->ref_info_y, y.size() * sizeof(ref_info)), 0);
    EXPECT_EQ(first(core->grain_luma, 3 * 4096), luma);
    EXPECT_EQ(first(core->grain_chroma, 3 * 4096), chroma);
    EXPECT_EQ(core->grain_offsets[2], 6288);
}

TEST(TablesGeometry, StridesAndFrameSize) {
    struct geometry_case {
        int width;
        int height;
        int32_t stride_luma;
        int32_t stride_chroma;
        int64_t frame_size;
        int64_t table_entries;  // with dynamic grain
    };
    const geometry_case cases[] = {
        {1920, 1080, 1920, 960, 2211840, 6635520},
        {100, 20, 112, 64, 256 * 20, 3 * 256 * 20},
        {16, 16, 16, 16, 256 * 16, 3 * 256 * 16},
        {144, 16, 144, 80, 384 * 16, 3 * 384 * 16},
    };
    for (const geometry_case& c : cases) {
        _kalvo_params_t p = default_params();
        p.dynamic_grain = true;
        core_ptr core = create_core(video(c.width, c.height), p);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->ref_stride_luma(), c.stride_luma) << c.width;
        EXPECT_EQ(core->ref_stride_chroma(), c.stride_chroma) << c.width;
        EXPECT_EQ(core->grain_frame_size(), c.frame_size) << c.width;
        EXPECT_EQ(core->grain_table_entries(), c.table_entries) << c.width;
        // Every table and every frame's grain start is 16-byte aligned, and
        // each frame's window fits the three-frame grain table.
        for (const void* t : {static_cast<const void*>(core->ref_info_y),
                              static_cast<const void*>(core->ref_info_cb),
                              static_cast<const void*>(core->ref_info_cr),
                              static_cast<const void*>(core->grain_luma),
                              static_cast<const void*>(core->grain_chroma),
                              static_cast<const void*>(core->grain_offsets)}) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % 16, 0u);
        }
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(core->grain_offsets[f] % 16, 0);
            EXPECT_GE(core->grain_offsets[f], 0);
            EXPECT_LE(core->grain_offsets[f], 2 * c.frame_size);
        }
        // The last entry of each table is reachable (checked by the sanitizers).
        const int64_t last = core->grain_table_entries() - 1;
        EXPECT_GE(core->grain_luma[last], -256);
        EXPECT_GE(core->grain_chroma[last], -256);
    }
}

TEST(TablesGeometry, EntriesPastThePlaneWidthStayZero) {
    _kalvo_params_t p = default_params();
    // A core of width 112 has tables of the same sizes with every entry
    // drawn; freed first, its memory is likely to come back for the next
    // core, whose entries past its width must then be zeroed, not left over.
    create_core(video(112, 20), p).reset();
    core_ptr core = create_core(video(100, 20), p);
    ASSERT_NE(core, nullptr);
    const ref_info zero{0, 0, 0};
    for (int r = 0; r < 20; ++r) {
        for (int c = 100; c < 112; ++c) {
            EXPECT_EQ(std::memcmp(&core->ref_info_y[r * 112 + c], &zero, sizeof(zero)), 0);
        }
    }
    for (const ref_info* t : {core->ref_info_cb, core->ref_info_cr}) {
        for (int r = 0; r < 10; ++r) {
            for (int c = 50; c < 64; ++c) {
                EXPECT_EQ(std::memcmp(&t[r * 64 + c], &zero, sizeof(zero)), 0);
            }
        }
    }
    // Without dynamic grain there are no offsets.
    EXPECT_EQ(core->grain_offsets, nullptr);
}

TEST(TablesRange, ZeroDrawsNoReferenceDistance) {
    // With range 0 nothing depends on the reference generator, so cores with
    // different reference generators hold identical tables.
    _kalvo_params_t p = default_params();
    p.range = 0;
    p.random_algo_ref = kalvo::RANDOM_ALGO_XORSHIFT;
    core_ptr a = create_core(video(64, 32), p);
    p.random_algo_ref = kalvo::RANDOM_ALGO_GAUSSIAN;
    p.random_param_ref = 0.3;
    core_ptr b = create_core(video(64, 32), p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    bool any_grain = false;
    for (int k = 0; k < 32 * 64; ++k) {
        EXPECT_EQ(a->ref_info_y[k].ref1, 0);
        EXPECT_EQ(a->ref_info_y[k].ref2, 0);
        any_grain |= a->ref_info_y[k].grain_delta != 0;
    }
    EXPECT_TRUE(any_grain);
    EXPECT_EQ(std::memcmp(a->ref_info_y, b->ref_info_y, 32 * 64 * sizeof(ref_info)), 0);
    EXPECT_EQ(std::memcmp(a->ref_info_cb, b->ref_info_cb, 16 * 32 * sizeof(ref_info)), 0);
    EXPECT_EQ(std::memcmp(a->grain_luma, b->grain_luma, 256 * 32 * sizeof(int16_t)), 0);
    EXPECT_EQ(std::memcmp(a->grain_chroma, b->grain_chroma, 256 * 32 * sizeof(int16_t)), 0);
}

TEST(TablesRange, SampleModeOneDrawsOneVerticalDistance) {
    _kalvo_params_t p = default_params();
    p.sample_mode = 1;
    p.range = 31;
    core_ptr core = create_core(video(32, 80, 0, 0), p);
    ASSERT_NE(core, nullptr);
    bool edge_columns_used = false;
    for (int i = 0; i < 80; ++i) {
        for (int j = 0; j < 32; ++j) {
            const ref_info& e = core->ref_info_y[i * 32 + j];
            EXPECT_EQ(e.ref2, 0);
            EXPECT_LE(e.ref1, std::min({31, i, 79 - i}));
            edge_columns_used |= (j == 0 || j == 31) && e.ref1 > 0;
        }
    }
    // Only rows clip the distance in this mode.
    EXPECT_TRUE(edge_columns_used);
}

TEST(TablesReproducible, EqualRecordsGiveIdenticalTables) {
    for (int algo = 0; algo <= 2; ++algo) {
        _kalvo_params_t p = default_params();
        p.dynamic_grain = true;
        p.random_algo_ref = algo;
        p.random_algo_grain = algo;
        p.seed = 4242;
        const _kalvo_video_info_t vi = video(96, 48, 1, 0, 7);
        core_ptr a = create_core(vi, p);
        core_ptr b = create_core(vi, p);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const std::size_t y = 48 * 96 * sizeof(ref_info);
        const std::size_t c = 48 * 48 * sizeof(ref_info);
        const std::size_t g = static_cast<std::size_t>(a->grain_table_entries()) * sizeof(int16_t);
        EXPECT_EQ(std::memcmp(a->ref_info_y, b->ref_info_y, y), 0);
        EXPECT_EQ(std::memcmp(a->ref_info_cb, b->ref_info_cb, c), 0);
        EXPECT_EQ(std::memcmp(a->ref_info_cr, b->ref_info_cr, c), 0);
        EXPECT_EQ(std::memcmp(a->grain_luma, b->grain_luma, g), 0);
        EXPECT_EQ(std::memcmp(a->grain_chroma, b->grain_chroma, g), 0);
        EXPECT_EQ(std::memcmp(a->grain_offsets, b->grain_offsets, 7 * sizeof(int32_t)), 0);

        // A different seed gives different grain.
        p.seed = 4243;
        core_ptr other = create_core(vi, p);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(std::memcmp(a->grain_luma, other->grain_luma, g), 0);
    }
}

TEST(TablesChroma, UnstoredPositionsStillDraw) {
    // A core built directly (creation rejects such sizes) with an odd luma
    // size: the last luma row and column sit past the chroma plane, their
    // chroma values are drawn but not stored, and the grain tables that
    // follow come out as if they had been stored.
    _kalvo_params_t p = default_params();
    p.grainY *= 4;
    p.grainC *= 4;
    kalvo_core_t odd(video(17, 17), p);
    ASSERT_TRUE(odd.init_tables());
    EXPECT_EQ(odd.chroma_width(), 8);
    EXPECT_EQ(odd.chroma_height(), 8);

    // Replay the draw count: per luma position one grain value and the
    // reference draws, plus two chroma values on every even row and column.
    kalvo::random_state s = kalvo::initial_random_state(0, 17, 17, 3);
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            kalvo::random_sample(1, s, 256, 1.0);
            const int d = std::min({15, i, 16 - i, j, 16 - j});
            if (d > 0) {
                kalvo::random_sample(1, s, d, 1.0);
                kalvo::random_sample(1, s, d, 1.0);
            }
            if (i % 2 == 0 && j % 2 == 0) {
                kalvo::random_sample(1, s, 256, 1.0);
                kalvo::random_sample(1, s, 256, 1.0);
            }
        }
    }
    EXPECT_EQ(odd.grain_luma[0], kalvo::random_sample(1, s, 256, 1.0));
    EXPECT_EQ(odd.grain_luma[1], kalvo::random_sample(1, s, 256, 1.0));
    // Column 8 of the chroma tables lies past the plane and stays zero.
    for (const ref_info* t : {odd.ref_info_cb, odd.ref_info_cr}) {
        for (int r = 0; r < 8; ++r) {
            EXPECT_EQ(t[r * 16 + 8].grain_delta, 0);
            EXPECT_EQ(t[r * 16 + 8].ref1, 0);
        }
    }
}

TEST(TablesLimits, OversizedDescriptionsFailAsOutOfMemory) {
    struct limit_case {
        int width;
        int height;
        bool dynamic_grain;
    };
    const int32_t max = std::numeric_limits<int32_t>::max();
    const limit_case cases[] = {
        {max, 16, false},            // the luma stride itself would wrap
        {max - 15, 16, false},
        {16, max, false},            // frame size beyond int32
        {65536, 32768, false},       // 65664 * 32768 entries
        {65536, 10923, true},        // three frames' grain beyond int32
        {46336, 46336, false},
    };
    for (const limit_case& c : cases) {
        _kalvo_params_t p = default_params();
        p.dynamic_grain = c.dynamic_grain;
        const _kalvo_video_info_t vi = video(c.width, c.height, 0, 0);
        kalvo_core_t* core = reinterpret_cast<kalvo_core_t*>(0x1);
        char msg[64] = "stale";
        EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, sizeof(msg), INTERFACE_VERSION),
                  RESULT_OUT_OF_MEMORY)
            << c.width << "x" << c.height;
        EXPECT_EQ(core, nullptr);
        EXPECT_STREQ(msg, "");
    }
}

TEST(TablesLimits, FailedAllocationLeavesNoTable) {
    // Fail each of the six allocations of a dynamic-grain build in turn.
    _kalvo_params_t p = default_params();
    p.dynamic_grain = true;
    p.grainY *= 4;
    p.grainC *= 4;
    for (int n = 0; n < 6; ++n) {
        kalvo_core_t core(video(32, 16), p);
        kalvo::platform::set_allocation_failure_countdown(n);
        const bool built = core.init_tables();
        kalvo::platform::set_allocation_failure_countdown(-1);
        EXPECT_FALSE(built) << n;
        EXPECT_EQ(core.ref_info_y, nullptr);
        EXPECT_EQ(core.ref_info_cb, nullptr);
        EXPECT_EQ(core.ref_info_cr, nullptr);
        EXPECT_EQ(core.grain_luma, nullptr);
        EXPECT_EQ(core.grain_chroma, nullptr);
        EXPECT_EQ(core.grain_offsets, nullptr);
    }
}

TEST(TablesThreads, CoresBuiltAtOnceHoldTheSameTables) {
    // Each build draws from a state of its own, so cores created on several
    // threads at the same time equal one created alone.
    _kalvo_params_t p = default_params();
    p.dynamic_grain = true;
    p.random_algo_grain = kalvo::RANDOM_ALGO_GAUSSIAN;
    const _kalvo_video_info_t vi = video(128, 64);
    core_ptr alone = create_core(vi, p);
    ASSERT_NE(alone, nullptr);
    const std::size_t g = static_cast<std::size_t>(alone->grain_table_entries()) * sizeof(int16_t);

    constexpr int thread_count = 4;
    kalvo_core_t* cores[thread_count] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            kalvo_create(&vi, &p, &cores[t], nullptr, 0, INTERFACE_VERSION);
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::vector<core_ptr> built(cores, cores + thread_count);
    for (const core_ptr& core : built) {
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(std::memcmp(core->ref_info_y, alone->ref_info_y, 64 * 128 * sizeof(ref_info)), 0);
        EXPECT_EQ(std::memcmp(core->ref_info_cr, alone->ref_info_cr, 32 * 64 * sizeof(ref_info)), 0);
        EXPECT_EQ(std::memcmp(core->grain_luma, alone->grain_luma, g), 0);
        EXPECT_EQ(std::memcmp(core->grain_chroma, alone->grain_chroma, g), 0);
        EXPECT_EQ(std::memcmp(core->grain_offsets, alone->grain_offsets, 3 * sizeof(int32_t)), 0);
    }
}

// Builds of one description drawn in one pass and in parts on several
// threads: the parts start from states found by jumping ahead, wherever a
// stretch of the draws uses one uniform generator, and must give every entry
// of the single pass.
struct split_case {
    const char* name;
    int width;
    int height;
    int cws;
    int chs;
    int sample_mode;
    int range;
    int algo_ref;
    int algo_grain;
    bool dynamic_grain;
};

const split_case split_cases[] = {
    {"defaults", 640, 360, 1, 1, 2, 15, 1, 1, false},
    {"dynamic grain", 640, 360, 1, 1, 2, 15, 1, 1, true},
    {"sample mode 1", 640, 360, 1, 1, 1, 15, 1, 1, false},
    {"range 0", 640, 360, 1, 1, 2, 0, 1, 1, false},
    {"xorshift", 640, 360, 1, 1, 2, 31, 0, 0, true},
    {"xorshift distances, LCG grain", 640, 360, 1, 1, 2, 15, 0, 1, false},
    {"LCG distances, xorshift grain", 640, 360, 1, 1, 1, 15, 1, 0, false},
    {"Gaussian distances", 320, 240, 1, 1, 2, 15, 2, 1, true},
    {"Gaussian grain", 320, 240, 1, 1, 2, 15, 1, 2, false},
    {"Gaussian distances, no distance drawn", 320, 240, 1, 1, 2, 0, 2, 0, false},
    {"4:4:4", 500, 300, 0, 0, 2, 15, 1, 1, false},
    {"4:2:2", 500, 300, 1, 0, 2, 15, 1, 1, false},
    {"4:1:1 odd size", 1001, 301, 2, 0, 2, 15, 1, 1, true},
    {"4:2:0 odd size", 641, 361, 1, 1, 1, 15, 1, 1, false},
    {"one row per part", 4096, 64, 1, 1, 2, 31, 1, 1, false},
    {"two rows", 3000, 2, 1, 1, 2, 15, 1, 1, false},
    {"three rows", 3000, 3, 1, 1, 2, 15, 1, 1, false},
    {"two columns", 2, 3000, 1, 1, 2, 15, 1, 1, false},
};

// A core built directly, so that odd sizes (which creation refuses) and
// every number of threads can be tried.
std::unique_ptr<kalvo_core_t> build(const split_case& c, int threads) {
    _kalvo_params_t p = default_params();
    p.sample_mode = c.sample_mode;
    p.range = c.range;
    p.random_algo_ref = c.algo_ref;
    p.random_algo_grain = c.algo_grain;
    p.dynamic_grain = c.dynamic_grain;
    p.grainY *= 4;
    p.grainC *= 4;
    p.seed = 77;
    auto core = std::make_unique<kalvo_core_t>(video(c.width, c.height, c.cws, c.chs, 5), p);
    if (!core->init_tables(threads)) {
        return nullptr;
    }
    return core;
}

void expect_same_tables(const kalvo_core_t& a, const kalvo_core_t& b, const std::string& what) {
    const std::size_t y = static_cast<std::size_t>(a.ref_stride_luma()) * a.video_info.height;
    const std::size_t c = static_cast<std::size_t>(a.ref_stride_chroma()) * a.chroma_height();
    const std::size_t g = static_cast<std::size_t>(a.grain_table_entries());
    EXPECT_EQ(std::memcmp(a.ref_info_y, b.ref_info_y, y * sizeof(ref_info)), 0) << what;
    EXPECT_EQ(std::memcmp(a.ref_info_cb, b.ref_info_cb, c * sizeof(ref_info)), 0) << what;
    EXPECT_EQ(std::memcmp(a.ref_info_cr, b.ref_info_cr, c * sizeof(ref_info)), 0) << what;
    EXPECT_EQ(std::memcmp(a.grain_luma, b.grain_luma, g * sizeof(int16_t)), 0) << what;
    EXPECT_EQ(std::memcmp(a.grain_chroma, b.grain_chroma, g * sizeof(int16_t)), 0) << what;
    ASSERT_EQ(a.grain_offsets == nullptr, b.grain_offsets == nullptr) << what;
    if (a.grain_offsets) {
        EXPECT_EQ(std::memcmp(a.grain_offsets, b.grain_offsets, 5 * sizeof(int32_t)), 0) << what;
    }
}

TEST(TablesThreads, PartsDrawnSideBySideEqualOnePass) {
    for (const split_case& c : split_cases) {
        const auto one_pass = build(c, 0);
        ASSERT_NE(one_pass, nullptr) << c.name;
        for (const int threads : {1, 3, 16}) {
            const auto parts = build(c, threads);
            ASSERT_NE(parts, nullptr) << c.name;
            expect_same_tables(*one_pass, *parts, std::string(c.name) + ", " +
                                                      std::to_string(threads) + " threads");
        }
    }
}

TEST(TablesThreads, CreationDrawsTheOnePassTables) {
    // kalvo_create draws on as many threads as there are processors; a
    // 1080p core comes out as the single pass, the worked example's seed
    // state and all.
    _kalvo_params_t p = default_params();
    p.dynamic_grain = true;
    const _kalvo_video_info_t vi = video(1920, 1080, 1, 1, 100);
    core_ptr created = create_core(vi, p);
    ASSERT_NE(created, nullptr);
    kalvo_core_t one_pass(created->video_info, created->params);
    ASSERT_TRUE(one_pass.init_tables(0));
    expect_same_tables(*created, one_pass, "1080p");
}

}  // namespace
