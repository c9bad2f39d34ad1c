// Parameter defaults, core creation with its validation order and messages,
// out-of-memory handling and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <iterator>
#include <string>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"
#include "include/kalvo.h"
#include "tests/support.h"

namespace {

using kalvo_test::core_ptr;
using kalvo_test::create_core;
using kalvo_test::default_params;
using kalvo_test::video;

TEST(ParamsDefaults, HoldTheDocumentedValues) {
    _kalvo_params_t p;
    // The 0xAB fill gives a field that the call skips a wrong value, so the checks below can't
    // pass on memory that happened to hold zeros.
    std::memset(&p, 0xAB, sizeof(p));
    ASSERT_EQ(kalvo_params_init_defaults(&p, INTERFACE_VERSION), RESULT_SUCCESS);
    EXPECT_EQ(p.range, 15);
    EXPECT_EQ(p.Y, 64);
    EXPECT_EQ(p.Cb, 64);
    EXPECT_EQ(p.Cr, 64);
    EXPECT_EQ(p.grainY, 64);
    EXPECT_EQ(p.grainC, 64);
    EXPECT_EQ(p.sample_mode, 2);
    EXPECT_EQ(p.seed, 0);
    EXPECT_TRUE(p.blur_first);
    EXPECT_FALSE(p.dynamic_grain);
    EXPECT_EQ(p.opt, -1);
    EXPECT_EQ(p.dither_algo, 3);
    EXPECT_FALSE(p.keep_tv_range);
    EXPECT_EQ(p.output_depth, -1);
    EXPECT_EQ(p.random_algo_ref, 1);
    EXPECT_EQ(p.random_algo_grain, 1);
    EXPECT_EQ(p.random_param_ref, 1.0);
    EXPECT_EQ(p.random_param_grain, 1.0);
    // Padding bytes are zero too, so records compare equal byte for byte.
    _kalvo_params_t q;
    // The fill differs from the one used for p. A byte the call left alone, padding included,
    // would be 0xAB in p and 0x5A in q, and the comparison would fail.
    std::memset(&q, 0x5A, sizeof(q));
    kalvo_params_init_defaults(&q, INTERFACE_VERSION);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof(p)), 0);
}

TEST(ParamsDefaults, VersionMismatchLeavesRecordUntouched) {
    // The version has to match exactly: one step older is refused just as one step newer is, and
    // so are 0 and -1.
    for (int version : {0, INTERFACE_VERSION - 1, INTERFACE_VERSION + 1, -1}) {
        unsigned char bytes[sizeof(_kalvo_params_t)];
        std::memset(bytes, 0xCD, sizeof(bytes));
        _kalvo_params_t p;
        // The record starts as a copy of a known byte pattern, so the comparison after the call
        // covers its full size, padding included, and not just the named fields.
        std::memcpy(&p, bytes, sizeof(p));
        EXPECT_EQ(kalvo_params_init_defaults(&p, version), RESULT_INVALID_INTERFACE_VERSION);
        EXPECT_EQ(std::memcmp(&p, bytes, sizeof(p)), 0);
    }
}

TEST(ParamsDefaults, NullRecordIsRefused) {
    EXPECT_EQ(kalvo_params_init_defaults(nullptr, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
    // The version is judged first, as by the other two parameter functions.
    EXPECT_EQ(kalvo_params_init_defaults(nullptr, INTERFACE_VERSION + 1),
              RESULT_INVALID_INTERFACE_VERSION);
}

// One row of the table. The change is applied to a valid 64x32 description and the default
// parameters, so a row states just what departs from them. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores, as GoogleTest
// requires.
struct validation_case {
    const char* name;
    std::function<void(_kalvo_video_info_t&, _kalvo_params_t&)> change;
    const char* message;  // null: creation succeeds
};

// The fixture has no state of its own; it ties the test body to the row type, which GetParam()
// then returns.
class CreateValidation : public ::testing::TestWithParam<validation_case> {};

// Builds a valid pair of records, lets the row alter them, and calls kalvo_create once. A row with
// a message must fail with exactly that text and a null core; a row without one must give a core
// and an empty message.
TEST_P(CreateValidation, ReportsFirstFaultWithItsMessage) {
    const validation_case& c = GetParam();
    _kalvo_video_info_t vi = video(64, 32);
    _kalvo_params_t p = default_params();
    c.change(vi, p);
    // The copies are taken after the row's change, so they hold what kalvo_create is really given.
    const _kalvo_video_info_t vi_before = vi;
    const _kalvo_params_t p_before = p;

    // A non-null marker that is never dereferenced. Creation has to replace it on failure too, or
    // the null check below fails and kalvo_destroy would be handed the address 1.
    kalvo_core_t* core = reinterpret_cast<kalvo_core_t*>(0x1);
    char msg[256];
    // The buffer starts without a terminator, so the comparison with an empty string on success
    // holds only if the call wrote the zero itself.
    std::memset(msg, 'x', sizeof(msg));
    const int rc = kalvo_create(&vi, &p, &core, msg, sizeof(msg), INTERFACE_VERSION);
    if (c.message) {
        EXPECT_EQ(rc, RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(core, nullptr);
        EXPECT_STREQ(msg, c.message);
    } else {
        EXPECT_EQ(rc, RESULT_SUCCESS);
        EXPECT_NE(core, nullptr);
        EXPECT_STREQ(msg, "");
    }
    // Runs for failed rows as well, where core is null; destroying null is accepted, as the
    // Destroy test shows. The record checks come after it and so cover both calls.
    kalvo_destroy(core);
    // The caller's records are never written.
    EXPECT_EQ(std::memcmp(&vi, &vi_before, sizeof(vi)), 0);
    // Comparing bytes matters for the NaN row: NaN is unequal to itself, so a comparison of the
    // fields would fail there even with the record unchanged.
    EXPECT_EQ(std::memcmp(&p, &p_before, sizeof(p)), 0);
}

using VI = _kalvo_video_info_t;
using P = _kalvo_params_t;

// The rows lean on what video(64, 32) fills in: pixel mode LOW_BIT_DEPTH, depth 8 and chroma
// halved in both directions. Changing depth alone to 10 therefore breaks the mode and depth
// pairing. Most rows hold a single fault; those with two pin down which check runs first, so
// reordering the checks in kalvo_create breaks them.
const validation_case validation_cases[] = {
    {"defaults", [](VI&, P&) {}, nullptr},
    {"width_and_height_15",
     [](VI& v, P&) {
         // Both sizes are below 16 and the message names the width, so width is checked before
         // height.
         v.width = 15;
         v.height = 15;
     },
     "Invalid parameter condition: video_info.width < 16"},
    {"height_15", [](VI& v, P&) { v.height = 15; }, "Invalid parameter condition: video_info.height < 16"},
    {"cws_negative", [](VI& v, P&) { v.chroma_width_subsampling = -1; },
     "Invalid parameter condition: video_info.chroma_width_subsampling < 0 || "
     "video_info.chroma_width_subsampling > 4"},
    {"cws_5", [](VI& v, P&) { v.chroma_width_subsampling = 5; },
     "Invalid parameter condition: video_info.chroma_width_subsampling < 0 || "
     "video_info.chroma_width_subsampling > 4"},
    {"chs_negative", [](VI& v, P&) { v.chroma_height_subsampling = -1; },
     "Invalid parameter condition: video_info.chroma_height_subsampling < 0 || "
     "video_info.chroma_height_subsampling > 4"},
    {"num_frames_0", [](VI& v, P&) { v.num_frames = 0; },
     "Invalid parameter condition: video_info.num_frames <= 0"},
    {"depth_17_before_pixel_mode",
     [](VI& v, P&) {
         // Depth 17 and pixel mode 5 are both out of range; the depth is the one reported.
         v.depth = 17;
         v.pixel_mode = 5;
     },
     "Invalid parameter condition: video_info.depth < 8 || video_info.depth > INTERNAL_BIT_DEPTH"},
    {"depth_7", [](VI& v, P&) { v.depth = 7; },
     "Invalid parameter condition: video_info.depth < 8 || video_info.depth > INTERNAL_BIT_DEPTH"},
    {"pixel_mode_3", [](VI& v, P&) { v.pixel_mode = 3; },
     "Invalid parameter condition: video_info.pixel_mode < 0 || video_info.pixel_mode >= "
     "PIXEL_MODE_COUNT"},
    {"pixel_mode_0_depth_10", [](VI& v, P&) { v.depth = 10; },
     "Invalid parameter condition: video_info.pixel_mode == LOW_BIT_DEPTH && video_info.depth != 8"},
    {"pixel_mode_2_depth_8", [](VI& v, P&) { v.pixel_mode = HIGH_BIT_DEPTH_NATIVE; },
     "Invalid parameter condition: video_info.pixel_mode != LOW_BIT_DEPTH && video_info.depth == 8"},
    {"pixel_mode_reserved",
     [](VI& v, P&) {
         // Depth 10 is needed here. At the default depth of 8 the row would also break the rule
         // that only LOW_BIT_DEPTH goes with 8 bits, and the reserved mode would not be the sole
         // fault.
         v.pixel_mode = HIGH_BIT_DEPTH_RESERVED;
         v.depth = 10;
     },
     "Invalid parameter condition: video_info.pixel_mode == HIGH_BIT_DEPTH_RESERVED"},
    {"odd_width_420", [](VI& v, P&) { v.width = 17; },
     "Invalid parameter condition: video_info.width % (1 << video_info.chroma_width_subsampling) != 0"},
    {"odd_height_420", [](VI& v, P&) { v.height = 17; },
     "Invalid parameter condition: video_info.height % (1 << video_info.chroma_height_subsampling) != "
     "0"},
    {"odd_sizes_444_accepted",
     [](VI& v, P&) {
         // With subsampling 0 the divisor is 1 << 0 = 1, so 17 and 19 leave no remainder. With
         // subsampling 1 the divisor is 2 and 17 leaves 1, which is why the two rows before this
         // one fail.
         v.width = 17;
         v.height = 19;
         v.chroma_width_subsampling = 0;
         v.chroma_height_subsampling = 0;
     },
     nullptr},
    {"description_before_parameters",
     [](VI& v, P& p) {
         // One fault in each record: the video description is judged before the parameters, so the
         // range of 99 goes unreported.
         v.num_frames = -3;
         p.range = 99;
     },
     "Invalid parameter condition: video_info.num_frames <= 0"},
    {"range_32", [](VI&, P& p) { p.range = 32; }, "Invalid parameter range, must be between 0 and 31"},
    {"range_negative", [](VI&, P& p) { p.range = -1; }, "Invalid parameter range, must be between 0 and 31"},
    {"Y_511_accepted", [](VI&, P& p) { p.Y = 511; }, nullptr},
    {"Y_512", [](VI&, P& p) { p.Y = 512; }, "Invalid parameter Y, must be between 0 and 511"},
    {"Cb_512", [](VI&, P& p) { p.Cb = 512; }, "Invalid parameter Cb, must be between 0 and 511"},
    {"Cr_65535", [](VI&, P& p) { p.Cr = 65535; }, "Invalid parameter Cr, must be between 0 and 511"},
    {"grainY_4097", [](VI&, P& p) { p.grainY = 4097; },
     "Invalid parameter grainY, must be between 0 and 4096"},
    {"grainC_negative", [](VI&, P& p) { p.grainC = -1; },
     "Invalid parameter grainC, must be between 0 and 4096"},
    {"sample_mode_0", [](VI&, P& p) { p.sample_mode = 0; },
     "Invalid parameter sample_mode, must be between 1 and 2"},
    {"opt_minus_2", [](VI&, P& p) { p.opt = -2; }, "Invalid parameter opt, must be between -1 and 3"},
    {"opt_4", [](VI&, P& p) { p.opt = 4; }, "Invalid parameter opt, must be between -1 and 3"},
    {"dither_algo_0", [](VI&, P& p) { p.dither_algo = 0; },
     "Invalid parameter dither_algo, must be between 1 and 4"},
    {"dither_algo_0_output_12",
     [](VI&, P& p) {
         // Output depth 12 is valid in itself, which leaves the dither value as the only fault.
         p.dither_algo = 0;
         p.output_depth = 12;
     },
     "Invalid parameter dither_algo, must be between 1 and 4"},
    // At output depth 16 every algorithm stores as 4, but the value given
    // is checked first, as at every other depth.
    {"dither_algo_0_output_16",
     [](VI&, P& p) {
         p.dither_algo = 0;
         p.output_depth = 16;
     },
     "Invalid parameter dither_algo, must be between 1 and 4"},
    {"dither_algo_77_output_16",
     [](VI&, P& p) {
         // The same check from above the upper limit: 77 must not slip through because depth 16
         // would replace it by 4 anyway.
         p.dither_algo = 77;
         p.output_depth = 16;
     },
     "Invalid parameter dither_algo, must be between 1 and 4"},
    {"dither_algo_77_output_10",
     [](VI&, P& p) {
         p.dither_algo = 77;
         p.output_depth = 10;
     },
     "Invalid parameter dither_algo, must be between 1 and 4"},
    {"dither_algo_1_output_16_accepted",
     [](VI&, P& p) {
         // A value from 1 to 4 passes at depth 16. The 4 that the core then stores is checked in
         // SixteenBitOutputForcesDitherFour.
         p.dither_algo = 1;
         p.output_depth = 16;
     },
     nullptr},
    {"random_algo_ref_3", [](VI&, P& p) { p.random_algo_ref = 3; },
     "Invalid parameter random_algo_ref, must be between 0 and 2"},
    {"random_algo_grain_minus_1", [](VI&, P& p) { p.random_algo_grain = -1; },
     "Invalid parameter random_algo_grain, must be between 0 and 2"},
    {"output_depth_7", [](VI&, P& p) { p.output_depth = 7; },
     "Invalid parameter output_depth, must be between 8 and 16"},
    {"output_depth_17", [](VI&, P& p) { p.output_depth = 17; },
     "Invalid parameter output_depth, must be between 8 and 16"},
    {"output_depth_minus_2", [](VI&, P& p) { p.output_depth = -2; },
     "Invalid parameter output_depth, must be between 8 and 16"},
    {"output_depth_after_random_algo_grain",
     [](VI&, P& p) {
         // Both values are out of range, and the message names random_algo_grain, so output_depth
         // is checked after it.
         p.output_depth = 40;
         p.random_algo_grain = 7;
     },
     "Invalid parameter random_algo_grain, must be between 0 and 2"},
    {"first_parameter_fault_wins",
     [](VI&, P& p) {
         // 5000 exceeds 4096 and 3 exceeds 2; grainC is reported because its check comes first.
         p.grainC = 5000;
         p.sample_mode = 3;
     },
     "Invalid parameter grainC, must be between 0 and 4096"},
    // Reals written into the record directly: finite ones only.
    {"random_param_ref_nan",
     [](VI&, P& p) { p.random_param_ref = std::numeric_limits<double>::quiet_NaN(); },
     "Invalid parameter random_param_ref, must be a finite number"},
    {"random_param_grain_infinity",
     [](VI&, P& p) { p.random_param_grain = -std::numeric_limits<double>::infinity(); },
     "Invalid parameter random_param_grain, must be a finite number"},
    {"unchecked_fields_accept_anything",
     [](VI&, P& p) {
         // The seed has no range, and the two random parameters need only be finite, so -1e300 and
         // 0.0 pass while NaN and infinity fail in the rows above.
         p.seed = -123456;
         p.random_param_ref = -1e300;
         p.random_param_grain = 0.0;
     },
     nullptr},
};

// Runs the test body once per row. The generator names each run after its row instead of its
// index, so a failure reads as Table/CreateValidation.ReportsFirstFaultWithItsMessage/height_15.
INSTANTIATE_TEST_SUITE_P(Table, CreateValidation, ::testing::ValuesIn(validation_cases),
                         [](const ::testing::TestParamInfo<validation_case>& c) {
                             return std::string(c.param.name);
                         });

TEST(Create, VersionMismatchWritesNothing) {
    _kalvo_video_info_t vi = video(64, 32);
    _kalvo_params_t p = default_params();
    // Any other value than this marker after the call, null included, means that something was
    // written. That differs from the later checks, whose failures do set the core pointer to null.
    kalvo_core_t* sentinel = reinterpret_cast<kalvo_core_t*>(0x1234);
    kalvo_core_t* core = sentinel;
    char msg[16] = "untouched";
    EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, sizeof(msg), INTERFACE_VERSION + 1),
              RESULT_INVALID_INTERFACE_VERSION);
    EXPECT_EQ(core, sentinel);
    EXPECT_STREQ(msg, "untouched");
}

TEST(Create, NullRecordsAreReportedInOrder) {
    _kalvo_video_info_t vi = video(64, 32);
    _kalvo_params_t p = default_params();
    kalvo_core_t* core = nullptr;
    char msg[128];
    // Both records are null and the message names the video description, so that is tested first.
    // The next call supplies it and reaches the check of the parameters.
    EXPECT_EQ(kalvo_create(nullptr, nullptr, &core, msg, sizeof(msg), INTERFACE_VERSION),
              RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(msg, "Invalid parameter condition: !video_info_in");
    EXPECT_EQ(kalvo_create(&vi, nullptr, &core, msg, sizeof(msg), INTERFACE_VERSION),
              RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(msg, "Invalid parameter condition: !params_in");
    // With no place to store the core, the call still returns a code. The message is not checked
    // for this case.
    EXPECT_EQ(kalvo_create(&vi, &p, nullptr, msg, sizeof(msg), INTERFACE_VERSION),
              RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(core, nullptr);
}

TEST(Create, MessageIsBoundedAndTerminated) {
    // A width of 8 is below the minimum of 16, so each call in this test fails the same way and
    // only the message buffer varies.
    _kalvo_video_info_t vi = video(8, 32);
    _kalvo_params_t p = default_params();
    kalvo_core_t* core = nullptr;
    char msg[16];
    std::memset(msg, 'x', sizeof(msg));
    // A stated size of 10 leaves room for 9 characters and the zero. "Invalid p" is those 9, the
    // zero lands in msg[9], and msg[10] is the first byte that must stay as it was.
    EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, 10, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
    EXPECT_STREQ(msg, "Invalid p");
    EXPECT_EQ(msg[10], 'x');  // nothing written past the stated size

    // A one-byte buffer holds just the terminator; size 0 and null write nothing.
    msg[0] = 'x';
    EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, 1, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(msg[0], '\0');
    msg[0] = 'x';
    EXPECT_EQ(kalvo_create(&vi, &p, &core, msg, 0, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(msg[0], 'x');
    // Without a buffer the stated size is ignored and the error code is still returned.
    EXPECT_EQ(kalvo_create(&vi, &p, &core, nullptr, 64, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(core, nullptr);
}

// The core keeps its own parameters with thresholds and grain multiplied by 4: 511 becomes 2044,
// 4096 becomes 16384 and 0 stays 0. Code that reads core->params must expect these values and not
// the caller's.
TEST(Create, ScalesThresholdsAndGrainAndResolvesOutputDepth) {
    _kalvo_video_info_t vi = video(64, 32);
    _kalvo_params_t p = default_params();
    p.Y = 511;
    p.Cb = 1;
    p.Cr = 0;
    p.grainY = 4096;
    p.grainC = 3;
    core_ptr core = create_core(vi, p);
    // A fatal check, because the lines after it dereference the core.
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->params.Y, 2044);
    EXPECT_EQ(core->params.Cb, 4);
    EXPECT_EQ(core->params.Cr, 0);
    EXPECT_EQ(core->params.grainY, 16384);
    EXPECT_EQ(core->params.grainC, 12);
    EXPECT_EQ(core->params.output_depth, 8);  // -1 becomes the input depth
    EXPECT_EQ(core->params.dither_algo, 3);
    EXPECT_EQ(std::memcmp(&core->video_info, &vi, sizeof(vi)), 0);
    // Creation also picks the kernel, so a new core needs no separate call to choose_kernel.
    EXPECT_NE(core->kernel, nullptr);
}

TEST(Create, SixteenBitOutputForcesDitherFour) {
    _kalvo_video_info_t vi = video(64, 32);
    // Depth 16 needs a mode other than LOW_BIT_DEPTH, which accepts 8 bits only; otherwise
    // creation would fail before the dither value is replaced.
    vi.pixel_mode = HIGH_BIT_DEPTH_NATIVE;
    vi.depth = 16;
    _kalvo_params_t p = default_params();  // output_depth -1 resolves to 16
    core_ptr core = create_core(vi, p);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->params.output_depth, 16);
    // The default algorithm 3 has become 4 although the caller left output_depth at -1, so the
    // replacement goes by the resolved depth and not by the value given.
    EXPECT_EQ(core->params.dither_algo, 4);
}

TEST(Create, OutOfMemoryAtEveryAllocationLeavesNothing) {
    // Fail the first, second, ... allocation in turn until creation succeeds;
    // the sanitizer build checks that nothing leaks on any of these paths.
    _kalvo_video_info_t vi = video(64, 32);
    _kalvo_params_t p = default_params();
    p.dynamic_grain = true;
    bool succeeded = false;
    // The loop stops at the first success. The bound of 64 keeps it finite if creation never
    // succeeds, and the check after the loop then fails.
    for (int n = 0; n < 64 && !succeeded; ++n) {
        kalvo::platform::set_allocation_failure_countdown(n);
        kalvo_core_t* core = reinterpret_cast<kalvo_core_t*>(0x1);
        // Old text in the buffer shows that running out of memory clears the message: the code
        // alone reports this failure.
        char msg[64] = "stale";
        const int rc = kalvo_create(&vi, &p, &core, msg, sizeof(msg), INTERFACE_VERSION);
        // Reset straight after the call, so that a countdown that has not run out can't carry over
        // into kalvo_destroy or a later test.
        kalvo::platform::set_allocation_failure_countdown(-1);
        if (rc == RESULT_SUCCESS) {
            succeeded = true;
            ASSERT_NE(core, nullptr);
        } else {
            EXPECT_EQ(rc, RESULT_OUT_OF_MEMORY) << "failing allocation " << n;
            EXPECT_EQ(core, nullptr);
            EXPECT_STREQ(msg, "");
        }
        // On failed rounds this passes null, which is accepted. It relies on kalvo_create having
        // replaced the 0x1 marker.
        kalvo_destroy(core);
    }
    EXPECT_TRUE(succeeded);
}

TEST(ProcessPlane, RejectsNullCoreAndBadPlaneCodes) {
    unsigned char src[64 * 32] = {};
    unsigned char dst[64 * 32];
    EXPECT_EQ(kalvo_process_plane(nullptr, 0, PLANE_Y, dst, 64, src, 64), RESULT_INVALID_ARGUMENT);

    core_ptr core = create_core(video(64, 32), default_params());
    ASSERT_NE(core, nullptr);
    for (int code : {0, 3, 5, 8, -1}) {
        // Filled again for each code, so that a write made for one code can't be mistaken for
        // another's. A refused call must leave all of dst at 0x77.
        std::memset(dst, 0x77, sizeof(dst));
        EXPECT_EQ(kalvo_process_plane(core.get(), 0, static_cast<kalvo_plane>(code), dst, 64, src, 64),
                  RESULT_INVALID_ARGUMENT);
        for (unsigned char b : dst) {
            // The fatal form ends the test at the first changed byte instead of reporting up to
            // 2048 of them.
            ASSERT_EQ(b, 0x77);
        }
    }
}

// Callers may therefore destroy whatever a failed kalvo_create left in the core pointer, as the
// tests above do.
TEST(Destroy, NullIsFine) { EXPECT_EQ(kalvo_destroy(nullptr), RESULT_SUCCESS); }

// The features are passed in as made-up values, so the results don't depend on the machine running
// the test.
TEST(KernelChoice, ResolvesTheProcessorLevel) {
    using kalvo::platform::cpu_features;
    const cpu_features none{};
    cpu_features sse2;
    sse2.sse2 = true;
    // Each set copies the one before and adds a flag, so a higher level also has the lower ones,
    // as the levels 1 to 3 expect.
    cpu_features ssse3 = sse2;
    ssse3.ssse3 = true;
    cpu_features sse41 = ssse3;
    sse41.sse41 = true;
    EXPECT_EQ(kalvo::resolve_opt(-1, none), 0);
    EXPECT_EQ(kalvo::resolve_opt(-1, sse2), 1);
    EXPECT_EQ(kalvo::resolve_opt(-1, ssse3), 2);
    EXPECT_EQ(kalvo::resolve_opt(-1, sse41), 3);
    // Explicit levels are kept when the processor has them, else lowered.
    EXPECT_EQ(kalvo::resolve_opt(0, sse41), 0);
    EXPECT_EQ(kalvo::resolve_opt(1, sse41), 1);
    // Level 3 is asked for but the features reach only 2, so the result is the highest level
    // available and not an error.
    EXPECT_EQ(kalvo::resolve_opt(3, ssse3), 2);
    EXPECT_EQ(kalvo::resolve_opt(3, sse2), 1);
    EXPECT_EQ(kalvo::resolve_opt(2, none), 0);
    // AVX2 is the automatic choice only: opt -1 picks level 4, an explicit
    // 1..3 keeps its meaning.
    cpu_features avx2 = sse41;
    avx2.avx2 = true;
    EXPECT_EQ(kalvo::resolve_opt(-1, avx2), kalvo::auto_only_level);
    for (int opt : {0, 1, 2, 3}) {
        EXPECT_EQ(kalvo::resolve_opt(opt, avx2), opt) << opt;
    }
    // The expected name depends on the build. If column 3 is SSE4.1, the automatic column must be
    // AVX2; otherwise it must have the same family as column 3. The std::string makes == compare
    // characters and not pointers.
    EXPECT_STREQ(kalvo::platform::family_name(kalvo::level_kernel_sets[kalvo::auto_only_level]->family),
                 std::string(kalvo::platform::family_name(kalvo::level_kernel_sets[3]->family)) == "SSE4.1" ? "AVX2"
                                                                           : kalvo::platform::family_name(kalvo::level_kernel_sets[3]->family));
    // NEON fills every vector column of an aarch64 build: -1 and 1..3 run it,
    // 0 the reference kernels.
    cpu_features neon;
    neon.neon = true;
    // Here -1 gives 3 and not the automatic-only level, while 0 to 3 come back unchanged.
    for (int opt : {-1, 0, 1, 2, 3}) {
        EXPECT_EQ(kalvo::resolve_opt(opt, neon), opt < 0 ? 3 : opt) << opt;
    }
}

// What the command-line program names for the running processor is the
// family of the column that opt -1 picks in this build's table.
TEST(KernelChoice, TheProcessorsFamilyNameIsTheChosenColumns) {
    // The real processor is queried, so no fixed name can be expected; the test compares two ways
    // of reaching the name instead.
    const kalvo::platform::cpu_features f = kalvo::platform::query_cpu_features();
    EXPECT_STREQ(kalvo::platform::kernel_family_name(f), kalvo::platform::family_name(kalvo::level_kernel_sets[kalvo::resolve_opt(-1, f)]->family));
    EXPECT_STREQ(kalvo::platform::family_name(kalvo::level_kernel_sets[0]->family), "reference");
}

TEST(KernelChoice, PitchesTooLargeForVectorOffsetsUseTheReferenceKernel) {
    _kalvo_params_t p = default_params();
    // Built directly and not through kalvo_create, so that the test can edit the parameters and
    // call choose_kernel with features of its own.
    kalvo_core_t core(video(64, 32), p);
    kalvo::platform::cpu_features sse41;
    sse41.sse2 = sse41.ssse3 = sse41.sse41 = true;
    core.params.opt = 3;
    core.choose_kernel(sse41);
    // The 2 and true must match the sample mode and blur_first in the core's parameters, or this
    // would be a different kernel from the one kernel_for_pitch falls back to.
    const kalvo::deband_kernel_fn reference =
        kalvo::kernel_at(0, core.params.dither_algo, 2, true);
    // When column 3 is itself the reference set, the two kernels are the same and there is nothing
    // to tell apart.
    if (std::string(kalvo::platform::family_name(kalvo::level_kernel_sets[3]->family)) == "reference") {
        GTEST_SKIP() << "this build has no vector kernels";
    }
    ASSERT_NE(core.kernel, reference);
    // 31 rows of the pitch must fit a signed 32-bit offset.
    const int largest = (INT32_MAX - 64) / 31;
    // largest is 2147483583 / 31 = 69273663, rounded down. 31 such rows plus 64 come to
    // 2147483617, which fits; one more byte of pitch gives 2147483648, one past INT32_MAX.
    // Negative pitches have the same limit.
    for (int pitch : {1920, -1920, 40000, largest, -largest}) {
        EXPECT_EQ(core.kernel_for_pitch(pitch), core.kernel) << pitch;
    }
    // INT32_MIN is listed because its magnitude does not fit a 32-bit int, so a plain negation in
    // the limit check would overflow.
    for (int pitch : {largest + 1, -largest - 1, 80000000, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(core.kernel_for_pitch(pitch), reference) << pitch;
    }
}

// The kernel of the level's set for the dither form, sample mode and
// blur_first: dither_algo 4 runs the kernel of 1, and the twelve kernels of a
// set are distinct.
TEST(KernelChoice, PicksTheKernelOfTheLevelsSet) {
    _kalvo_params_t p = default_params();
    kalvo_core_t core(video(64, 32), p);
    kalvo::platform::cpu_features ssse3;
    ssse3.sse2 = ssse3.ssse3 = true;
    using kalvo::dither_form;
    // Indexed by dither_algo - 1, so the last entry maps algorithm 4 to the same form as algorithm
    // 1.
    const dither_form forms[] = {dither_form::truncation, dither_form::ordered, dither_form::error_diffusion,
                                 dither_form::truncation};
    for (int dither = 1; dither <= 4; ++dither) {
        for (int mode = 1; mode <= 2; ++mode) {
            for (bool blur : {true, false}) {
                core.params.dither_algo = dither;
                core.params.sample_mode = mode;
                core.params.blur_first = blur;
                // The cast relies on the enumerators of sample_pattern having the values 1 and 2,
                // the same as sample_mode.
                const auto pattern = static_cast<kalvo::sample_pattern>(mode);
                core.params.opt = -1;
                // Editing the parameters does not change core.kernel, so choose_kernel must run
                // again after each edit. Here -1 with SSSE3 gives level 2; below, 0 gives the
                // reference set on the same features.
                core.choose_kernel(ssse3);
                EXPECT_EQ(core.kernel, kalvo::level_kernel_sets[2]->kernel(forms[dither - 1], pattern, blur));
                core.params.opt = 0;
                core.choose_kernel(ssse3);
                EXPECT_EQ(core.kernel, kalvo::level_kernel_sets[0]->kernel(forms[dither - 1], pattern, blur));
            }
        }
    }
    for (const kalvo::kernel_set* set : kalvo::level_kernel_sets) {
        std::vector<kalvo::deband_kernel_fn> kernels;
        // Flattens the table of form, sample mode and blur_first into one list of 3 x 2 x 2 = 12
        // pointers.
        for (const auto& form : set->kernels) {
            for (const auto& mode : form) {
                kernels.insert(kernels.end(), std::begin(mode), std::end(mode));
            }
        }
        // Sorting brings equal pointers together, which std::unique needs since it compares
        // neighbours only. std::less gives pointers a total order, which the plain < operator does
        // not promise.
        std::sort(kernels.begin(), kernels.end(), std::less<>());
        EXPECT_EQ(std::unique(kernels.begin(), kernels.end()), kernels.end()) << kalvo::platform::family_name(set->family);
        // Distinctness alone would let a single null entry through, so empty slots are counted
        // separately. When the check before this holds, std::unique removed nothing and the list
        // is still complete.
        EXPECT_EQ(std::count(kernels.begin(), kernels.end(), nullptr), 0) << kalvo::platform::family_name(set->family);
    }
}

}  // namespace
