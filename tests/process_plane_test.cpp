// Plane processing: the block the core hands its kernel for each plane, the
// pass-through copy, and the public interface end to end on real frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "include/kalvo.h"
#include "kernels/kernel.h"
#include "kernels/offset_cache.h"
#include "kernels/output_stage.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

// A kernel that records what it was given instead of debanding.
struct recording {
    // Tells a run of the kernel from a pass-through copy or a refused call, both of which leave it
    // at 0.
    int calls = 0;
    kalvo::process_plane_params block{};
    // The kernel's second argument, kept apart from block.context so that a test can check that
    // both carry the same pointer.
    kalvo::process_plane_context* context = nullptr;
};
// A single global, because the kernel is a plain function that gets no pointer to test data. Tests
// that read it must make their plane calls from one thread.
recording recorded;

void recording_kernel(const kalvo::process_plane_params* params, kalvo::process_plane_context* context) {
    ++recorded.calls;
    // Copied by value, so the block can be read after the plane call returns. The pointers inside
    // it still refer to the core's tables and the caller's buffers, which have to outlive the
    // checks.
    recorded.block = *params;
    recorded.context = context;
}

using kalvo_test::core_ptr;
using kalvo_test::create_core;
using kalvo_test::default_params;
using kalvo_test::load_sample;
using kalvo_test::store_sample;
using kalvo_test::video;

// A core whose kernel only records its block.
core_ptr create_recording(const _kalvo_video_info_t& vi, const _kalvo_params_t& params) {
    // The core is built in the normal way and only its kernel is swapped afterwards, so the
    // tables, strides and contexts a test sees are the real ones. A failed creation is handed back
    // as a null pointer for the caller's ASSERT_TRUE.
    core_ptr core = create_core(vi, params);
    if (core) {
        core->kernel = &recording_kernel;
    }
    // Clears what an earlier core recorded. Tests that count calls per plane on one core reset the
    // counter again themselves.
    recorded = recording{};
    return core;
}

// A source and a destination for the recording kernel, which reads neither;
// the core still refuses planes that share bytes. With pitch 0 a plane spans
// one row, of at most 4000 bytes in these tests.
struct apart_planes {
    std::vector<uint8_t> src = std::vector<uint8_t>(4096);
    std::vector<uint8_t> dst = std::vector<uint8_t>(4096);
};

// ------------------------------------------------------------ the block

TEST(PlaneBlock, DescribesEachPlaneOfA420Frame) {
    _kalvo_params_t params = default_params();
    params.Y = 10;
    params.Cb = 20;
    params.Cr = 30;
    params.output_depth = 10;
    core_ptr core = create_recording(video(1920, 1080, 8), params);
    ASSERT_TRUE(core);
    // The planes as the pitches below spread them (123 * 1079 + 1920 bytes
    // of source; 77 * 1079 bytes before the destination's first row and
    // 2 * 1920 after it), apart in one block.
    std::vector<uint8_t> block(240000);
    uint8_t* const src = block.data();
    uint8_t* const dst = block.data() + 230000;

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
        ASSERT_EQ(kalvo_process_plane(core.get(), 3, e.plane, dst, -77, src, 123), RESULT_SUCCESS);
        ASSERT_EQ(recorded.calls, 1);
        const kalvo::process_plane_params& b = recorded.block;
        EXPECT_EQ(b.src_plane_ptr, src);
        EXPECT_EQ(b.src_pitch, 123);
        EXPECT_EQ(b.dst_plane_ptr, dst);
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
        EXPECT_EQ(b.width_subsampling, e.ws);
        EXPECT_EQ(b.height_subsampling, e.hs);
        EXPECT_EQ(b.pixel_max, 0xFFFF);
        EXPECT_EQ(b.pixel_min, 0);
        EXPECT_EQ(recorded.context, e.context);
        // Error diffusion, the default: the call's error rows.
        EXPECT_NE(b.diffusion_storage, nullptr);
    }
}

TEST(PlaneBlock, ChromaStrideIsTheWidthRoundedUpTo16) {
    core_ptr core = create_recording(video(1000, 64, 8), default_params());
    ASSERT_TRUE(core);
    apart_planes buffer;
    ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_CB, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
    EXPECT_EQ(recorded.block.plane_width_in_pixels, 500);
    EXPECT_EQ(recorded.block.info_stride, 512);
    EXPECT_EQ(recorded.block.grain_buffer_stride, 512);
    ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
    EXPECT_EQ(recorded.block.info_stride, 1008);
}

TEST(PlaneBlock, OutputModeFollowsTheOutputDepth) {
    for (int depth : {8, 9, 12, 16}) {
        _kalvo_params_t params = default_params();
        params.output_depth = depth;
        core_ptr core = create_recording(video(32, 32, 8), params);
        ASSERT_TRUE(core);
        apart_planes buffer;
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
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
        apart_planes buffer;
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, k.plane, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
        EXPECT_EQ(recorded.block.pixel_max, k.max) << k.tv << " plane " << k.plane;
        EXPECT_EQ(recorded.block.pixel_min, k.min) << k.tv << " plane " << k.plane;
    }
}

TEST(PlaneBlock, MissingPlanesAreRefused) {
    core_ptr core = create_recording(video(32, 32, 8), default_params());
    ASSERT_TRUE(core);
    uint8_t buffer[32 * 32];
    // A known fill makes a stray write visible: after both refused calls each byte must still be
    // 0x5A.
    std::memset(buffer, 0x5A, sizeof(buffer));
    EXPECT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, nullptr, 32, buffer, 32), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, buffer, 32, nullptr, 32), RESULT_INVALID_ARGUMENT);
    // The refusal has to come before the kernel is called, since a kernel would be given the null
    // plane pointer.
    EXPECT_EQ(recorded.calls, 0);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
}

// ------------------------------------------------------------ pass-through

// A plane with distinct bytes, its own row padding and a destination whose
// padding must survive the copy.
struct copy_planes {
    size_t row_bytes;
    int32_t rows;
    // Signed byte distances from one row to the next. A negative pitch means the rows run upwards
    // in memory; the buffers are sized from its absolute value.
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
    // With pitch -80 and 20 rows the buffer holds 1600 bytes and the first row starts at 1520.
    // Adding 19 * -80 then brings the last row to offset 0.
    uint8_t* dst_first() { return dst.data() + (dst_pitch < 0 ? dst.size() - std::abs(dst_pitch) : 0); }

    // Walks the rows in picture order with the signed pitches, so the same loop serves top-down
    // and bottom-up planes. Only row_bytes of each row are compared with the source; the rest of
    // the destination row must keep its 0xC3 fill. An ASSERT that fails here leaves this function
    // but not the test that called it.
    void expect_copied() {
        for (int32_t r = 0; r < rows; ++r) {
            const uint8_t* s = src_first() + static_cast<ptrdiff_t>(r) * src_pitch;
            const uint8_t* d = dst_first() + static_cast<ptrdiff_t>(r) * dst_pitch;
            ASSERT_EQ(0, std::memcmp(s, d, row_bytes)) << "row " << r;
            // Runs from the end of the samples to the full pitch, and not at all when the pitch
            // equals the row size.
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
    // The expected outcome for each plane kind: true means the plane is copied without a kernel
    // call, false means the kernel runs exactly once.
    bool luma_copied, chroma_copied;
};

class PassThrough : public ::testing::TestWithParam<pass_case> {};

TEST_P(PassThrough, CopiesExactlyWhenNothingChanges) {
    const pass_case& k = GetParam();
    // Neither the sample mode nor the range may influence the choice between copy and kernel.
    // Range 0 in particular does not turn a plane with a threshold or grain into a copy.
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
                // Samples deeper than 8 bits take two bytes, so a luma row of 48 samples is 48
                // bytes at depth 8 and 96 at depth 10.
                const size_t row = static_cast<size_t>(width) * (k.depth == 8 ? 1 : 2);
                // Two different pitches, both larger than the row, leave padding to check and
                // expose a copy that steps both planes by the same distance. A 48-byte row gets
                // pitches 54 and 58.
                copy_planes planes(row, height, static_cast<int32_t>(row) + 6, static_cast<int32_t>(row) + 10);
                // create_recording clears the counter once per core, but three planes go through
                // this one, so it is reset for each.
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
    [](const ::testing::TestParamInfo<pass_case>& c) {
        std::string name = c.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// A 16-bit row is twice the width in bytes, whether the pitches equal the
// row size (one block move) or not (row by row, also bottom-up).
TEST(PassThrough, SixteenBitRowsMoveTwiceTheWidth) {
    _kalvo_params_t params = default_params();
    // With the luma threshold and grain at 0, plane Y takes the copy path. Only that plane is
    // processed below, so the chroma parameters don't matter.
    params.Y = 0;
    params.grainY = 0;
    core_ptr core = create_recording(video(40, 20, 16), params);
    ASSERT_TRUE(core);
    const int32_t row = 80;
    struct pitches {
        int32_t src, dst;
    };
    // In order: no padding at all, padding in the destination only, padding in the source only,
    // both planes bottom-up, and a padded bottom-up source into a top-down destination, where the
    // row order in memory is reversed.
    for (const pitches& p : {pitches{row, row}, pitches{row, row + 2}, pitches{row + 4, row},
                             pitches{-row, -row}, pitches{-row - 8, row}}) {
        copy_planes planes(row, 20, p.src, p.dst);
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, planes.dst_first(), p.dst, planes.src_first(), p.src),
                  RESULT_SUCCESS);
        planes.expect_copied();
        // Without padding and with both planes running the same way, the two buffers must match
        // byte for byte as a whole.
        if (p.src == row && p.dst == row) {
            EXPECT_EQ(planes.src, planes.dst);
        }
    }
    // The counter is not reset inside the loop, so this covers all five copies.
    EXPECT_EQ(recorded.calls, 0);
}

// What a passed-through plane is: copied as it stands. keep_tv_range does
// not clamp it, and words with bits above the depth keep them.
TEST(PassThrough, CopiesAsItStandsWhateverKeepTvRangeAndHighBits) {
    for (int depth : {8, 10, 15}) {
        SCOPED_TRACE(depth);
        _kalvo_params_t params = default_params();
        params.Y = params.Cb = params.Cr = 0;
        params.grainY = params.grainC = 0;
        params.keep_tv_range = true;
        core_ptr core = create_recording(video(32, 16, depth), params);
        ASSERT_TRUE(core);
        const size_t bytes = depth == 8 ? 1 : 2;
        const int32_t row = static_cast<int32_t>(32 * bytes);
        std::vector<uint8_t> src(static_cast<size_t>(row) * 16), dst(src.size(), 0x5A);
        // Black below TV range, full white above it, and words beyond the
        // depth (0xFFFF, 0x8001) on every row.
        const uint16_t words[] = {0x0000, 0xFFFF, 0x8001, 0x00FF, 0x0001, 0x7FFF};
        for (size_t i = 0; i < src.size() / bytes; ++i) {
            const uint16_t w = words[i % 6];
            src[i * bytes] = static_cast<uint8_t>(w);
            if (bytes == 2) src[i * bytes + 1] = static_cast<uint8_t>(w >> 8);
        }
        recorded.calls = 0;
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, dst.data(), row, src.data(), row),
                  RESULT_SUCCESS);
        EXPECT_EQ(recorded.calls, 0);
        EXPECT_EQ(dst, src);
    }
}

// ------------------------------------------------------------ dynamic grain

TEST(PlaneBlock, DynamicGrainAdvancesByTheFramesOffset) {
    _kalvo_params_t params = default_params();
    params.dynamic_grain = true;
    core_ptr core = create_recording(video(64, 32, 8, 1, 1, 100), params);
    ASSERT_TRUE(core);
    ASSERT_NE(core->grain_offsets, nullptr);
    apart_planes buffer;
    const auto grain_of = [&](int frame, kalvo_plane plane) {
        EXPECT_EQ(kalvo_process_plane(core.get(), frame, plane, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
        return recorded.block.grain_buffer;
    };
    const int32_t* offsets = core->grain_offsets;
    EXPECT_EQ(grain_of(5, PLANE_Y), core->grain_luma + offsets[5]);
    EXPECT_EQ(grain_of(105, PLANE_Y), core->grain_luma + offsets[5]);
    EXPECT_EQ(grain_of(5, PLANE_CB), core->grain_chroma + offsets[5]);
    EXPECT_EQ(grain_of(105, PLANE_CR), core->grain_chroma + offsets[5]);
    EXPECT_EQ(grain_of(99, PLANE_Y), core->grain_luma + offsets[99]);
    EXPECT_EQ(grain_of(100, PLANE_Y), core->grain_luma + offsets[0]);
    // A negative frame index wraps like any other into 0..num_frames-1.
    EXPECT_EQ(grain_of(-95, PLANE_Y), core->grain_luma + offsets[5]);
    EXPECT_EQ(grain_of(-1, PLANE_CB), core->grain_chroma + offsets[99]);
    EXPECT_EQ(grain_of(-2147483647 - 1, PLANE_Y), core->grain_luma + offsets[52]);  // -2^31 = -21474837 * 100 + 52
}

TEST(PlaneBlock, StaticGrainStartsAtTheTableForEveryFrame) {
    core_ptr core = create_recording(video(64, 32, 8, 1, 1, 100), default_params());
    ASSERT_TRUE(core);
    EXPECT_EQ(core->grain_offsets, nullptr);
    apart_planes buffer;
    for (int frame : {0, 5, 105, -3}) {
        ASSERT_EQ(kalvo_process_plane(core.get(), frame, PLANE_Y, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
        EXPECT_EQ(recorded.block.grain_buffer, core->grain_luma);
        ASSERT_EQ(kalvo_process_plane(core.get(), frame, PLANE_CR, buffer.dst.data(), 0, buffer.src.data(), 0), RESULT_SUCCESS);
        EXPECT_EQ(recorded.block.grain_buffer, core->grain_chroma);
    }
}

// ------------------------------------------------------------ end to end

// One frame of planes allocated to their exact size (no slack for an
// overrun to hide in), filled with a noisy gradient.
struct frame_planes {
    // Index 0 is luma, 1 is Cb and 2 is Cr, the same order process() uses.
    int32_t width[3], height[3];
    int32_t in_bytes, out_bytes;
    std::unique_ptr<uint8_t[]> src[3], dst[3];

    frame_planes(const _kalvo_video_info_t& vi, int32_t output_depth, uint32_t seed) {
        in_bytes = vi.pixel_mode == HIGH_BIT_DEPTH_NATIVE ? 2 : 1;
        out_bytes = output_depth > 8 ? 2 : 1;
        std::mt19937 gen(seed);
        for (int i = 0; i < 3; ++i) {
            width[i] = i == 0 ? vi.width : vi.width >> vi.chroma_width_subsampling;
            height[i] = i == 0 ? vi.height : vi.height >> vi.chroma_height_subsampling;
            const size_t samples = static_cast<size_t>(width[i]) * height[i];
            src[i].reset(new uint8_t[samples * in_bytes]);
            dst[i].reset(new uint8_t[samples * out_bytes]);
            const uint32_t max_value = (1u << vi.depth) - 1;
            for (size_t k = 0; k < samples; ++k) {
                const size_t column = k % width[i];
                uint32_t value = static_cast<uint32_t>(column * max_value / width[i] + gen() % 7);
                if (value > max_value) value = max_value;
                store_sample(&src[i][k * in_bytes], in_bytes, value);
            }
        }
    }

    // Processes the three planes with pitches equal to the row size, so there is no padding
    // anywhere. It stops at the first failure and leaves the remaining planes unwritten.
    int process(kalvo_core_t* core, int frame) {
        const kalvo_plane codes[3] = {PLANE_Y, PLANE_CB, PLANE_CR};
        for (int i = 0; i < 3; ++i) {
            const int rc = kalvo_process_plane(core, frame, codes[i], dst[i].get(), width[i] * out_bytes,
                                               src[i].get(), width[i] * in_bytes);
            if (rc != RESULT_SUCCESS) return rc;
        }
        return RESULT_SUCCESS;
    }

    uint32_t out(int i, int32_t r, int32_t c) const {
        return load_sample(&dst[i][sample_index(i, r, c) * out_bytes], out_bytes);
    }
    uint32_t in(int i, int32_t r, int32_t c) const {
        return load_sample(&src[i][sample_index(i, r, c) * in_bytes], in_bytes);
    }
    // Counts samples, not bytes; callers multiply by the sample size. In a plane 101 wide, row 2,
    // column 3 is sample 205, or byte 410 with two-byte samples.
    size_t sample_index(int i, int32_t r, int32_t c) const { return static_cast<size_t>(r) * width[i] + c; }
    // Both frames must have the same dimensions and output depth, because the sizes come from this
    // object alone.
    bool same_output(const frame_planes& other) const {
        for (int i = 0; i < 3; ++i) {
            const size_t bytes = static_cast<size_t>(width[i]) * height[i] * out_bytes;
            if (std::memcmp(dst[i].get(), other.dst[i].get(), bytes) != 0) return false;
        }
        return true;
    }
};

struct pipeline_case {
    int width, height;
    int depth;
    // Has to be a real depth, not -1: the test derives the buffer size and the TV-range shift
    // directly from it.
    int output_depth;
    int sample_mode;
    bool blur_first;
    int dither_algo;
    bool keep_tv_range;
    bool dynamic_grain;
};

class EndToEnd : public ::testing::TestWithParam<pipeline_case> {};

// A 4:2:0 frame through the six functions, planes at their exact size (1920
// x 1080, and a frame whose chroma rows are 101 samples, not a whole number of
// 8-sample blocks): every level the processor has stores what the reference
// kernels store, and a second run of the same frame repeats it.
TEST_P(EndToEnd, FrameAtExactSize) {
    const pipeline_case& k = GetParam();
    const _kalvo_video_info_t vi = video(k.width, k.height, k.depth, 1, 1, 50);
    _kalvo_params_t params = default_params();
    params.output_depth = k.output_depth;
    params.sample_mode = k.sample_mode;
    params.blur_first = k.blur_first;
    params.dither_algo = k.dither_algo;
    params.keep_tv_range = k.keep_tv_range;
    params.dynamic_grain = k.dynamic_grain;
    params.opt = 0;
    core_ptr reference = create_core(vi, params);
    // The two cores differ in opt alone, so a difference in the output comes from the choice of
    // kernels.
    params.opt = -1;
    core_ptr fastest = create_core(vi, params);
    ASSERT_TRUE(reference && fastest);

    frame_planes expected(vi, k.output_depth, 3), actual(vi, k.output_depth, 3);
    ASSERT_EQ(expected.process(reference.get(), 7), RESULT_SUCCESS);
    ASSERT_EQ(actual.process(fastest.get(), 7), RESULT_SUCCESS);
    EXPECT_TRUE(actual.same_output(expected)) << "the processor's level differs from the reference kernels";
    // Reuses the core and its contexts, so working state that one plane call left behind for the
    // next would change the result.
    ASSERT_EQ(actual.process(fastest.get(), 7), RESULT_SUCCESS);
    EXPECT_TRUE(actual.same_output(expected)) << "a second run of the same frame differs";

    if (k.keep_tv_range) {
        // Scales the 8-bit limits to the output depth. At 10 bits the shift is 2, which allows 64
        // to 940 for luma and 64 to 960 for chroma. These are the 16-bit clamp limits reduced to
        // the output depth, as in 60160 >> 6 = 940, so dithering must not carry a sample past
        // them.
        const int32_t shift = k.output_depth - 8;
        for (int i = 0; i < 3; ++i) {
            const uint32_t low = 16u << shift, high = (i == 0 ? 235u : 240u) << shift;
            for (int32_t r = 0; r < expected.height[i]; ++r)
                for (int32_t c = 0; c < expected.width[i]; ++c) {
                    const uint32_t v = expected.out(i, r, c);
                    ASSERT_TRUE(v >= low && v <= high) << "plane " << i << " at " << r << "," << c << ": " << v;
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, EndToEnd,
                         ::testing::Values(pipeline_case{1920, 1080, 8, 8, 2, true, 3, false, false},
                                           pipeline_case{1920, 1080, 8, 8, 1, false, 2, true, true},
                                           pipeline_case{1920, 1080, 8, 16, 2, false, 1, false, false},
                                           pipeline_case{1920, 1080, 10, 8, 1, true, 3, true, false},
                                           pipeline_case{1920, 1080, 10, 10, 2, true, 2, false, true},
                                           pipeline_case{1920, 1080, 16, 12, 2, false, 3, false, false},
                                           pipeline_case{1920, 1080, 16, 16, 1, true, 4, true, false},
                                           pipeline_case{202, 66, 8, 8, 2, true, 3, false, false},
                                           pipeline_case{202, 66, 12, 10, 1, false, 2, true, false},
                                           pipeline_case{202, 66, 10, 16, 2, false, 1, false, true}));

// With range 0 every reference is the sample itself and with no grain the
// result is the sample converted: shifted between the depths, plus the
// ordered term when bits are dropped. Every pair of depths 8..16, every
// sample mode and blur_first, dither algorithms 1 and 2.
TEST(EndToEndDepths, EveryInputAndOutputDepth) {
    for (int depth = 8; depth <= 16; ++depth) {
        for (int output_depth = 8; output_depth <= 16; ++output_depth) {
            for (int dither = 1; dither <= 2; ++dither) {
                for (int sample_mode = 1; sample_mode <= 2; ++sample_mode) {
                    for (bool blur_first : {true, false}) {
                        const _kalvo_video_info_t vi = video(32, 32, depth);
                        _kalvo_params_t params = default_params();
                        params.range = 0;
                        params.grainY = params.grainC = 0;
                        params.Y = params.Cb = params.Cr = 1;  // never a pass-through
                        params.output_depth = output_depth;
                        params.dither_algo = dither;
                        params.sample_mode = sample_mode;
                        params.blur_first = blur_first;
                        core_ptr core = create_core(vi, params);
                        ASSERT_TRUE(core);
                        frame_planes frame(vi, output_depth, static_cast<uint32_t>(depth));
                        ASSERT_EQ(frame.process(core.get(), 0), RESULT_SUCCESS);
                        const int32_t s = 16 - output_depth;
                        for (int i = 0; i < 3; ++i)
                            for (int32_t r = 0; r < frame.height[i]; ++r)
                                for (int32_t c = 0; c < frame.width[i]; ++c) {
                                    const int32_t v = static_cast<int32_t>(frame.in(i, r, c)) << (16 - depth);
                                    const int32_t d = dither == 2 && output_depth < 16
                                                          ? kalvo::ordered_dither_matrix.entries[r & 15][c & 15] >> (output_depth - 8)
                                                          : 0;
                                    const uint32_t expected = static_cast<uint32_t>(std::min(v + d, 65535) >> s);
                                    ASSERT_EQ(frame.out(i, r, c), expected)
                                        << "depth " << depth << "->" << output_depth << " dither " << dither
                                        << " mode " << sample_mode << " blur_first " << blur_first << " plane " << i
                                        << " at " << r << "," << c;
                                }
                    }
                }
            }
        }
    }
}

// The worked error-diffusion rows through the public interface: a flat
// 16-bit plane of 0x1280 to 8 bits, no grain, range 0.
TEST(EndToEndDepths, ErrorDiffusionOfAFlatFrame) {
    const _kalvo_video_info_t vi = video(16, 16, 16);
    _kalvo_params_t params = default_params();
    params.range = 0;
    params.grainY = params.grainC = 0;
    params.output_depth = 8;
    params.dither_algo = 3;
    core_ptr core = create_core(vi, params);
    ASSERT_TRUE(core);
    std::vector<uint8_t> src(16 * 16 * 2), dst(16 * 16);
    for (size_t k = 0; k < 256; ++k) {
        // 0x1280 is 18.5 * 256, exactly halfway between the 8-bit values 18 and 19, so a correct
        // result mixes only those two.
        const uint16_t w = 0x1280;
        std::memcpy(&src[2 * k], &w, 2);
    }
    ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, dst.data(), 16, src.data(), 32), RESULT_SUCCESS);
    const uint8_t row1[16] = {18, 19, 19, 19, 18, 19, 19, 19, 19, 19, 18, 19, 19, 19, 19, 18};
    // Row 0 stores 18 throughout and the error passed down shows in row 1, with twelve 19s and
    // four 18s. The exact pattern is compared because it depends on how the error is shared out
    // and in what order.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(dst[c], 18) << c;
    EXPECT_EQ(0, std::memcmp(&dst[16], row1, 16));
}

// Planes that share bytes are refused in every kernel family and by the
// pass-through copy, before anything is written; planes that only touch are
// processed. Each plane spans pitch * (rows - 1) + its row's bytes, the
// destination's row two bytes a sample above 8 bits.
TEST(OverlappingPlanes, AreRefusedInEveryFamily) {
    constexpr int width = 32, height = 16, pitch = 40;
    constexpr std::size_t src_span = pitch * (height - 1) + width;  // 632
    constexpr std::ptrdiff_t dst16_span = 2 * pitch * (height - 1) + 2 * width;  // 1264
    struct placement {
        const char* what;
        std::ptrdiff_t dst_offset;  // of the destination's lowest byte from the source's
        int src_pitch, dst_pitch;
        int output_depth;
        int result;
    };
    const auto span = static_cast<std::ptrdiff_t>(src_span);
    const placement cases[] = {
        {"in place", 0, pitch, pitch, 8, RESULT_OVERLAPPING_PLANES},
        {"destination from the source's last byte", span - 1, pitch, pitch, 8,
         RESULT_OVERLAPPING_PLANES},
        {"destination right after the source", span, pitch, pitch, 8, RESULT_SUCCESS},
        {"destination ending right before the source", -span, pitch, pitch, 8, RESULT_SUCCESS},
        {"destination ending one byte into the source", -span + 1, pitch, pitch, 8,
         RESULT_OVERLAPPING_PLANES},
        // Rows between each other's rows still share the block's bytes.
        {"interleaved rows", width, 2 * pitch, 2 * pitch, 8, RESULT_OVERLAPPING_PLANES},
        // A negative pitch runs a plane towards lower addresses.
        {"bottom-up source in place", 0, -pitch, pitch, 8, RESULT_OVERLAPPING_PLANES},
        {"bottom-up source, destination after it", span, -pitch, pitch, 8, RESULT_SUCCESS},
        {"bottom-up destination ending one byte into the source", -span + 1, pitch, -pitch, 8,
         RESULT_OVERLAPPING_PLANES},
        {"bottom-up destination ending before the source", -span, pitch, -pitch, 8,
         RESULT_SUCCESS},
        // Words of 16-bit output reach twice as far along a row.
        {"16-bit destination ending one byte into the source", -dst16_span + 1, pitch, 2 * pitch,
         16, RESULT_OVERLAPPING_PLANES},
        {"16-bit destination ending before the source", -dst16_span, pitch, 2 * pitch, 16,
         RESULT_SUCCESS},
    };
    const kalvo::platform::cpu_features features = kalvo::platform::query_cpu_features();
    for (int opt : {0, 1, 2, 3, -1}) {
        if (opt > 0 && kalvo::resolve_opt(opt, features) != opt) {
            std::printf("skipped: kernel family opt=%d, which this processor lacks\n", opt);
            continue;
        }
        for (int dither : {1, 2, 3}) {
            for (const bool pass_through : {false, true}) {
                // One core for each output depth the cases ask for.
                core_ptr cores[2];
                for (const int depth : {8, 16}) {
                    _kalvo_params_t params = default_params();
                    params.opt = opt;
                    params.dither_algo = dither;
                    params.output_depth = depth;
                    if (pass_through) {
                        params.Y = 0;
                        params.grainY = 0;
                    }
                    cores[depth == 16] = create_core(video(width, height, 8), params);
                    ASSERT_TRUE(cores[depth == 16]);
                }
                for (const placement& c : cases) {
                    SCOPED_TRACE(std::string(c.what) + ", opt " + std::to_string(opt) + ", dither " +
                                 std::to_string(dither) + (pass_through ? ", pass-through" : ""));
                    kalvo_core_t* const core = cores[c.output_depth == 16].get();
                    // One block holds both planes, the source in its middle.
                    std::vector<uint8_t> block(8192);
                    for (std::size_t k = 0; k < block.size(); ++k) {
                        block[k] = static_cast<uint8_t>(k * 7 + k / 64);
                    }
                    const std::vector<uint8_t> before = block;
                    // A bottom-up plane's first row is its highest.
                    const auto first_row = [](int p) {
                        return p < 0 ? static_cast<std::ptrdiff_t>(-p) * (height - 1) : 0;
                    };
                    uint8_t* const src = block.data() + 4096 + first_row(c.src_pitch);
                    uint8_t* const dst = block.data() + 4096 + c.dst_offset + first_row(c.dst_pitch);
                    const int result =
                        kalvo_process_plane(core, 0, PLANE_Y, dst, c.dst_pitch, src, c.src_pitch);
                    EXPECT_EQ(result, c.result);
                    if (result == RESULT_OVERLAPPING_PLANES) {
                        EXPECT_EQ(block, before) << "a refused call wrote";
                    }
                }
            }
        }
    }
}

// With dynamic grain frames 5 and 105 of 100 get the same grain, frame 6
// other grain.
TEST(EndToEndDepths, DynamicGrainRepeatsWithTheFrameCount) {
    const _kalvo_video_info_t vi = video(64, 48, 8, 1, 1, 100);
    _kalvo_params_t params = default_params();
    params.dynamic_grain = true;
    core_ptr core = create_core(vi, params);
    ASSERT_TRUE(core);
    // One seed for all three, so the sources are identical and only the frame number can make the
    // outputs differ.
    frame_planes five(vi, 8, 1), hundred_five(vi, 8, 1), six(vi, 8, 1);
    ASSERT_EQ(five.process(core.get(), 5), RESULT_SUCCESS);
    ASSERT_EQ(hundred_five.process(core.get(), 105), RESULT_SUCCESS);
    ASSERT_EQ(six.process(core.get(), 6), RESULT_SUCCESS);
    EXPECT_TRUE(five.same_output(hundred_five));
    EXPECT_FALSE(five.same_output(six));
}

// Plane calls of one core on several threads at once, different frames and
// planes at the same time, store what the same calls store one by one.
TEST(PlaneProcessingThreads, ConcurrentFramesMatchSerialOnes) {
    for (int opt : {0, -1}) {
        // The clip has as many frames as the test processes, so each frame number picks its own
        // entry of the grain offset table.
        const _kalvo_video_info_t vi = video(160, 96, 10, 1, 1, 8);
        _kalvo_params_t params = default_params();
        params.dynamic_grain = true;
        // Error diffusion passes error from sample to sample and row to row, so working memory
        // shared between simultaneous calls would show up as wrong pixels.
        params.dither_algo = 3;
        params.output_depth = 8;
        params.opt = opt;
        core_ptr core = create_core(vi, params);
        ASSERT_TRUE(core);
        constexpr int frames = 8;
        std::vector<std::unique_ptr<frame_planes>> serial, parallel;
        for (int f = 0; f < frames; ++f) {
            serial.emplace_back(new frame_planes(vi, 8, static_cast<uint32_t>(f)));
            parallel.emplace_back(new frame_planes(vi, 8, static_cast<uint32_t>(f)));
            // The serial results come from the same core and are finished before any thread
            // starts.
            ASSERT_EQ(serial.back()->process(core.get(), f), RESULT_SUCCESS);
        }
        std::vector<int> results(frames, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while the threads are already
            // running; the vectors are captured by reference.
            threads.emplace_back([&, t] {
                // Thread 1 takes frames 1 and 5, thread 2 frames 2 and 6, and so on. Each thread
                // writes only its own result slots and frames, so no lock is needed and the core
                // is the one thing they share.
                for (int f = t; f < frames; f += 4) results[f] = parallel[f]->process(core.get(), f);
            });
        }
        // All threads must be joined before the results are read and before the core and the
        // frames go out of scope.
        for (std::thread& thread : threads) thread.join();
        for (int f = 0; f < frames; ++f) {
            EXPECT_EQ(results[f], RESULT_SUCCESS);
            EXPECT_TRUE(parallel[f]->same_output(*serial[f])) << "frame " << f << " opt " << opt;
        }
    }
}

// The first frame of a core requested on many threads at once, each thread
// taking the planes in another order: each plane's offset cache is built
// once (by the vector kernels; the reference kernel keeps none), and every
// thread stores what a core of its own stores.
TEST(PlaneProcessingThreads, RacingFirstFramesBuildEachPlaneCacheOnce) {
    const _kalvo_video_info_t vi = video(320, 96, 8, 1, 1, 4);
    for (int opt : {0, -1}) {
        _kalvo_params_t params = default_params();
        params.opt = opt;
        const bool vector = kalvo::resolve_opt(opt, kalvo::platform::query_cpu_features()) > 0;
        frame_planes serial(vi, 8, 5);
        {
            core_ptr own = create_core(vi, params);
            ASSERT_TRUE(own);
            ASSERT_EQ(serial.process(own.get(), 0), RESULT_SUCCESS);
        }
        core_ptr core = create_core(vi, params);
        ASSERT_TRUE(core);
        constexpr int callers = 12;
        std::vector<std::unique_ptr<frame_planes>> frames;
        for (int t = 0; t < callers; ++t) frames.emplace_back(new frame_planes(vi, 8, 5));
        std::vector<int> results(callers * 3, -1);
        const uint64_t builds_before = kalvo::offset_cache_builds();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&, t] {
                const kalvo_plane codes[3] = {PLANE_Y, PLANE_CB, PLANE_CR};
                frame_planes& f = *frames[t];
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; k < 3; ++k) {
                    const int i = (t + k) % 3;
                    results[t * 3 + i] = kalvo_process_plane(core.get(), 0, codes[i], f.dst[i].get(),
                                                             f.width[i] * f.out_bytes, f.src[i].get(),
                                                             f.width[i] * f.in_bytes);
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(kalvo::offset_cache_builds() - builds_before, vector ? 3u : 0u) << "opt " << opt;
        for (int t = 0; t < callers; ++t) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(results[t * 3 + i], RESULT_SUCCESS);
            EXPECT_TRUE(frames[t]->same_output(serial)) << "caller " << t << " opt " << opt;
        }
        // Later frames read the records.
        frame_planes later(vi, 8, 6);
        ASSERT_EQ(later.process(core.get(), 1), RESULT_SUCCESS);
        EXPECT_EQ(kalvo::offset_cache_builds() - builds_before, vector ? 3u : 0u) << "opt " << opt;
    }
}

// ------------------------------------------------------------ error rows

// Creation obtains the first block of error rows when the stream diffuses
// errors: each allocation of creation may fail, every failure is result 2,
// and diffusion takes exactly one allocation more than truncation.
TEST(DiffusionStorage, CreationReportsARefusedBlock) {
    const auto failing_allocations = [](int dither) {
        _kalvo_params_t params = default_params();
        params.dither_algo = dither;
        const _kalvo_video_info_t vi = video(64, 32, 8);
        int failures = 0;
        for (int countdown = 0; countdown < 100; ++countdown) {
            kalvo_core_t* core = nullptr;
            kalvo::platform::set_allocation_failure_countdown(countdown);
            const int rc = kalvo_create(&vi, &params, &core, nullptr, 0, INTERFACE_VERSION);
            kalvo::platform::set_allocation_failure_countdown(-1);
            if (rc == RESULT_SUCCESS) {
                kalvo_destroy(core);
                return failures;
            }
            EXPECT_EQ(rc, RESULT_OUT_OF_MEMORY) << "countdown " << countdown;
            EXPECT_EQ(core, nullptr);
            ++failures;
        }
        ADD_FAILURE() << "creation never succeeded";
        return failures;
    };
    EXPECT_EQ(failing_allocations(3), failing_allocations(1) + 1);
}

// A call that finds every block in use obtains one more; when that is
// refused the plane call reports result 2 and writes nothing, and once a
// block is back the same call succeeds with the output of an undisturbed
// core. Calls with blocks to spare allocate nothing.
TEST(DiffusionStorage, RefusedBlockIsResultOutOfMemory) {
    for (int opt : {0, -1}) {
        _kalvo_params_t params = default_params();
        params.opt = opt;
        const _kalvo_video_info_t vi = video(96, 40, 8);
        core_ptr core = create_core(vi, params);
        core_ptr undisturbed = create_core(vi, params);
        ASSERT_TRUE(core);
        ASSERT_TRUE(undisturbed);
        std::vector<uint8_t> src(96 * 40), dst(96 * 40, 0x5A), expected(96 * 40);
        std::mt19937 gen(5);
        for (uint8_t& b : src) b = static_cast<uint8_t>(gen());
        ASSERT_EQ(kalvo_process_plane(undisturbed.get(), 0, PLANE_Y, expected.data(), 96, src.data(), 96),
                  RESULT_SUCCESS);

        // A first call publishes the plane's offset cache (the vector
        // kernels' one allocation of their own).
        ASSERT_EQ(kalvo_process_plane(core.get(), 0, PLANE_Y, dst.data(), 96, src.data(), 96), RESULT_SUCCESS);
        std::fill(dst.begin(), dst.end(), uint8_t{0x5A});
        void* held = core->diffusion_storage.acquire();  // the block creation obtained
        ASSERT_NE(held, nullptr);
        kalvo::platform::set_allocation_failure_countdown(0);
        const int refused = kalvo_process_plane(core.get(), 0, PLANE_Y, dst.data(), 96, src.data(), 96);
        kalvo::platform::set_allocation_failure_countdown(-1);
        EXPECT_EQ(refused, RESULT_OUT_OF_MEMORY) << "opt " << opt;
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == 0x5A; }));
        core->diffusion_storage.release(held);

        kalvo::platform::set_allocation_failure_countdown(0);
        const int served = kalvo_process_plane(core.get(), 0, PLANE_Y, dst.data(), 96, src.data(), 96);
        void* probe = kalvo::platform::aligned_malloc(16, 16);
        kalvo::platform::set_allocation_failure_countdown(-1);
        EXPECT_EQ(served, RESULT_SUCCESS);
        EXPECT_EQ(probe, nullptr) << "the call allocated with a block to spare";
        kalvo::platform::aligned_free(probe);
        EXPECT_EQ(dst, expected) << "opt " << opt;
    }
}

// The pool keeps every block it has handed out once given back: calls
// running at once each get a block of their own, and later calls reuse them
// without allocating. Blocks beyond the pool's slots are freed when given
// back (the leak checker sees any that is not).
TEST(DiffusionStorage, PoolReusesItsBlocks) {
    kalvo::diffusion_storage_pool pool;
    ASSERT_TRUE(pool.prepare(64));
    void* first = pool.acquire();
    void* second = pool.acquire();  // the first is in use: a new block
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    pool.release(first);
    pool.release(second);
    kalvo::platform::set_allocation_failure_countdown(0);
    void* again[2] = {pool.acquire(), pool.acquire()};
    kalvo::platform::set_allocation_failure_countdown(-1);
    EXPECT_TRUE((again[0] == first && again[1] == second) || (again[0] == second && again[1] == first));
    pool.release(again[0]);
    pool.release(again[1]);

    std::vector<void*> many;
    for (int k = 0; k < kalvo::diffusion_storage_pool::slots + 3; ++k) {
        many.push_back(pool.acquire());
        ASSERT_NE(many.back(), nullptr);
    }
    for (void* block : many) {
        pool.release(block);
    }
}

}  // namespace
