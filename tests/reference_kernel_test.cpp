// The reference kernel on small crafted planes: reference positions, the
// blending rules, widening, and the output stage (grain, clamp, conversion,
// the three dither algorithms and the error rows).
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "kernels/averages.h"
#include "kernels/kernel.h"
#include "kernels/kernel_table.h"
#include "kernels/output_stage.h"
#include "kernels/reference_kernel.h"
#include "tests/support.h"

namespace {

using kalvo::ref_info;

kalvo::deband_kernel_fn reference_kernel(int sample_mode, bool blur_first, int dither_algo) {
    return kalvo::kernel_at(0, dither_algo, sample_mode, blur_first);
}

// One plane with its reference table and grain, laid out the way the core
// lays out its tables (strides rounded up to 16 entries). Source and
// destination rows may carry padding and may be stored bottom-up.
struct test_plane {
    int32_t width;
    int32_t height;
    int32_t input_depth;   // 8: one byte per sample, else one word
    int32_t output_depth;  // 8: bytes, else words
    int32_t stride;        // entries per reference-table and grain row
    int32_t src_row_bytes;
    int32_t dst_row_bytes;
    std::vector<uint8_t> src;
    std::vector<uint8_t> dst;
    std::vector<ref_info> info;
    std::vector<int16_t> grain;
    std::vector<uint16_t> diffusion_rows;  // the error rows handed to the kernel
    uint16_t threshold = 0;
    int32_t pixel_min = 0;
    int32_t pixel_max = 0xFFFF;
    uint8_t width_subsampling = 0;
    uint8_t height_subsampling = 0;

    test_plane(int32_t w, int32_t h, int32_t in_depth, int32_t out_depth, int32_t padding = 0)
        : width(w),
          height(h),
          input_depth(in_depth),
          output_depth(out_depth),
          stride(((w - 1) | 15) + 1),
          src_row_bytes(w * in_bytes() + padding),
          dst_row_bytes(w * out_bytes() + padding),
          src(static_cast<size_t>(src_row_bytes) * h, 0),
          dst(static_cast<size_t>(dst_row_bytes) * h, 0xEE),
          info(static_cast<size_t>(stride) * h, ref_info{0, 0, 0}),
          grain(static_cast<size_t>(stride) * h, 0) {}

    int in_bytes() const { return input_depth == 8 ? 1 : 2; }
    int out_bytes() const { return output_depth == 8 ? 1 : 2; }

    void set(int32_t r, int32_t c, uint32_t value) {
        kalvo_test::store_sample(&src[static_cast<size_t>(r) * src_row_bytes + static_cast<size_t>(c) * in_bytes()],
                                 in_bytes(), value);
    }
    void fill(uint32_t value) {
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c) set(r, c, value);
    }
    uint32_t out(int32_t r, int32_t c) const {
        return kalvo_test::load_sample(
            &dst[static_cast<size_t>(r) * dst_row_bytes + static_cast<size_t>(c) * out_bytes()], out_bytes());
    }
    ref_info& entry(int32_t r, int32_t c) { return info[static_cast<size_t>(r) * stride + c]; }
    int16_t& grain_at(int32_t r, int32_t c) { return grain[static_cast<size_t>(r) * stride + c]; }

    kalvo::process_plane_params params() {
        kalvo::process_plane_params p;
        std::memset(&p, 0, sizeof(p));
        p.src_plane_ptr = src.data();
        p.src_pitch = src_row_bytes;
        p.dst_plane_ptr = dst.data();
        p.dst_pitch = dst_row_bytes;
        p.plane_width_in_pixels = width;
        p.plane_height_in_pixels = height;
        p.input_mode = input_depth == 8 ? 0 : 2;
        p.input_depth = input_depth;
        p.output_mode = output_depth > 8 ? 2 : 0;
        p.output_depth = output_depth;
        p.threshold = threshold;
        p.info_ptr_base = info.data();
        p.info_stride = stride;
        p.grain_buffer = grain.data();
        p.grain_buffer_stride = stride;
        p.width_subsampling = width_subsampling;
        p.height_subsampling = height_subsampling;
        p.pixel_max = pixel_max;
        p.pixel_min = pixel_min;
        diffusion_rows.assign(kalvo::error_diffusion_storage_bytes(width) / sizeof(uint16_t), 0xBEEF);
        p.diffusion_storage = diffusion_rows.data();
        return p;
    }

    void run(int sample_mode, bool blur_first, int dither_algo) {
        const kalvo::process_plane_params p = params();
        reference_kernel(sample_mode, blur_first, dither_algo)(&p, nullptr);
    }

    // Random samples, reference distances that stay inside the plane in both
    // sample modes (at most the distance to the nearest edge), random grain.
    void randomise(uint32_t seed, int32_t range, int32_t grain_range) {
        std::mt19937 gen(seed);
        const uint32_t max_value = (1u << input_depth) - 1;
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c) {
                set(r, c, static_cast<uint32_t>(gen() % (max_value + 1)));
                int32_t d = std::min({range, r, height - 1 - r, c, width - 1 - c});
                const auto draw = [&] { return static_cast<int8_t>(d > 0 ? gen() % (d + 1) : 0); };
                entry(r, c).ref1 = draw();
                entry(r, c).ref2 = draw();
                grain_at(r, c) = static_cast<int16_t>(static_cast<int32_t>(gen() % (2 * grain_range + 1)) - grain_range);
            }
        }
    }
};

// Output depth 16 with no grain and the full range stores sel unchanged, so
// these planes show the blending decision directly.
test_plane exact_plane(int32_t w, int32_t h) { return test_plane(w, h, 16, 16); }

TEST(Averages, PairAndQuadRounding) {
    EXPECT_EQ(kalvo::pair_average(1, 2), 2);
    EXPECT_EQ(kalvo::pair_average(0, 0), 0);
    EXPECT_EQ(kalvo::pair_average(65535, 65535), 65535);
    // The decrement falls on the pair (p, q) only.
    EXPECT_EQ(kalvo::quad_average(0, 0, 1, 0), 1);
    EXPECT_EQ(kalvo::quad_average(1, 0, 0, 0), 0);
    EXPECT_EQ(kalvo::quad_average(0, 0, 0, 0), 0);
    EXPECT_EQ(kalvo::quad_average(1000, 2000, 3000, 4008), 2502);
}

TEST(Averages, QuadEqualsPlainMeanForWidenedBytes) {
    std::mt19937 gen(7);
    for (int i = 0; i < 200000; ++i) {
        const int32_t p = static_cast<int32_t>(gen() % 256) << 8, q = static_cast<int32_t>(gen() % 256) << 8;
        const int32_t p2 = static_cast<int32_t>(gen() % 256) << 8, q2 = static_cast<int32_t>(gen() % 256) << 8;
        ASSERT_EQ(kalvo::quad_average(p, q, p2, q2), (p + q + p2 + q2 + 2) >> 2) << p << " " << q << " " << p2 << " " << q2;
    }
}

// Sample mode 1 on a one-column plane: the centre row has distance 1, so its
// references are the rows above and below.
struct vertical_case {
    bool blur_first;
    uint16_t threshold;
    uint32_t up, src, down;
    uint32_t expected;
};

class VerticalBlend : public ::testing::TestWithParam<vertical_case> {};

TEST_P(VerticalBlend, SelectsByTheStrictThresholdTest) {
    const vertical_case& k = GetParam();
    test_plane plane = exact_plane(1, 3);
    plane.set(0, 0, k.up);
    plane.set(1, 0, k.src);
    plane.set(2, 0, k.down);
    plane.entry(1, 0).ref1 = 1;
    plane.threshold = k.threshold;
    plane.run(1, k.blur_first, 1);
    EXPECT_EQ(plane.out(1, 0), k.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerticalBlend,
    ::testing::Values(
        // blur_first on: the pair average against the sample; (7 + 1) >> 1 = 4 is
        // not below 4, but is below 5.
        vertical_case{true, 4, 1000, 1000, 1007, 1000}, vertical_case{true, 5, 1000, 1000, 1007, 1004},
        // blur_first off: a reference at exactly the threshold keeps the sample.
        vertical_case{false, 4, 1000, 1000, 1004, 1000}, vertical_case{false, 4, 1000, 1000, 1003, 1002},
        // An edge crossed by one reference: blur_first on averages, off keeps it.
        vertical_case{true, 12, 990, 1000, 1030, 1010}, vertical_case{false, 12, 990, 1000, 1030, 1000},
        // Threshold 0 passes nothing.
        vertical_case{true, 0, 1001, 1000, 1001, 1000}, vertical_case{false, 0, 1000, 1000, 1000, 1000},
        // Large values: no overflow on the internal scale.
        vertical_case{true, 100, 65535, 65500, 65535, 65535}));

// Sample mode 2 on a 7 x 7 plane whose centre (3, 3) has ref1 = 3, ref2 = 1:
// p is 3 right and 1 down, q 1 right and 3 up, p' 3 left and 1 up, q' 1 left
// and 3 down. Every other sample holds a background value far away.
struct crossed_case {
    bool blur_first;
    uint16_t threshold;
    uint32_t src, p, q, p2, q2;
    uint32_t expected;
};

class CrossedBlend : public ::testing::TestWithParam<crossed_case> {};

TEST_P(CrossedBlend, TakesTheFourReferencesAtTheirPositions) {
    const crossed_case& k = GetParam();
    test_plane plane = exact_plane(7, 7);
    plane.fill(30000);
    plane.set(3, 3, k.src);
    plane.set(4, 6, k.p);
    plane.set(0, 4, k.q);
    plane.set(2, 0, k.p2);
    plane.set(6, 2, k.q2);
    plane.entry(3, 3) = ref_info{3, 1, 0};
    plane.threshold = k.threshold;
    plane.run(2, k.blur_first, 1);
    EXPECT_EQ(plane.out(3, 3), k.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrossedBlend,
    ::testing::Values(
        crossed_case{true, 100, 2500, 1000, 2000, 3000, 4008, 2502},
        crossed_case{true, 2, 2500, 1000, 2000, 3000, 4008, 2500},
        crossed_case{false, 11, 2000, 2010, 1990, 2005, 1999, 2001},
        crossed_case{false, 10, 2000, 2010, 1990, 2005, 1999, 2000},
        crossed_case{false, 10, 2000, 2000, 2000, 2000, 2010, 2000},
        // The decrement on (p, q) makes the average asymmetric.
        crossed_case{true, 2, 0, 0, 0, 1, 0, 1}, crossed_case{true, 2, 0, 1, 0, 0, 0, 0}));

TEST(ReferenceKernel, ZeroOffsetsAndFlatAreasReturnTheSample) {
    for (int mode = 1; mode <= 2; ++mode) {
        for (bool blur_first : {true, false}) {
            for (uint32_t value : {0u, 1u, 4736u, 65535u}) {
                test_plane plane = exact_plane(5, 5);
                plane.fill(value);
                plane.threshold = 2044;
                plane.entry(2, 2) = ref_info{2, 2, 0};  // flat area, non-zero offsets
                plane.run(mode, blur_first, 1);
                for (int r = 0; r < 5; ++r)
                    for (int c = 0; c < 5; ++c) ASSERT_EQ(plane.out(r, c), value) << mode << blur_first;
            }
        }
    }
}

// Widening to the internal scale, seen through 16-bit output with no
// blending: bytes shift by 8, words by 16 - input_depth, and bits above the
// input depth are kept (then bounded by the clamp).
TEST(ReferenceKernel, WidensEachInputDepth) {
    struct widening {
        int32_t depth;
        uint32_t sample;
        uint32_t expected;
    };
    const widening cases[] = {{8, 255, 65280}, {8, 1, 256},        {10, 1023, 65472}, {10, 1, 64},
                              {12, 4095, 65520}, {16, 0xABCD, 0xABCD},
                              // Bits above the depth: the largest value of the depth.
                              {10, 1024, 65472}, {10, 0x05F4, 65472}, {12, 0xFFFF, 65520}};
    for (const widening& k : cases) {
        test_plane plane(3, 3, k.depth, 16);
        plane.fill(k.sample);
        plane.run(1, true, 1);
        EXPECT_EQ(plane.out(1, 1), k.expected) << "depth " << k.depth << " sample " << k.sample;
    }
}

TEST(ReferenceKernel, EightBitRoundTripIsExact) {
    test_plane plane(256, 1, 8, 8);
    for (int c = 0; c < 256; ++c) plane.set(0, c, static_cast<uint32_t>(c));
    plane.run(2, true, 1);
    for (int c = 0; c < 256; ++c) ASSERT_EQ(plane.out(0, c), static_cast<uint32_t>(c));
}

// Chroma offsets are shifted arithmetically by the subsampling: with
// height_subsampling 1, a distance of 5 moves 2 rows, 1 moves none, and -5
// moves 3 (rounding towards minus infinity, not towards zero).
TEST(ReferenceKernel, ShiftsOffsetsBySubsampling) {
    struct shift_case {
        int8_t ref1;
        uint32_t expected;
    };
    for (const shift_case& k : {shift_case{5, 1020}, shift_case{1, 1000}, shift_case{2, 1050},
                                shift_case{-5, 1070}}) {
        test_plane plane = exact_plane(1, 11);
        plane.fill(9000);
        plane.set(5, 0, 1000);
        plane.set(3, 0, 1010);  // 2 rows up
        plane.set(7, 0, 1030);  // 2 rows down
        plane.set(4, 0, 1040);  // 1 row up
        plane.set(6, 0, 1060);  // 1 row down
        plane.set(2, 0, 1060);  // 3 rows up
        plane.set(8, 0, 1080);  // 3 rows down
        plane.entry(5, 0).ref1 = k.ref1;
        plane.height_subsampling = 1;
        plane.width_subsampling = 3;  // sample mode 1 has no horizontal part
        plane.threshold = 200;
        plane.run(1, true, 1);
        EXPECT_EQ(plane.out(5, 0), k.expected) << int(k.ref1);
    }
}

// In sample mode 2 horizontal components take width_subsampling and vertical
// ones height_subsampling, whichever offset they come from. With ws = 1,
// hs = 0, ref1 = 2, ref2 = 4: x1 = 1, y1 = 2, x2 = 2, y2 = 4, so p is 1 right
// and 4 down, q 2 right and 2 up.
TEST(ReferenceKernel, CrossedOffsetsTakeTheirOwnSubsampling) {
    test_plane plane = exact_plane(9, 9);
    plane.fill(30000);
    plane.set(4, 4, 2000);
    plane.set(8, 5, 2004);  // p
    plane.set(2, 6, 2008);  // q
    plane.set(0, 3, 2012);  // p'
    plane.set(6, 2, 2016);  // q'
    plane.entry(4, 4) = ref_info{2, 4, 0};
    plane.width_subsampling = 1;
    plane.threshold = 100;
    plane.run(2, false, 1);
    // quad_average(2004, 2008, 2012, 2016) = (2005 + 2014 + 1) >> 1 = 2010.
    EXPECT_EQ(plane.out(4, 4), 2010u);
}

// The same plane, stored bottom-up with negative pitches, with padded rows
// and at odd addresses, gives the same samples in every one of the 16 kernels.
TEST(ReferenceKernel, ResultsDoNotDependOnLayout) {
    for (int32_t depth : {8, 10, 16}) {
        for (int32_t out_depth : {8, 12}) {
            for (int dither = 1; dither <= 4; ++dither) {
                for (int mode = 1; mode <= 2; ++mode) {
                    for (bool blur_first : {true, false}) {
                        test_plane plain(23, 19, depth, out_depth);
                        plain.randomise(static_cast<uint32_t>(depth * 100 + dither * 10 + mode), 6, 300);
                        plain.threshold = 40 << (16 - depth);
                        plain.run(mode, blur_first, dither);

                        // Bottom-up copy with 5 bytes of padding, one byte off alignment.
                        test_plane flipped(23, 19, depth, out_depth, 5);
                        flipped.info = plain.info;
                        flipped.grain = plain.grain;
                        flipped.threshold = plain.threshold;
                        std::vector<uint8_t> src(flipped.src.size() + 1), dst(flipped.dst.size() + 1, 0xEE);
                        const int32_t h = plain.height;
                        for (int32_t r = 0; r < h; ++r) {
                            std::memcpy(&src[1 + static_cast<size_t>(h - 1 - r) * flipped.src_row_bytes],
                                        &plain.src[static_cast<size_t>(r) * plain.src_row_bytes],
                                        static_cast<size_t>(plain.src_row_bytes));
                        }
                        kalvo::process_plane_params p = flipped.params();
                        p.src_plane_ptr = &src[1 + static_cast<size_t>(h - 1) * flipped.src_row_bytes];
                        p.src_pitch = -flipped.src_row_bytes;
                        p.dst_plane_ptr = &dst[1 + static_cast<size_t>(h - 1) * flipped.dst_row_bytes];
                        p.dst_pitch = -flipped.dst_row_bytes;
                        reference_kernel(mode, blur_first, dither)(&p, nullptr);

                        for (int32_t r = 0; r < h; ++r) {
                            ASSERT_EQ(0, std::memcmp(&dst[1 + static_cast<size_t>(h - 1 - r) * flipped.dst_row_bytes],
                                                     &plain.dst[static_cast<size_t>(r) * plain.dst_row_bytes],
                                                     static_cast<size_t>(plain.dst_row_bytes)))
                                << "row " << r << " depth " << depth << "->" << out_depth << " dither " << dither
                                << " mode " << mode << " blur_first " << blur_first;
                            // Padding stays untouched.
                            for (int32_t k = 0; k < 5; ++k)
                                ASSERT_EQ(dst[1 + static_cast<size_t>(r) * flipped.dst_row_bytes +
                                              static_cast<size_t>(plain.dst_row_bytes) + k],
                                          0xEE);
                        }
                    }
                }
            }
        }
    }
}

TEST(ReferenceKernel, EmptyPlaneWritesNothing) {
    test_plane plane(4, 4, 8, 8);
    plane.fill(100);
    for (int dither = 1; dither <= 4; ++dither) {
        kalvo::process_plane_params p = plane.params();
        p.plane_width_in_pixels = 0;
        reference_kernel(2, true, dither)(&p, nullptr);
        p = plane.params();
        p.plane_height_in_pixels = -1;
        reference_kernel(2, true, dither)(&p, nullptr);
    }
    for (uint8_t b : plane.dst) ASSERT_EQ(b, 0xEE);
}

TEST(ReferenceKernelDeathTest, AbortsOnAnUnknownOutputMode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_plane plane(4, 4, 8, 8);
    kalvo::process_plane_params p = plane.params();
    p.output_mode = 1;
    EXPECT_DEATH(reference_kernel(1, true, 1)(&p, nullptr), "");
}

// ---------------------------------------------------------------- output stage

TEST(OrderedDitherMatrix, FollowsTheRecursiveRule) {
    // M(2n) from M(n): top-left 4M, top-right 4M + 2, bottom-left 4M + 3,
    // bottom-right 4M + 1.
    std::vector<std::vector<int>> m{{0}};
    while (m.size() < 16) {
        const size_t n = m.size();
        std::vector<std::vector<int>> next(2 * n, std::vector<int>(2 * n));
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                next[i][j] = 4 * m[i][j];
                next[i][j + n] = 4 * m[i][j] + 2;
                next[i + n][j] = 4 * m[i][j] + 3;
                next[i + n][j + n] = 4 * m[i][j] + 1;
            }
        }
        m = next;
    }
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) ASSERT_EQ(kalvo::ordered_dither_matrix.entries[r][c], m[r][c]) << r << "," << c;

    const uint8_t row0[16] = {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170};
    const uint8_t row1[16] = {192, 64, 224, 96, 200, 72, 232, 104, 194, 66, 226, 98, 202, 74, 234, 106};
    const uint8_t row15[16] = {255, 127, 223, 95, 247, 119, 215, 87, 253, 125, 221, 93, 245, 117, 213, 85};
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(kalvo::ordered_dither_matrix.entries[0][c], row0[c]) << c;
        EXPECT_EQ(kalvo::ordered_dither_matrix.entries[1][c], row1[c]) << c;
        EXPECT_EQ(kalvo::ordered_dither_matrix.entries[15][c], row15[c]) << c;
    }
}

TEST(OutputStage, TruncatesWithoutRounding) {
    for (int dither : {1, 4}) {
        test_plane plane(4, 4, 16, 8);
        plane.fill(0x12FF);
        plane.run(1, true, dither);
        EXPECT_EQ(plane.out(2, 2), 18u) << dither;
    }
}

TEST(OutputStage, OrderedDitherAlternatesOnAFlatPlane) {
    test_plane plane(32, 32, 16, 8);
    plane.fill(0x1280);
    plane.run(2, true, 2);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(plane.out(0, c), c % 2 ? 19u : 18u) << c;
    int nineteen = 0;
    for (int r = 0; r < 32; ++r) {
        for (int c = 0; c < 32; ++c) {
            const uint32_t expected = kalvo::ordered_dither_matrix.entries[r & 15][c & 15] >= 128 ? 19u : 18u;
            ASSERT_EQ(plane.out(r, c), expected) << r << "," << c;
            nineteen += plane.out(r, c) == 19;
        }
    }
    EXPECT_EQ(nineteen, 32 * 32 / 2);
}

TEST(OutputStage, OrderedDitherScalesTheMatrixToTheOutputDepth) {
    // At 10 bits the term is M >> 2 (0..63): 0x12A0 keeps 32 of the 64 dropped
    // units, so it rounds up exactly where M >= 128.
    test_plane plane(16, 16, 16, 10);
    plane.fill(0x12A0);
    plane.run(1, false, 2);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            ASSERT_EQ(plane.out(r, c), kalvo::ordered_dither_matrix.entries[r][c] >= 128 ? 75u : 74u) << r << "," << c;
}

// At 16-bit output there is nothing to drop: every algorithm stores clamp(v).
TEST(OutputStage, SixteenBitOutputIsTheClampedValueForEveryAlgorithm) {
    for (int dither = 1; dither <= 4; ++dither) {
        test_plane plane(20, 6, 16, 16);
        plane.randomise(3, 0, 2000);
        plane.pixel_min = 0x1000;
        plane.pixel_max = 0xEB00;
        plane.run(1, true, dither);
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 20; ++c) {
                const int32_t w = static_cast<int32_t>(
                    kalvo_test::load_sample(&plane.src[static_cast<size_t>(r) * plane.src_row_bytes + 2 * c], 2));
                const int32_t v = kalvo::clamp_to_range(w + plane.grain_at(r, c), 0x1000, 0xEB00);
                ASSERT_EQ(plane.out(r, c), static_cast<uint32_t>(v)) << dither << " " << r << "," << c;
            }
        }
    }
}

TEST(OutputStage, ErrorDiffusionOfAFlatPlane) {
    test_plane plane(16, 3, 16, 8);
    plane.fill(0x1280);
    plane.run(1, true, 3);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(plane.out(0, c), 18u) << c;
    const uint32_t row1[16] = {18, 19, 19, 19, 18, 19, 19, 19, 19, 19, 18, 19, 19, 19, 19, 18};
    for (int c = 0; c < 16; ++c) EXPECT_EQ(plane.out(1, c), row1[c]) << c;
}

TEST(OutputStage, ErrorDiffusionCarriesNothingBetweenCalls) {
    test_plane plane(40, 30, 16, 8);
    plane.randomise(11, 8, 500);
    plane.threshold = 3000;
    plane.run(2, true, 3);
    const std::vector<uint8_t> first = plane.dst;
    std::fill(plane.dst.begin(), plane.dst.end(), 0);
    plane.run(2, true, 3);
    EXPECT_EQ(plane.dst, first);
}

// The error is taken from t before the range clamp: a value above pixel_max
// still passes its dropped bits on, so the right neighbour differs from the
// truncated value.
TEST(OutputStage, ErrorDiffusionTakesTheErrorBeforeTheClamp) {
    test_plane plane(2, 1, 16, 8);
    plane.set(0, 0, 0xF0F0);  // above pixel_max, drops 0xF0
    plane.set(0, 1, 0x20A0);  // 0xA0 + (7 * 0xF0 >> 4) = 0xA0 + 0x69 passes 0x100
    plane.pixel_min = 0x1000;
    plane.pixel_max = 0xEB00;
    plane.run(1, true, 3);
    EXPECT_EQ(plane.out(0, 0), 0xEBu);
    EXPECT_EQ(plane.out(0, 1), 0x21u);
}

struct limits_case {
    int32_t depth;          // input and output depth
    int32_t pixel_min, pixel_max;
    uint32_t low_in, high_in;
    uint32_t low_out, high_out;
};

class RangeLimits : public ::testing::TestWithParam<limits_case> {};

TEST_P(RangeLimits, BoundEveryAlgorithm) {
    const limits_case& k = GetParam();
    for (int dither = 1; dither <= 4; ++dither) {
        test_plane plane(16, 2, k.depth, k.depth);
        for (int c = 0; c < 16; ++c) {
            plane.set(0, c, k.low_in);
            plane.set(1, c, k.high_in);
        }
        plane.pixel_min = k.pixel_min;
        plane.pixel_max = k.pixel_max;
        plane.run(2, false, dither);
        for (int c = 0; c < 16; ++c) {
            EXPECT_EQ(plane.out(0, c), k.low_out) << "dither " << dither << " column " << c;
            EXPECT_EQ(plane.out(1, c), k.high_out) << "dither " << dither << " column " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TvRange, RangeLimits,
                         ::testing::Values(limits_case{8, 0x1000, 0xEB00, 0, 255, 16, 235},      // luma, 8 bits
                                           limits_case{8, 0x1000, 0xF000, 0, 255, 16, 240},      // chroma, 8 bits
                                           limits_case{10, 0x1000, 0xEB00, 0, 1023, 64, 940},    // luma, 10 bits
                                           limits_case{10, 0x1000, 0xF000, 0, 1023, 64, 960}));  // chroma, 10 bits

// Grain pushing a value past either limit (or past 0 and 65535) yields the
// limit, with every dither algorithm.
TEST(OutputStage, GrainPastTheLimitsYieldsTheLimits) {
    struct grain_case {
        int32_t pixel_min, pixel_max;
        uint32_t value;  // 8-bit input
        int16_t grain;
        uint32_t expected;  // 8-bit output
    };
    const grain_case cases[] = {
        {0x1000, 0xEB00, 20, -2000, 16}, {0x1000, 0xEB00, 230, 2000, 235},
        {0, 0xFFFF, 2, -4000, 0},        {0, 0xFFFF, 253, 4000, 255},
        {0x1000, 0xF000, 0, -16384, 16}, {0x1000, 0xF000, 255, 16384, 240},
    };
    for (const grain_case& k : cases) {
        for (int dither = 1; dither <= 4; ++dither) {
            test_plane plane(16, 3, 8, 8);
            plane.fill(k.value);
            std::fill(plane.grain.begin(), plane.grain.end(), k.grain);
            plane.pixel_min = k.pixel_min;
            plane.pixel_max = k.pixel_max;
            plane.run(1, true, dither);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 16; ++c)
                    ASSERT_EQ(plane.out(r, c), k.expected) << "dither " << dither << " value " << k.value;
        }
    }
}

TEST(OutputStage, GrainIsReadAtItsOwnStride) {
    test_plane plane(5, 3, 8, 8);  // stride 16, wider than the plane
    plane.fill(100);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) plane.grain_at(r, c) = static_cast<int16_t>((r * 5 + c) << 8);
    plane.run(1, true, 1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_EQ(plane.out(r, c), static_cast<uint32_t>(100 + r * 5 + c));
}

// ------------------------------------------------------------ error rows

// The kernel works in the rows it is handed whatever the width (left
// holding other values by an earlier call): a pending allocation failure is
// still pending after the call, and the output is that of a call without it.
TEST(ErrorDiffusionBuffer, KernelAllocatesNothingAtAnyWidth) {
    for (int32_t width : {17, 2034, 2035, 4071, 5000}) {
        test_plane plane(width, 3, 16, 10);
        plane.randomise(static_cast<uint32_t>(width), 2, 900);
        plane.threshold = 300;
        plane.run(1, false, 3);
        const std::vector<uint8_t> expected = plane.dst;
        std::fill(plane.dst.begin(), plane.dst.end(), uint8_t{0});
        kalvo::platform::set_allocation_failure_countdown(0);
        plane.run(1, false, 3);
        void* probe = kalvo::platform::aligned_malloc(16, 16);
        kalvo::platform::set_allocation_failure_countdown(-1);
        EXPECT_EQ(probe, nullptr) << "the kernel allocated, width " << width;
        kalvo::platform::aligned_free(probe);
        EXPECT_EQ(plane.dst, expected) << "width " << width;
    }
}

TEST(ErrorDiffusionBuffer, RowsSwapAndClear) {
    // Width 2, 8-bit output: mask 255. One error of 255 in the first row.
    std::vector<uint16_t> rows(8, 0xBEEF);  // cleared by the buffer
    kalvo::error_diffusion_buffer buffer(2, 8, rows.data());
    EXPECT_EQ(buffer.diffuse(255), 255);  // e = 255: right +111, below-left +47, below +79, below-right +15
    EXPECT_EQ(buffer.diffuse(0), 111);    // e = 111: right +48 (guard), below-left +20, below +34, below-right +6 (guard)
    buffer.next_row();
    EXPECT_EQ(buffer.diffuse(0), 79 + 20);  // 79 from above, 20 = (3 * 111) >> 4
    EXPECT_EQ(buffer.diffuse(0), 15 + 34 + 43);  // 15 + (5 * 111) >> 4 + (7 * 99) >> 4
    buffer.next_row();
    // The first row was cleared when it became next and now holds only what
    // the second row pushed into it.
    EXPECT_EQ(buffer.diffuse(0), (5 * 99 >> 4) + (3 * 92 >> 4));
}

}  // namespace
