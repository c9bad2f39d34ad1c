// Plane processing: the block the core hands its kernel for each plane, the
// pass-through copy, and the public interface end to end on real frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "kalvo.h"
#include "kernels/kernel.h"

namespace {

// A kernel that records what it was given instead of debanding.
struct recording {
    int calls = 0;
    kalvo::process_plane_params block{};
    kalvo::process_plane_context* context = nullptr;
};
recording recorded;

void recording_kernel(const kalvo::process_plane_params* params, kalvo::process_plane_context* context) {
    ++recorded.calls;
    recorded.block = *params;
    recorded.context = context;
}

_kalvo_params_t default_params() {
    _kalvo_params_t p;
    EXPECT_EQ(kalvo_params_init_defaults(&p, INTERFACE_VERSION), RESULT_SUCCESS);
    return p;
}

_kalvo_video_info_t video(int width, int height, int depth, int cws = 1, int chs = 1, int frames = 10) {
    _kalvo_video_info_t vi{};
    vi.width = width;
    vi.height = height;
    vi.chroma_width_subsampling = cws;
    vi.chroma_height_subsampling = chs;
    vi.pixel_mode = depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    vi.depth = depth;
    vi.num_frames = frames;
    return vi;
}

struct core_deleter {
    void operator()(kalvo_core_t* core) const { kalvo_destroy(core); }
};
using core_ptr = std::unique_ptr<kalvo_core_t, core_deleter>;

core_ptr create(const _kalvo_video_info_t& vi, const _kalvo_params_t& params) {
    kalvo_core_t* core = nullptr;
    char msg[256] = "";
    const int rc = kalvo_create(&vi, &params, &core, msg, sizeof(msg), INTERFACE_VERSION);
    EXPECT_EQ(rc, RESULT_SUCCESS) << msg;
    return core_ptr(core);
}

// A core whose kernel only records its block.
core_ptr create_recording(const _kalvo_video_info_t& vi, const _kalvo_params_t& params) {
    core_ptr core = create(vi, params);
    if (core) {
        core->kernel = &recording_kernel;
    }
    recorded = recording{};
    return core;
}

// ------------------------------------------------------------ the block

TEST(PlaneBlock, DescribesEachPlaneOfA420Frame) {
    _kalvo_params_t params = default_params();
    params.Y = 10;
    params.Cb = 20;
    params.Cr = 30;
    params.output_depth = 10;
    core_ptr core = create_recording(video(1920, 1080, 8), params);
    ASSERT_TRUE(core);
    std::vector<uint8_t> src(100), dst(100);

    struct expected_plane {
        kalvo_plane plane;
        int32_t width, height, stride, threshold;
        uint8_t ws, hs;
        const kalvo::ref_info* info;
        const int16_t* grain;
        kalvo::process_plane_context* context;
    };
    const expected_plane planes[] = {
        {PLANE_Y, 1920, 1080, 1920, 40, 0, 0, core->ref_info_y, core->grain_luma, &core->context_y},
        {PLANE_CB, 960, 540, 960, 80, 1, 1, core->ref_info_cb, core->grain_chroma, &core->context_cb},
        {PLANE_CR, 960, 540, 960, 120, 1, 1, core->ref_info_cr, core->grain_chroma, &core->context_cr},
    };
    for (const expected_plane& e : planes) {
        recorded.calls = 0;
        ASSERT_EQ(kalvo_process_plane(core.get(), 3, e.plane, dst.data(), -77, src.data(), 123), RESULT_SUCCESS);
        ASSERT_EQ(recorded.calls, 1);
        const kalvo::process_plane_params& b = recorded.block;
        EXPECT_EQ(b.src_plane_ptr, src.data());
        EXPECT_EQ(b.src_pitch, 123);
        EXPECT_EQ(b.dst_plane_ptr, dst.data());
        EXPECT_EQ(b.dst_pitch, -77);
        EXPECT_EQ(b.plane_width_in_pixels, e.width);
        EXPECT_EQ(b.plane_height_in_pixels, e.height);
        EXPECT_EQ(b.input_mode, LOW_BIT_DEPTH);
        EXPECT_EQ(b.input_depth, 8);
        EXPECT_EQ(b.output_mode, HIGH_BIT_DEPTH_NATIVE);
        EXPECT_EQ(b.output_depth, 10);
        EXPECT_EQ(b.threshold, e.threshold);
        EXPECT_EQ(b.info_ptr_base, e.info);
        EXPECT_EQ(b.info_stride, e.stride);
        EXPECT_EQ(b.grain_buffer, e.grain);
        EXPECT_EQ(b.grain_buffer_stride, e.stride);
        EXPECT_EQ(b.plane, static_cast<int32_t>(e.plane));
        EXPECT_EQ(b.width_subsampling, e.ws);
        EXPECT_EQ(b.height_subsampling, e.hs);
        EXPECT_EQ(b.pixel_max, 0xFFFF);
        EXPECT_EQ(b.pixel_min, 0);
        EXPECT_EQ(b.context, e.context);
        EXPECT_EQ(recorded.context, e.context);
    }
}

TEST(PlaneBlock, ChromaStrideIsTheWidthRoundedUpTo16) {
    core_ptr core = create_recording(video(1000, 64, 8), default_params());
    ASSERT_TRUE(core);
    uint8_t buffer[16] = {};
    ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_CB, buffer, 0, buffer, 0), RESULT_SUCCESS);
    EXPECT_EQ(recorded.block.plane_width_in_pixels, 500);
    EXPECT_EQ(recorded.block.info_stride, 512);
    EXPECT_EQ(recorded.block.grain_buffer_stride, 512);
    ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer, 0, buffer, 0), RESULT_SUCCESS);
    EXPECT_EQ(recorded.block.info_stride, 1008);
}

TEST(PlaneBlock, OutputModeFollowsTheOutputDepth) {
    for (int depth : {8, 9, 12, 16}) {
        _kalvo_params_t params = default_params();
        params.output_depth = depth;
        core_ptr core = create_recording(video(32, 32, 8), params);
        ASSERT_TRUE(core);
        uint8_t buffer[16] = {};
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer, 0, buffer, 0), RESULT_SUCCESS);
        EXPECT_EQ(recorded.block.output_depth, depth);
        EXPECT_EQ(recorded.block.output_mode, depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH);
    }
}

TEST(PlaneBlock, KeepTvRangeSetsTheClampLimits) {
    struct limits {
        bool tv;
        kalvo_plane plane;
        int32_t max, min;
    };
    for (const limits& k : {limits{true, PLANE_Y, 60160, 4096}, limits{true, PLANE_CB, 61440, 4096},
                            limits{true, PLANE_CR, 61440, 4096}, limits{false, PLANE_Y, 65535, 0},
                            limits{false, PLANE_CB, 65535, 0}, limits{false, PLANE_CR, 65535, 0}}) {
        _kalvo_params_t params = default_params();
        params.keep_tv_range = k.tv;
        core_ptr core = create_recording(video(32, 32, 10), params);
        ASSERT_TRUE(core);
        uint8_t buffer[16] = {};
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, k.plane, buffer, 0, buffer, 0), RESULT_SUCCESS);
        EXPECT_EQ(recorded.block.pixel_max, k.max) << k.tv << " plane " << k.plane;
        EXPECT_EQ(recorded.block.pixel_min, k.min) << k.tv << " plane " << k.plane;
    }
}

TEST(PlaneBlock, MissingPlanesAreRefused) {
    core_ptr core = create_recording(video(32, 32, 8), default_params());
    ASSERT_TRUE(core);
    uint8_t buffer[32 * 32];
    std::memset(buffer, 0x5A, sizeof(buffer));
    EXPECT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, nullptr, 32, buffer, 32), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer, 32, nullptr, 32), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(recorded.calls, 0);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
}

// ------------------------------------------------------------ pass-through

// A plane with distinct bytes, its own row padding and a destination whose
// padding must survive the copy.
struct copy_planes {
    size_t row_bytes;
    int32_t rows;
    int32_t src_pitch, dst_pitch;
    std::vector<uint8_t> src, dst;

    copy_planes(size_t row, int32_t h, int32_t sp, int32_t dp)
        : row_bytes(row), rows(h), src_pitch(sp), dst_pitch(dp),
          src(static_cast<size_t>(std::abs(sp)) * h), dst(static_cast<size_t>(std::abs(dp)) * h, 0xC3) {
        std::mt19937 gen(5);
        for (uint8_t& b : src) b = static_cast<uint8_t>(gen());
    }
    // First row of each plane: the last row in memory for a negative pitch.
    const uint8_t* src_first() const { return src.data() + (src_pitch < 0 ? src.size() - std::abs(src_pitch) : 0); }
    uint8_t* dst_first() { return dst.data() + (dst_pitch < 0 ? dst.size() - std::abs(dst_pitch) : 0); }

    void expect_copied() {
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* s = src_first() + static_cast<ptrdiff_t>(r) * src_pitch;
            const uint8_t* d = dst_first() + static_cast<ptrdiff_t>(r) * dst_pitch;
            ASSERT_EQ(0, std::memcmp(s, d, row_bytes)) << "row " << r;
            for (size_t k = row_bytes; k < static_cast<size_t>(std::abs(dst_pitch)); ++k)
                ASSERT_EQ(d[k], 0xC3) << "padding of row " << r;
        }
    }
};

struct pass_case {
    const char* name;
    int depth;
    int output_depth;  // -1: the input depth
    int luma_threshold, luma_grain, chroma_threshold, chroma_grain;
    bool luma_copied, chroma_copied;
};

class PassThrough : public ::testing::TestWithParam<pass_case> {};

TEST_P(PassThrough, CopiesExactlyWhenNothingChanges) {
    const pass_case& k = GetParam();
    for (int sample_mode : {1, 2}) {
        for (int range : {0, 31}) {
            _kalvo_params_t params = default_params();
            params.Y = static_cast<uint16_t>(k.luma_threshold);
            params.grainY = k.luma_grain;
            params.Cb = params.Cr = static_cast<uint16_t>(k.chroma_threshold);
            params.grainC = k.chroma_grain;
            params.output_depth = k.output_depth;
            params.sample_mode = sample_mode;
            params.range = range;
            core_ptr core = create_recording(video(48, 32, k.depth), params);
            ASSERT_TRUE(core);
            for (kalvo_plane plane : {PLANE_Y, PLANE_CB, PLANE_CR}) {
                const bool luma = plane == PLANE_Y;
                const int32_t width = luma ? 48 : 24, height = luma ? 32 : 16;
                const size_t row = static_cast<size_t>(width) * (k.depth == 8 ? 1 : 2);
                copy_planes planes(row, height, static_cast<int32_t>(row) + 6, static_cast<int32_t>(row) + 10);
                recorded.calls = 0;
                ASSERT_EQ(kalvo_process_plane(core.get(), 0, plane, planes.dst_first(), planes.dst_pitch,
                                              planes.src_first(), planes.src_pitch),
                          RESULT_SUCCESS);
                if (luma ? k.luma_copied : k.chroma_copied) {
                    EXPECT_EQ(recorded.calls, 0) << k.name << " plane " << plane;
                    planes.expect_copied();
                } else {
                    EXPECT_EQ(recorded.calls, 1) << k.name << " plane " << plane;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, PassThrough,
    ::testing::Values(pass_case{"luma only", 8, -1, 0, 0, 64, 0, true, false},
                      pass_case{"chroma grain", 8, 8, 0, 0, 0, 1, true, false},
                      pass_case{"luma grain", 8, -1, 0, 1, 0, 0, false, true},
                      pass_case{"luma threshold", 10, -1, 1, 0, 0, 0, false, true},
                      pass_case{"all zero", 12, -1, 0, 0, 0, 0, true, true},
                      pass_case{"depth change", 8, 16, 0, 0, 0, 0, false, false},
                      pass_case{"depth drop", 10, 8, 0, 0, 0, 0, false, false},
                      pass_case{"sixteen bits", 16, 16, 0, 0, 0, 0, true, true}),
    [](const ::testing::TestParamInfo<pass_case>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// A 16-bit row is twice the width in bytes, whether the pitches equal the
// row size (one block move) or not (row by row, also bottom-up).
TEST(PassThrough, SixteenBitRowsMoveTwiceTheWidth) {
    _kalvo_params_t params = default_params();
    params.Y = 0;
    params.grainY = 0;
    core_ptr core = create_recording(video(40, 20, 16), params);
    ASSERT_TRUE(core);
    const int32_t row = 80;
    struct pitches {
        int32_t src, dst;
    };
    for (const pitches& p : {pitches{row, row}, pitches{row, row + 2}, pitches{row + 4, row},
                             pitches{-row, -row}, pitches{-row - 8, row}}) {
        copy_planes planes(row, 20, p.src, p.dst);
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, planes.dst_first(), p.dst, planes.src_first(), p.src),
                  RESULT_SUCCESS);
        planes.expect_copied();
        if (p.src == row && p.dst == row) {
            EXPECT_EQ(planes.src, planes.dst);
        }
    }
    EXPECT_EQ(recorded.calls, 0);
}

}  // namespace
