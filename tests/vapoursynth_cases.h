// The tests of kalvo.Deband that hold for both VapourSynth entries, API 3
// and API 4: argument reading and its conversions, every creation error, the
// output format, frames of every layout compared with the library called
// directly, the frame-error path, out of memory and parallel frame requests.
// They are written once over a traits type of the API and instantiated in
// each API's test program (tests/vapoursynth_test.cpp,
// tests/vapoursynth4/vapoursynth4_test.cpp), whose fake host the traits name.
//
// The traits say what differs between the APIs:
//   host, map, filter, frame, node, record, format_type   the fake host's types
//   init(plugin, host)                  calls the API's plug-in entry
//   clip_argument, check_entry(plugin)  how the entry names the clip argument,
//                                       and what else it told the host
//   format(host, family, sample type, bits, ssw, ssh), variable_format(host)
//   same_format(a, b)                   two formats are the same format
//   output(filter)                      the video info the filter registered
//   format_requests(host)               formats asked of the host so far
//   requests_for_same_depth             formats asked when the output depth
//                                       is the input's
//   get_frame(filter, n, reason, context, host)  calls the frame callback
//   other_activation_reasons            reasons that are neither of the two
//   check_created(out, filter), check_refused(out)  the result map's clips
//
// Tables hold one case a row; a row names its clip and its arguments as
// data, so that a case added here runs on both APIs.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "include/kalvo.h"
#include "platform/platform.h"
#include "tests/support.h"
#include "tests/vapoursynth_fake_core.h"

namespace vs_cases {

// The function's arguments after the clip, as both entries register them.
constexpr const char* deband_args_after_clip =
    "range:int:opt;y:int:opt;cb:int:opt;cr:int:opt;grainy:int:opt;"
    "grainc:int:opt;sample_mode:int:opt;seed:int:opt;blur_first:int:opt;"
    "dynamic_grain:int:opt;opt:int:opt;dither_algo:int:opt;keep_tv_range:int:opt;"
    "output_depth:int:opt;random_algo_ref:int:opt;random_algo_grain:int:opt;"
    "random_param_ref:float:opt;random_param_grain:float:opt;preset:data:opt;";

constexpr int64_t two_pow_31 = int64_t{1} << 31;
constexpr int64_t two_pow_32 = int64_t{1} << 32;

using fake_vs_common::planes_t;

// Colour families; each API's traits give the host's value.
enum class family { gray, rgb, yuv, four_planes };

// A clip of a test: its format (or none, for a variable format) and size.
struct clip_spec {
    bool constant_format = true;
    family colour = family::yuv;
    int sample_type = stInteger;
    int bits = 8;
    int ssw = 1;
    int ssh = 1;
    int width = 64;
    int height = 32;
    int frames = 10;
};

inline clip_spec clip_of(family colour, int sample_type, int bits, int ssw, int ssh) {
    clip_spec c;
    c.colour = colour;
    c.sample_type = sample_type;
    c.bits = bits;
    c.ssw = ssw;
    c.ssh = ssh;
    return c;
}
// An integer 4:2:0 clip.
inline clip_spec yuv420(int bits = 8) { return clip_of(family::yuv, stInteger, bits, 1, 1); }
// An 8-bit 4:2:0 clip of another size.
inline clip_spec sized(int width, int height, int frames = 10) {
    clip_spec c;
    c.width = width;
    c.height = height;
    c.frames = frames;
    return c;
}
inline clip_spec variable_format() {
    clip_spec c;
    c.constant_format = false;
    return c;
}

// One argument of the script's call, or an error code its reads answer.
struct argument {
    enum kind_t { integer, real, data, error_code } kind = integer;
    const char* key = "";
    int64_t i = 0;
    double f = 0.0;
    const char* s = "";
};
inline argument int_arg(const char* key, int64_t v) { return {argument::integer, key, v, 0.0, ""}; }
inline argument real_arg(const char* key, double v) { return {argument::real, key, 0, v, ""}; }
inline argument data_arg(const char* key, const char* v) { return {argument::data, key, 0, 0.0, v}; }
inline argument error_arg(const char* key, int code) {
    return {argument::error_code, key, code, 0.0, ""};
}

// Map read error codes beside the ones both APIs name.
constexpr int error_index = fake_vs_common::error_index;
constexpr int error_in_map = 3;  // API 4: the map itself holds an error

struct creation_error_case {
    const char* what;
    clip_spec clip;
    std::vector<argument> args;
    std::string message;
};

inline std::vector<creation_error_case> creation_error_cases() {
    const std::string core_failed = "kalvo: Core initialization failed, code = 3. ";
    const std::string depth_refused =
        core_failed + "Invalid parameter output_depth, must be between 8 and 16";
    const clip_spec yuv8 = yuv420(8);
    return {
        {"variable format", variable_format(), {}, "kalvo: Only constant format is supported"},
        {"variable width", sized(0, 32), {}, "kalvo: Only constant format is supported"},
        {"variable height", sized(64, 0), {}, "kalvo: Only constant format is supported"},
        {"32-bit float: the sample type is tested before the depth",
         clip_of(family::yuv, stFloat, 32, 1, 1), {},
         "kalvo: Only integer sample format is supported"},
        {"16-bit float", clip_of(family::gray, stFloat, 16, 0, 0), {},
         "kalvo: Only integer sample format is supported"},
        {"17-bit integer", yuv420(17), {}, "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"32-bit integer", yuv420(32), {}, "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"preset of another type", yuv8, {int_arg("preset", 1)}, "kalvo: preset must be a string"},
        {"preset read with another error", yuv8, {error_arg("preset", error_index)},
         "kalvo: Unknown preset error"},
        {"preset read from a map in error", yuv8, {error_arg("preset", error_in_map)},
         "kalvo: Unknown preset error"},
        {"unknown preset", yuv8, {data_arg("preset", "sharp")}, "kalvo: Invalid preset"},
        {"unknown preset after a known one", yuv8, {data_arg("preset", "medium/sharp")},
         "kalvo: Invalid preset"},
        {"integer argument of another type", yuv8, {data_arg("range", "5")},
         "kalvo: Invalid argument type: range"},
        {"integer argument given as a real", yuv8, {real_arg("cr", 2.0)},
         "kalvo: Invalid argument type: cr"},
        {"real argument of another type", yuv8, {int_arg("random_param_grain", 1)},
         "kalvo: Invalid argument type: random_param_grain"},
        {"integer argument read with another error", yuv8, {error_arg("seed", error_index)},
         "kalvo: Unknown argument error: seed (code 4)"},
        {"real argument read with another error", yuv8, {error_arg("random_param_ref", 77)},
         "kalvo: Unknown argument error: random_param_ref (code 77)"},
        {"real argument read from a map in error", yuv8,
         {error_arg("random_param_ref", error_in_map)},
         "kalvo: Unknown argument error: random_param_ref (code 3)"},
        {"y 70000", yuv8, {int_arg("y", 70000)}, "kalvo: Argument out of range: y"},
        {"random_param_ref NaN", yuv8, {real_arg("random_param_ref", NAN)},
         "kalvo: Argument random_param_ref must be a finite number, not nan"},
        {"random_param_ref infinity", yuv8, {real_arg("random_param_ref", HUGE_VAL)},
         "kalvo: Argument random_param_ref must be a finite number, not inf"},
        {"random_param_grain -infinity", yuv8, {real_arg("random_param_grain", -HUGE_VAL)},
         "kalvo: Argument random_param_grain must be a finite number, not -inf"},
        {"y -1", yuv8, {int_arg("y", -1)}, "kalvo: Argument out of range: y"},
        {"cb 65536", yuv8, {int_arg("cb", 65536)}, "kalvo: Argument out of range: cb"},
        {"cr -1", yuv8, {int_arg("cr", -1)}, "kalvo: Argument out of range: cr"},
        {"cr -65536", yuv8, {int_arg("cr", -65536)}, "kalvo: Argument out of range: cr"},
        {"range 2^31", yuv8, {int_arg("range", two_pow_31)}, "kalvo: Argument out of range: range"},
        {"range -2^31-1", yuv8, {int_arg("range", -two_pow_31 - 1)},
         "kalvo: Argument out of range: range"},
        {"grainy 2^32", yuv8, {int_arg("grainy", two_pow_32)},
         "kalvo: Argument out of range: grainy"},
        {"grainc 2^31", yuv8, {int_arg("grainc", two_pow_31)},
         "kalvo: Argument out of range: grainc"},
        {"sample_mode 2^31", yuv8, {int_arg("sample_mode", two_pow_31)},
         "kalvo: Argument out of range: sample_mode"},
        {"seed -2^31-1", yuv8, {int_arg("seed", -two_pow_31 - 1)},
         "kalvo: Argument out of range: seed"},
        {"output_depth 2^32+8", yuv8, {int_arg("output_depth", two_pow_32 + 8)},
         "kalvo: Argument out of range: output_depth"},
        // Every output depth outside 8..16 is refused with the core's message
        // naming it, whether or not the host could describe the format.
        {"output depth 0", yuv8, {int_arg("output_depth", 0)}, depth_refused},
        {"output depth 7", yuv8, {int_arg("output_depth", 7)}, depth_refused},
        {"output depth -2", yuv8, {int_arg("output_depth", -2)}, depth_refused},
        {"output depth 17", yuv8, {int_arg("output_depth", 17)}, depth_refused},
        {"output depth 32", yuv8, {int_arg("output_depth", 32)}, depth_refused},
        {"output depth 33", yuv8, {int_arg("output_depth", 33)}, depth_refused},
        {"output depth -2^31", yuv8, {int_arg("output_depth", -two_pow_31)}, depth_refused},
        // An earlier fault of the parameters is named first, as at any depth.
        {"output depth 7 with range 40", yuv8,
         {int_arg("output_depth", 7), int_arg("range", 40)},
         core_failed + "Invalid parameter range, must be between 0 and 31"},
        {"8 pixels wide", sized(8, 32), {},
         core_failed + "Invalid parameter condition: video_info.width < 16"},
        {"no frames", sized(64, 32, 0), {},
         core_failed + "Invalid parameter condition: video_info.num_frames <= 0"},
        {"y that the adapter accepts and the core refuses", yuv8, {int_arg("y", 512)},
         core_failed + "Invalid parameter Y, must be between 0 and 511"},
        {"sample_mode 3", yuv8, {int_arg("sample_mode", 3)},
         core_failed + "Invalid parameter sample_mode, must be between 1 and 2"},
        // Every integer beyond 32 bits is refused, whatever its low 32 bits
        // would have been: none is cut to fit.
        {"dither_algo 2^32", yuv8, {int_arg("dither_algo", two_pow_32)},
         "kalvo: Argument out of range: dither_algo"},
        {"opt 2^32+1 (low 32 bits 1)", yuv8, {int_arg("opt", two_pow_32 + 1)},
         "kalvo: Argument out of range: opt"},
        {"opt 2^32-1 (low 32 bits -1)", yuv8, {int_arg("opt", two_pow_32 - 1)},
         "kalvo: Argument out of range: opt"},
        {"random_algo_ref -2^32", yuv8, {int_arg("random_algo_ref", -two_pow_32)},
         "kalvo: Argument out of range: random_algo_ref"},
        {"random_algo_grain 2^32+2", yuv8, {int_arg("random_algo_grain", two_pow_32 + 2)},
         "kalvo: Argument out of range: random_algo_grain"},
        {"range 2^32+5", yuv8, {int_arg("range", two_pow_32 + 5)},
         "kalvo: Argument out of range: range"},
        {"seed 2^32-1", yuv8, {int_arg("seed", two_pow_32 - 1)},
         "kalvo: Argument out of range: seed"},
        {"dither_algo 77 at output depth 16", yuv8,
         {int_arg("dither_algo", 77), int_arg("output_depth", 16)},
         core_failed + "Invalid parameter dither_algo, must be between 1 and 4"},
    };
}

// An integer argument and what it must leave in the core's record.
struct conversion_case {
    const char* arg;
    int64_t value;
    std::function<void(const _kalvo_params_t&)> check;
};

inline std::vector<conversion_case> conversion_cases() {
    using P = const _kalvo_params_t&;
    return {
        {"range", 0, [](P p) { EXPECT_EQ(p.range, 0); }},
        {"range", 31, [](P p) { EXPECT_EQ(p.range, 31); }},
        {"y", 0, [](P p) { EXPECT_EQ(p.Y, 0); }},
        {"y", 511, [](P p) { EXPECT_EQ(p.Y, 2044); }},
        {"cb", 7, [](P p) { EXPECT_EQ(p.Cb, 28); }},
        {"cr", 9, [](P p) { EXPECT_EQ(p.Cr, 36); }},
        {"grainy", 4096, [](P p) { EXPECT_EQ(p.grainY, 16384); }},
        {"grainc", 3, [](P p) { EXPECT_EQ(p.grainC, 12); }},
        {"sample_mode", 1, [](P p) { EXPECT_EQ(p.sample_mode, 1); }},
        {"seed", -two_pow_31, [](P p) { EXPECT_EQ(p.seed, INT32_MIN); }},
        {"seed", two_pow_31 - 1, [](P p) { EXPECT_EQ(p.seed, INT32_MAX); }},
        {"blur_first", 5, [](P p) { EXPECT_TRUE(p.blur_first); }},
        {"blur_first", 0, [](P p) { EXPECT_FALSE(p.blur_first); }},
        // Non-zero even when the low 32 bits are zero.
        {"blur_first", two_pow_32, [](P p) { EXPECT_TRUE(p.blur_first); }},
        {"dynamic_grain", -7, [](P p) { EXPECT_TRUE(p.dynamic_grain); }},
        {"keep_tv_range", two_pow_32 * 4, [](P p) { EXPECT_TRUE(p.keep_tv_range); }},
        {"opt", -1, [](P p) { EXPECT_EQ(p.opt, -1); }},
        {"opt", 0, [](P p) { EXPECT_EQ(p.opt, 0); }},
        {"dither_algo", 2, [](P p) { EXPECT_EQ(p.dither_algo, 2); }},
        {"random_algo_ref", 0, [](P p) { EXPECT_EQ(p.random_algo_ref, 0); }},
        {"random_algo_grain", 2, [](P p) { EXPECT_EQ(p.random_algo_grain, 2); }},
        {"output_depth", 12, [](P p) { EXPECT_EQ(p.output_depth, 12); }},
    };
}

// A clip layout the filter serves, at an output depth and with a dither.
struct layout_case {
    const char* what;
    family colour;
    int bits, ssw, ssh;
    int width, height;
    int output_depth;  // -1: the input's
    int dither_algo;
    std::vector<int> codes;
};

inline std::vector<layout_case> layout_cases() {
    const std::vector<int> yuv = {PLANE_Y, PLANE_CB, PLANE_CR};
    const std::vector<int> luma = {PLANE_Y};
    return {
        {"8-bit 4:2:0", family::yuv, 8, 1, 1, 48, 32, -1, 3, yuv},
        {"8-bit 4:2:0 to 16 bits", family::yuv, 8, 1, 1, 48, 32, 16, 3, yuv},
        {"8-bit 4:2:2", family::yuv, 8, 1, 0, 48, 32, -1, 1, yuv},
        {"8-bit 4:1:1", family::yuv, 8, 2, 0, 48, 32, -1, 3, yuv},
        {"10-bit 4:2:2 to 8 bits, ordered", family::yuv, 10, 1, 0, 48, 32, 8, 2, yuv},
        {"10-bit 4:2:2 to 8 bits, ordered, small", family::yuv, 10, 1, 0, 32, 16, 8, 2, yuv},
        {"10-bit 4:4:4 to 8 bits, truncated", family::yuv, 10, 0, 0, 48, 32, 8, 1, yuv},
        {"16-bit 4:4:4", family::yuv, 16, 0, 0, 48, 32, -1, 3, yuv},
        {"16-bit 4:2:0", family::yuv, 16, 1, 1, 40, 24, -1, 3, yuv},
        {"16-bit 4:2:0 to 10 bits, diffusion", family::yuv, 16, 1, 1, 48, 32, 10, 3, yuv},
        // One plane: only the plane code 1 is processed, and no other plane
        // of either frame is touched (the fake host records such accesses).
        {"8-bit greyscale", family::gray, 8, 0, 0, 32, 16, -1, 3, luma},
        {"12-bit greyscale", family::gray, 12, 0, 0, 48, 32, -1, 3, luma},
        {"8-bit greyscale to 9 bits", family::gray, 8, 0, 0, 48, 32, 9, 4, luma},
        // Another colour family of three planes: its planes in plane order
        // under the three codes.
        {"8-bit RGB", family::rgb, 8, 0, 0, 48, 32, -1, 3, yuv},
        {"8-bit RGB, small", family::rgb, 8, 0, 0, 32, 16, -1, 3, yuv},
    };
}

template <class Api>
class VapourSynthHost : public ::testing::Test {
protected:
    using host_t = typename Api::host;
    using map_t = typename Api::map;
    using filter_t = typename Api::filter;
    using frame_t = typename Api::frame;
    using node_t = typename Api::node;
    using record_t = typename Api::record;
    using format_t = typename Api::format_type;

    void SetUp() override {
        Api::init(plugin, host);
        ASSERT_NE(plugin.create, nullptr);
    }

    void TearDown() override {
        host.free_filters();
        EXPECT_EQ(host.live_frame_count(), 0) << "frames leaked";
        for (const auto& c : host.clips) {
            EXPECT_EQ(c->refs.load(), 0) << "node references leaked";
        }
        EXPECT_EQ(host.violations_seen(), std::vector<std::string>{});
    }

    format_t format(family colour, int sample_type, int bits, int ssw, int ssh) {
        return Api::format(host, colour, sample_type, bits, ssw, ssh);
    }
    format_t yuv(int bits, int ssw = 1, int ssh = 1) {
        return format(family::yuv, stInteger, bits, ssw, ssh);
    }

    // A map holding a clip of the given format and size.
    map_t clip_map(const format_t& f, int width = 64, int height = 32, int frames = 10) {
        map_t in;
        clip = host.make_clip(f, width, height, frames);
        in.set_node("clip", clip);
        return in;
    }
    map_t clip_map(const clip_spec& c) {
        const format_t f = c.constant_format
                               ? format(c.colour, c.sample_type, c.bits, c.ssw, c.ssh)
                               : Api::variable_format(host);
        return clip_map(f, c.width, c.height, c.frames);
    }

    static void set(map_t& in, const std::vector<argument>& args) {
        for (const argument& a : args) {
            switch (a.kind) {
                case argument::integer: in.set_int(a.key, a.i); break;
                case argument::real: in.set_float(a.key, a.f); break;
                case argument::data: in.set_data(a.key, a.s); break;
                case argument::error_code: in.set_error_code(a.key, static_cast<int>(a.i)); break;
            }
        }
    }

    // Calls kalvo.Deband; the filter it registered, or null.
    filter_t* create(map_t& in, map_t& out) {
        const std::size_t before = host.filters.size();
        plugin.create(&in, &out, nullptr, &host, &host.api);
        if (host.filters.size() == before) return nullptr;
        EXPECT_EQ(host.filters.size(), before + 1);
        return host.filters.back().get();
    }

    // Calls kalvo.Deband expecting success.
    filter_t* create_ok(map_t& in) {
        map_t out;
        filter_t* f = create(in, out);
        EXPECT_FALSE(out.has_error) << out.error;
        EXPECT_NE(f, nullptr);
        if (f) Api::check_created(out, f);
        return f;
    }

    // Calls kalvo.Deband expecting failure: the message set on the result
    // map, with nothing registered and the clip's reference given back.
    std::string creation_error(map_t& in) {
        map_t out;
        EXPECT_EQ(create(in, out), nullptr) << "a filter was registered";
        EXPECT_EQ(out.error_count, 1);
        Api::check_refused(out);
        if (clip) {
            EXPECT_EQ(clip->refs.load(), 0) << "the clip's reference was kept";
        }
        return out.error;
    }

    static const record_t* instance(const filter_t* f) {
        return static_cast<const record_t*>(f->instance);
    }
    static const _kalvo_params_t& core_params(const filter_t* f) {
        return instance(f)->core->params;
    }

    // Requests frame n, expecting a frame.
    const frame_t* frame(filter_t* f, int n) {
        auto r = host.request(f, n);
        EXPECT_FALSE(r.has_error) << r.error;
        EXPECT_NE(r.frame, nullptr);
        return r.frame;
    }

    // Compares frame n of the filter with the library run directly on the
    // same source planes: a core of its own from `vi` and `params`, the
    // planes in order under `codes`.
    void expect_matches_library(filter_t* f, int n, const _kalvo_video_info_t& vi,
                                const _kalvo_params_t& params, const std::vector<int>& codes) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const kalvo_test::core_ptr core = kalvo_test::create_core(vi, params);
        ASSERT_TRUE(core);
        const frame_t* src = host.source_frame(clip, n);
        const frame_t* out = frame(f, n);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->num_planes(), static_cast<int>(codes.size()));
        const planes_t got = fake_vs_common::visible_planes(out);
        for (int p = 0; p < out->num_planes(); ++p) {
            const int pitch = out->plane_width[p] * out->sample_bytes();
            std::vector<uint8_t> expected(static_cast<std::size_t>(pitch) * out->plane_height[p],
                                          fake_vs_common::new_frame_byte);
            ASSERT_EQ(kalvo_process_plane(core.get(), n, static_cast<kalvo_plane>(codes[p]),
                                          expected.data(), pitch, src->data[p].data(),
                                          static_cast<int>(src->stride[p])),
                      RESULT_SUCCESS);
            EXPECT_EQ(got[p], expected) << "plane " << p;
            EXPECT_NE(got[p], std::vector<uint8_t>(got[p].size(), fake_vs_common::new_frame_byte))
                << "plane " << p << " was not written";
        }
        EXPECT_TRUE(fake_vs_common::padding_untouched(out)) << "a row was written past its end";
        host.api.freeFrame(src);
        host.api.freeFrame(out);
    }

    host_t host;
    VSPlugin plugin;
    node_t* clip = nullptr;
};

TYPED_TEST_SUITE_P(VapourSynthHost);

// --- registration -----------------------------------------------------------------

TYPED_TEST_P(VapourSynthHost, EntryConfiguresThePluginAndRegistersDeband) {
    const VSPlugin& entry = this->plugin;
    EXPECT_EQ(entry.config_calls, 1);
    EXPECT_EQ(entry.identifier, "org.kalvo.deband");
    EXPECT_EQ(entry.ns, "kalvo");
    EXPECT_EQ(entry.name, "velmorande_deband");
    EXPECT_EQ(entry.register_calls, 1);
    EXPECT_EQ(entry.function_name, "Deband");
    EXPECT_EQ(entry.function_args, std::string(TypeParam::clip_argument) + deband_args_after_clip);
    EXPECT_EQ(entry.function_data, nullptr);
    TypeParam::check_entry(entry);
}

// --- creation ---------------------------------------------------------------------

TYPED_TEST_P(VapourSynthHost, ClipAloneGivesTheDefaultsAndTheInputFormat) {
    const auto format = this->yuv(8);
    auto in = this->clip_map(format, 64, 32, 25);
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(f->name, "kalvo");
    EXPECT_EQ(f->mode, fmParallel);
    // Described like the input, in the input's format.
    const VSVideoInfo& out = TypeParam::output(*f);
    EXPECT_TRUE(TypeParam::same_format(out.format, format));
    EXPECT_EQ(out.width, 64);
    EXPECT_EQ(out.height, 32);
    EXPECT_EQ(out.numFrames, 25);
    EXPECT_EQ(out.fpsNum, 30000);
    EXPECT_EQ(out.fpsDen, 1001);
    // The instance holds the clip's reference until it is freed.
    EXPECT_EQ(this->instance(f)->node, this->clip);
    EXPECT_EQ(this->clip->refs.load(), 1);

    // The defaults, as the core keeps them, and the clip's description.
    const kalvo_core_t* core = this->instance(f)->core;
    kalvo_test::expect_params_eq(core->params,
                                 kalvo_test::as_in_core(kalvo_test::default_params(), 8));
    kalvo_test::expect_video_eq(core->video_info, kalvo_test::video(64, 32, 8, 1, 1, 25));

    this->host.free_filters();
    EXPECT_EQ(this->clip->refs.load(), 0);
}

TYPED_TEST_P(VapourSynthHost, EachFailureSetsItsMessageAndRegistersNothing) {
    for (const creation_error_case& c : creation_error_cases()) {
        SCOPED_TRACE(c.what);
        this->clip = nullptr;
        auto in = this->clip_map(c.clip);
        this->set(in, c.args);
        EXPECT_EQ(this->creation_error(in), c.message);
    }
}

TYPED_TEST_P(VapourSynthHost, TheFirstFailingArgumentStopsTheReading) {
    struct case_t {
        const char* what;
        clip_spec clip;
        std::vector<argument> args;
        std::string message;
        std::vector<const char*> not_read;
    };
    const std::vector<case_t> cases = {
        {"range is read before y", yuv420(), {int_arg("y", 70000), data_arg("range", "x")},
         "kalvo: Invalid argument type: range", {"y"}},
        {"y is read before cb", yuv420(), {int_arg("y", 70000), data_arg("cb", "x")},
         "kalvo: Argument out of range: y", {"cb", "random_param_grain"}},
        {"grainy is read before grainc and dither_algo", yuv420(),
         {int_arg("grainy", two_pow_31), data_arg("dither_algo", "x")},
         "kalvo: Argument out of range: grainy", {"grainc", "dither_algo"}},
        {"the preset comes before every argument", yuv420(),
         {data_arg("preset", "none"), int_arg("range", two_pow_31)}, "kalvo: Invalid preset",
         {"range"}},
        {"the clip's format is checked before anything else is read",
         clip_of(family::yuv, stFloat, 32, 1, 1), {int_arg("preset", 1)},
         "kalvo: Only integer sample format is supported", {"preset"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = this->clip_map(c.clip);
        this->set(in, c.args);
        const int formats_before = TypeParam::format_requests(this->host);
        EXPECT_EQ(this->creation_error(in), c.message);
        for (const char* key : c.not_read) EXPECT_FALSE(in.was_read(key)) << key;
        if (!c.clip.constant_format || c.clip.sample_type != stInteger) {
            EXPECT_EQ(TypeParam::format_requests(this->host), formats_before);
        }
    }
}

TYPED_TEST_P(VapourSynthHost, OutputDepthsOutsideEightToSixteenAreNeverPutToTheHost) {
    for (const int depth : {0, 7, 17, 33}) {
        SCOPED_TRACE(depth);
        auto in = this->clip_map(yuv420());
        in.set_int("output_depth", depth);
        const int formats_before = TypeParam::format_requests(this->host);
        EXPECT_EQ(this->creation_error(in), "kalvo: Core initialization failed, code = 3. Invalid "
                                            "parameter output_depth, must be between 8 and 16");
        EXPECT_EQ(TypeParam::format_requests(this->host), formats_before);
    }
    // A depth the core produces and the host cannot describe is the host's
    // refusal.
    this->host.refuse_format_bits = 10;
    auto in = this->clip_map(yuv420());
    in.set_int("output_depth", 10);
    EXPECT_EQ(this->creation_error(in), "kalvo: Unable to register output format");
    this->host.refuse_format_bits = 0;
}

// Every allocation of a creation fails in turn: the core's report code 2 with
// its empty message, the instance record's says so too; none leaves a
// filter, a node reference or (under the leak checker) memory behind.
TYPED_TEST_P(VapourSynthHost, OutOfMemoryAtEveryStepOfCreation) {
    int record_failures = 0;
    bool succeeded = false;
    for (int countdown = 0; countdown < 64 && !succeeded; ++countdown) {
        SCOPED_TRACE("countdown " + std::to_string(countdown));
        auto in = this->clip_map(yuv420());
        in.set_int("dynamic_grain", 1);
        typename TypeParam::map out;
        kalvo::platform::set_allocation_failure_countdown(countdown);
        auto* f = this->create(in, out);
        kalvo::platform::set_allocation_failure_countdown(-1);
        if (f) {
            succeeded = true;
            EXPECT_FALSE(out.has_error);
            break;
        }
        EXPECT_EQ(this->clip->refs.load(), 0);
        EXPECT_EQ(out.error_count, 1);
        if (out.error == "kalvo: Out of memory") {
            ++record_failures;
        } else {
            EXPECT_EQ(out.error, "kalvo: Core initialization failed, code = 2. ");
        }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(record_failures, 1);
}

// --- arguments ----------------------------------------------------------------------

// Every argument of the table is read, in the table's order.
TYPED_TEST_P(VapourSynthHost, ReadsEveryArgumentInOrder) {
    auto in = this->clip_map(yuv420());
    this->create_ok(in);
    const std::vector<std::string> expected = {
        "clip",          "preset",          "range",          "y",
        "cb",            "cr",              "grainy",         "grainc",
        "sample_mode",   "seed",            "blur_first",     "dynamic_grain",
        "opt",           "dither_algo",     "keep_tv_range",  "output_depth",
        "random_algo_ref", "random_algo_grain", "random_param_ref", "random_param_grain"};
    EXPECT_EQ(in.reads, expected);
}

TYPED_TEST_P(VapourSynthHost, ArgumentsReachTheRecordAsTheTableSays) {
    for (const conversion_case& c : conversion_cases()) {
        SCOPED_TRACE(std::string(c.arg) + " = " + std::to_string(c.value));
        auto in = this->clip_map(yuv420());
        in.set_int(c.arg, c.value);
        auto* f = this->create_ok(in);
        if (f) c.check(this->core_params(f));
    }

    auto in = this->clip_map(yuv420());
    in.set_float("random_param_ref", 0.25);
    in.set_float("random_param_grain", 3.5);
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(this->core_params(f).random_param_ref, 0.25);
    EXPECT_EQ(this->core_params(f).random_param_grain, 3.5);
}

TYPED_TEST_P(VapourSynthHost, ThePresetComesFirstAndArgumentsOverrideIt) {
    auto in = this->clip_map(yuv420());
    in.set_data("preset", "medium");
    in.set_int("y", 20);
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    const _kalvo_params_t& p = this->core_params(f);
    EXPECT_EQ(p.Y, 20 * 4);
    EXPECT_EQ(p.Cb, 48 * 4);
    EXPECT_EQ(p.Cr, 48 * 4);
    EXPECT_EQ(p.grainY, 48 * 4);
    EXPECT_EQ(p.grainC, 48 * 4);
    EXPECT_EQ(p.range, 15);

    auto in2 = this->clip_map(yuv420());
    in2.set_data("preset", "medium/nograin");
    in2.set_int("grainc", 10);
    f = this->create_ok(in2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(this->core_params(f).grainY, 0);
    EXPECT_EQ(this->core_params(f).grainC, 40);
    EXPECT_EQ(this->core_params(f).Cb, 48 * 4);
}

TYPED_TEST_P(VapourSynthHost, ArgumentsArePresetFirstThenExplicitWithTheirConversions) {
    auto in = this->clip_map(yuv420());
    in.set_data("preset", "medium");
    in.set_int("y", 20);
    in.set_int("opt", 1);
    in.set_int("blur_first", 0);
    in.set_int("dynamic_grain", -7);
    in.set_int("dither_algo", 2);
    in.set_float("random_param_ref", 0.25);
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    const _kalvo_params_t& p = this->core_params(f);
    EXPECT_EQ(p.Y, 20 * 4);
    EXPECT_EQ(p.Cb, 48 * 4);
    EXPECT_EQ(p.grainY, 48 * 4);
    EXPECT_EQ(p.opt, 1);
    EXPECT_FALSE(p.blur_first);
    EXPECT_TRUE(p.dynamic_grain);
    EXPECT_EQ(p.dither_algo, 2);
    EXPECT_EQ(p.random_param_ref, 0.25);
}

// --- output formats and frames ------------------------------------------------------

// Every layout the filter serves, at the input depth and at other output
// depths with each dither: frames equal the library's on the same planes,
// the output format is the host's for the output depth, and the core sees
// the input's depth, pixel mode and subsampling.
TYPED_TEST_P(VapourSynthHost, FramesOfEveryLayoutMatchTheLibrary) {
    for (const layout_case& c : layout_cases()) {
        SCOPED_TRACE(c.what);
        const int frames = 6;
        auto in = this->clip_map(this->format(c.colour, stInteger, c.bits, c.ssw, c.ssh), c.width,
                                 c.height, frames);
        in.set_int("dither_algo", c.dither_algo);
        in.set_int("dynamic_grain", 1);
        in.set_int("y", 80);
        in.set_int("cb", 30);
        if (c.output_depth != -1) in.set_int("output_depth", c.output_depth);
        const int formats_before = TypeParam::format_requests(this->host);
        auto* f = this->create_ok(in);
        ASSERT_NE(f, nullptr);
        const int out_depth = c.output_depth == -1 ? c.bits : c.output_depth;
        EXPECT_EQ(TypeParam::format_requests(this->host) - formats_before,
                  c.output_depth == -1 ? TypeParam::requests_for_same_depth : 1);
        const auto expected_format = this->format(c.colour, stInteger, out_depth, c.ssw, c.ssh);
        EXPECT_TRUE(TypeParam::same_format(TypeParam::output(*f).format, expected_format));
        EXPECT_TRUE(TypeParam::same_format(this->instance(f)->vi.format, expected_format));
        const _kalvo_video_info_t& core_vi = this->instance(f)->core->video_info;
        EXPECT_EQ(core_vi.depth, c.bits);
        EXPECT_EQ(core_vi.pixel_mode, c.bits == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE);
        EXPECT_EQ(core_vi.chroma_width_subsampling, c.ssw);
        EXPECT_EQ(core_vi.chroma_height_subsampling, c.ssh);
        EXPECT_EQ(this->core_params(f).output_depth, out_depth);

        _kalvo_params_t p = kalvo_test::default_params();
        p.dither_algo = c.dither_algo;
        p.dynamic_grain = true;
        p.Y = 80;
        p.Cb = 30;
        p.output_depth = out_depth;
        const _kalvo_video_info_t vi =
            kalvo_test::video(c.width, c.height, c.bits, c.ssw, c.ssh, frames);
        for (int n : {0, 5, 2}) {
            this->expect_matches_library(f, n, vi, p, c.codes);
        }
    }
}

TYPED_TEST_P(VapourSynthHost, FramesMatchTheLibraryCalledDirectly) {
    auto in = this->clip_map(this->yuv(8), 64, 32, 12);
    in.set_int("dynamic_grain", 1);
    in.set_int("seed", 1234);
    in.set_int("cb", 30);
    in.set_int("cr", 90);
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    _kalvo_params_t p = kalvo_test::default_params();
    p.dynamic_grain = true;
    p.seed = 1234;
    p.Cb = 30;
    p.Cr = 90;
    p.output_depth = 8;
    const _kalvo_video_info_t vi = kalvo_test::video(64, 32, 8, 1, 1, 12);
    for (int n : {7, 0, 11, 3}) {
        this->expect_matches_library(f, n, vi, p, {PLANE_Y, PLANE_CB, PLANE_CR});
    }
}

// With no threshold and no grain at the input depth every plane is copied:
// the samples arrive unchanged across source and destination strides that
// differ from the row size and from each other.
TYPED_TEST_P(VapourSynthHost, UntouchedPlanesArriveUnchanged) {
    const std::vector<typename TypeParam::format_type> formats = {
        this->yuv(8), this->yuv(10, 1, 0), this->yuv(16, 0, 0),
        this->format(family::gray, stInteger, 12, 0, 0)};
    for (const auto& format : formats) {
        SCOPED_TRACE("bits " + std::to_string(fake_vs_common::format_of(format).bitsPerSample) +
                     ", planes " + std::to_string(fake_vs_common::format_of(format).numPlanes));
        auto in = this->clip_map(format, 36, 20, 4);
        in.set_data("preset", "depth");
        auto* f = this->create_ok(in);
        ASSERT_NE(f, nullptr);
        const auto* src = this->host.source_frame(this->clip, 3);
        const auto* out = this->frame(f, 3);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out->stride[0], src->stride[0]);
        EXPECT_EQ(fake_vs_common::visible_planes(out), fake_vs_common::visible_planes(src));
        EXPECT_TRUE(fake_vs_common::padding_untouched(out));
        this->host.api.freeFrame(src);
        this->host.api.freeFrame(out);
    }
}

TYPED_TEST_P(VapourSynthHost, NewFramesCarryTheSourceProperties) {
    for (const char* preset : {"", "depth"}) {
        SCOPED_TRACE(preset);
        const int made_before = this->host.new_frames_made.load();
        auto in = this->clip_map(yuv420());
        if (*preset) in.set_data("preset", preset);
        auto* f = this->create_ok(in);
        ASSERT_NE(f, nullptr);
        const auto* out = this->frame(f, 4);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->props.at("_SourceFrame"), 4);
        EXPECT_EQ(out->props.at("_Marker"), 1004);
        EXPECT_EQ(this->host.new_frames_made.load() - made_before, 1);
        EXPECT_EQ(this->clip->frames_made.load(), 1);
        this->host.api.freeFrame(out);
    }
}

// A plane that has no plane code makes the core refuse it: the request fails
// with the plane code and the result code, and neither frame is kept. (The
// first three planes are copied; the fourth is the one the core refuses.)
TYPED_TEST_P(VapourSynthHost, PlaneFailureFailsTheRequestWithoutLeakingFrames) {
    const auto four = this->format(family::four_planes, stInteger, 8, 1, 1);
    ASSERT_EQ(fake_vs_common::format_of(four).numPlanes, 4);
    auto in = this->clip_map(four, 32, 16, 5);
    in.set_data("preset", "depth");
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    for (int n : {0, 3}) {
        auto r = this->host.request(f, n);
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_TRUE(r.has_error);
        EXPECT_EQ(r.error, "kalvo: Error while processing plane, kalvo_plane: 0, code: 3");
        EXPECT_EQ(this->host.live_frame_count(), 0);
    }
    // The instance stays usable.
    EXPECT_EQ(this->clip->refs.load(), 1);
}

TYPED_TEST_P(VapourSynthHost, OtherActivationReasonsReturnNothing) {
    auto in = this->clip_map(yuv420());
    auto* f = this->create_ok(in);
    ASSERT_NE(f, nullptr);
    VSFrameContext ctx;
    ctx.host = &this->host;
    for (int reason : TypeParam::other_activation_reasons) {
        EXPECT_EQ(TypeParam::get_frame(*f, 2, reason, ctx, this->host), nullptr) << reason;
    }
    EXPECT_TRUE(ctx.requested.empty());
    EXPECT_FALSE(ctx.has_error);
    EXPECT_EQ(this->host.new_frames_made.load(), 0);
    EXPECT_EQ(this->clip->frames_made.load(), 0);
}

REGISTER_TYPED_TEST_SUITE_P(VapourSynthHost, EntryConfiguresThePluginAndRegistersDeband,
                            ClipAloneGivesTheDefaultsAndTheInputFormat,
                            EachFailureSetsItsMessageAndRegistersNothing,
                            TheFirstFailingArgumentStopsTheReading,
                            OutputDepthsOutsideEightToSixteenAreNeverPutToTheHost,
                            OutOfMemoryAtEveryStepOfCreation, ReadsEveryArgumentInOrder,
                            ArgumentsReachTheRecordAsTheTableSays,
                            ThePresetComesFirstAndArgumentsOverrideIt,
                            ArgumentsArePresetFirstThenExplicitWithTheirConversions,
                            FramesOfEveryLayoutMatchTheLibrary, FramesMatchTheLibraryCalledDirectly,
                            UntouchedPlanesArriveUnchanged, NewFramesCarryTheSourceProperties,
                            PlaneFailureFailsTheRequestWithoutLeakingFrames,
                            OtherActivationReasonsReturnNothing);

// --- parallel requests ---------------------------------------------------------------
// (A suite of its own: the thread sanitizer's run picks the names with
// Threads.)

template <class Api>
using VapourSynthHostThreads = VapourSynthHost<Api>;

TYPED_TEST_SUITE_P(VapourSynthHostThreads);

// The host runs requests for different frames of one instance at the same
// time: every frame equals the one made by sequential requests.
TYPED_TEST_P(VapourSynthHostThreads, ParallelRequestsOnOneInstanceMatchSequentialOnes) {
    constexpr int frames = 24;
    constexpr int threads = 4;
    for (const int bits : {8, 10}) {
        SCOPED_TRACE(std::to_string(bits) + " bits to 8");
        auto in = this->clip_map(this->yuv(bits), 64, 32, frames);
        in.set_int("dynamic_grain", 1);
        in.set_int("seed", 99);
        in.set_int("output_depth", 8);
        auto* f = this->create_ok(in);
        ASSERT_NE(f, nullptr);

        std::vector<planes_t> expected(frames);
        for (int n = 0; n < frames; ++n) {
            const auto* out = this->frame(f, n);
            ASSERT_NE(out, nullptr);
            expected[n] = fake_vs_common::visible_planes(out);
            this->host.api.freeFrame(out);
        }

        const int step[threads] = {1, 5, 7, 11};  // coprime with the frame count
        std::vector<std::vector<int>> mismatches(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int round = 0; round < 2; ++round) {
                    for (int i = 0; i < frames; ++i) {
                        // Each thread walks the frames in its own order.
                        const int n = (i * step[t] + t * 5 + round) % frames;
                        auto r = this->host.request(f, n);
                        if (!r.frame || r.has_error ||
                            fake_vs_common::visible_planes(r.frame) != expected[n]) {
                            mismatches[t].push_back(n);
                        }
                        if (r.frame) this->host.api.freeFrame(r.frame);
                    }
                }
            });
        }
        for (std::thread& th : pool) th.join();
        for (int t = 0; t < threads; ++t) {
            EXPECT_EQ(mismatches[t], std::vector<int>{}) << "thread " << t;
        }
    }
}

REGISTER_TYPED_TEST_SUITE_P(VapourSynthHostThreads,
                            ParallelRequestsOnOneInstanceMatchSequentialOnes);

}  // namespace vs_cases
