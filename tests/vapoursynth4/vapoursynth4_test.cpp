// The API-4 binding of the VapourSynth plug-in, driven through the API-4
// fake host: registration, the filter's dependency and mode, every creation
// error with its message, the output format, frames of every supported
// layout compared with the library called directly, the frame-error path,
// out of memory and a refused filter during creation, and parallel frame
// requests on one instance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "include/kalvo.h"
#include "platform/platform.h"
#include "tests/support.h"
#include "tests/vapoursynth4/vapoursynth4_fake_host.h"

namespace {

constexpr int64_t two_pow_31 = int64_t{1} << 31;
constexpr int64_t two_pow_32 = int64_t{1} << 32;

using planes_t = std::vector<std::vector<uint8_t>>;

// The visible samples of every plane of a frame, row after row.
planes_t visible_planes(const VSFrame* f) {
    planes_t out;
    for (int p = 0; p < f->format.numPlanes; ++p) {
        std::vector<uint8_t> plane;
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * f->format.bytesPerSample;
        for (int y = 0; y < f->plane_height[p]; ++y) {
            const uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
            plane.insert(plane.end(), r, r + row);
        }
        out.push_back(std::move(plane));
    }
    return out;
}

// True when every byte past the visible row of every plane still holds the
// new-frame fill.
bool padding_untouched(const VSFrame* f) {
    for (int p = 0; p < f->format.numPlanes; ++p) {
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * f->format.bytesPerSample;
        for (int y = 0; y < f->plane_height[p]; ++y) {
            const uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
            for (std::size_t x = row; x < static_cast<std::size_t>(f->stride[p]); ++x) {
                if (r[x] != fake_vs4::new_frame_byte) return false;
            }
        }
    }
    return true;
}

using kalvo_test::default_params;
using kalvo_test::video;

class VapourSynth4Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        VapourSynthPluginInit2(&plugin, &host.plugin_api);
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

    VSVideoFormat yuv(int bits, int ssw = 1, int ssh = 1) {
        return host.format(cfYUV, stInteger, bits, ssw, ssh);
    }

    VSMap clip_map(const VSVideoFormat& format, int width = 64, int height = 32,
                   int frames = 10) {
        VSMap in;
        clip = host.make_clip(format, width, height, frames);
        in.set_node("clip", clip);
        return in;
    }

    fake_vs4::filter* create(VSMap& in, VSMap& out) {
        const std::size_t before = host.filters.size();
        plugin.create(&in, &out, nullptr, &host, &host.api);
        if (host.filters.size() == before) return nullptr;
        EXPECT_EQ(host.filters.size(), before + 1);
        return host.filters.back().get();
    }

    fake_vs4::filter* create_ok(VSMap& in) {
        VSMap out;
        fake_vs4::filter* f = create(in, out);
        EXPECT_FALSE(out.has_error) << out.error;
        EXPECT_NE(f, nullptr);
        if (f) {
            EXPECT_EQ(out.clips, std::vector<VSNode*>{&f->output});
        }
        return f;
    }

    // The message set on the result map, with nothing registered and the
    // clip's reference given back.
    std::string creation_error(VSMap& in) {
        VSMap out;
        EXPECT_EQ(create(in, out), nullptr) << "a filter was registered";
        EXPECT_EQ(out.error_count, 1);
        EXPECT_TRUE(out.clips.empty());
        if (clip) {
            EXPECT_EQ(clip->refs.load(), 0) << "the clip's reference was kept";
        }
        return out.error;
    }

    static const vs4_filter_data* instance(const fake_vs4::filter* f) {
        return static_cast<const vs4_filter_data*>(f->instance);
    }
    static const _kalvo_params_t& core_params(const fake_vs4::filter* f) {
        return instance(f)->core->params;
    }

    const VSFrame* frame(fake_vs4::filter* f, int n) {
        fake_vs4::frame_result r = host.request(f, n);
        EXPECT_FALSE(r.has_error) << r.error;
        EXPECT_NE(r.frame, nullptr);
        return r.frame;
    }

    // Compares frame n of the filter with the library run directly on the
    // same source planes: a core of its own from `vi` and `params`, the
    // planes in order under `codes`.
    void expect_matches_library(fake_vs4::filter* f, int n, const _kalvo_video_info_t& vi,
                                const _kalvo_params_t& params, const std::vector<int>& codes) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const kalvo_test::core_ptr core = kalvo_test::create_core(vi, params);
        ASSERT_TRUE(core);
        const VSFrame* src = host.source_frame(clip, n);
        const VSFrame* out = frame(f, n);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->format.numPlanes, static_cast<int>(codes.size()));
        const planes_t got = visible_planes(out);
        for (int p = 0; p < out->format.numPlanes; ++p) {
            const int pitch = out->plane_width[p] * out->format.bytesPerSample;
            std::vector<uint8_t> expected(static_cast<std::size_t>(pitch) * out->plane_height[p],
                                          fake_vs4::new_frame_byte);
            ASSERT_EQ(kalvo_process_plane(core.get(), n, static_cast<kalvo_plane>(codes[p]),
                                          expected.data(), pitch, src->data[p].data(),
                                          static_cast<int>(src->stride[p])),
                      RESULT_SUCCESS);
            EXPECT_EQ(got[p], expected) << "plane " << p;
            EXPECT_NE(got[p], std::vector<uint8_t>(got[p].size(), fake_vs4::new_frame_byte))
                << "plane " << p << " was not written";
        }
        EXPECT_TRUE(padding_untouched(out)) << "a row was written past its end";
        host.api.freeFrame(src);
        host.api.freeFrame(out);
    }

    VSCore host;
    VSPlugin plugin;
    VSNode* clip = nullptr;
};

// --- registration -------------------------------------------------------------

TEST_F(VapourSynth4Plugin, EntryConfiguresThePluginAndRegistersDeband) {
    EXPECT_EQ(plugin.config_calls, 1);
    EXPECT_EQ(plugin.identifier, "org.kalvo.deband");
    EXPECT_EQ(plugin.ns, "kalvo");
    EXPECT_EQ(plugin.name, "velmorande_deband");
    EXPECT_EQ(plugin.api_version, (4 << 16) | 0);
    EXPECT_EQ(plugin.plugin_version, 1 << 16);
    EXPECT_EQ(plugin.flags, 0);
    EXPECT_EQ(plugin.register_calls, 1);
    EXPECT_EQ(plugin.function_name, "Deband");
    EXPECT_EQ(plugin.function_args,
              "clip:vnode;range:int:opt;y:int:opt;cb:int:opt;cr:int:opt;grainy:int:opt;"
              "grainc:int:opt;sample_mode:int:opt;seed:int:opt;blur_first:int:opt;"
              "dynamic_grain:int:opt;opt:int:opt;dither_algo:int:opt;keep_tv_range:int:opt;"
              "output_depth:int:opt;random_algo_ref:int:opt;random_algo_grain:int:opt;"
              "random_param_ref:float:opt;random_param_grain:float:opt;preset:data:opt;");
    EXPECT_EQ(plugin.return_type, "clip:vnode;");
    EXPECT_EQ(plugin.function_data, nullptr);
}

TEST_F(VapourSynth4Plugin, ClipAloneGivesTheDefaultsTheInputFormatAndOneStrictDependency) {
    const VSVideoFormat format = yuv(8);
    VSMap in = clip_map(format, 64, 32, 25);
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(f->name, "kalvo");
    EXPECT_EQ(f->mode, fmParallel);
    ASSERT_EQ(f->dependencies.size(), 1u);
    EXPECT_EQ(f->dependencies[0].source, clip);
    EXPECT_EQ(f->dependencies[0].requestPattern, rpStrictSpatial);
    // The output clip is described like the input, in the input's format,
    // which needs no query.
    EXPECT_EQ(std::memcmp(&f->vi.format, &format, sizeof(format)), 0);
    EXPECT_EQ(host.format_queries.load(), 0);
    EXPECT_EQ(f->vi.width, 64);
    EXPECT_EQ(f->vi.height, 32);
    EXPECT_EQ(f->vi.numFrames, 25);
    EXPECT_EQ(f->vi.fpsNum, 30000);
    EXPECT_EQ(f->vi.fpsDen, 1001);
    EXPECT_EQ(instance(f)->node, clip);
    EXPECT_EQ(clip->refs.load(), 1);

    const _kalvo_params_t& p = core_params(f);
    const _kalvo_params_t d = default_params();
    EXPECT_EQ(p.range, d.range);
    EXPECT_EQ(p.Y, 64 * 4);
    EXPECT_EQ(p.grainC, 64 * 4);
    EXPECT_EQ(p.sample_mode, d.sample_mode);
    EXPECT_EQ(p.dither_algo, d.dither_algo);
    EXPECT_EQ(p.output_depth, 8);
    const _kalvo_video_info_t& vi = instance(f)->core->video_info;
    EXPECT_EQ(vi.width, 64);
    EXPECT_EQ(vi.height, 32);
    EXPECT_EQ(vi.chroma_width_subsampling, 1);
    EXPECT_EQ(vi.chroma_height_subsampling, 1);
    EXPECT_EQ(vi.pixel_mode, LOW_BIT_DEPTH);
    EXPECT_EQ(vi.depth, 8);
    EXPECT_EQ(vi.num_frames, 25);

    host.free_filters();
    EXPECT_EQ(clip->refs.load(), 0);
}

// --- creation errors ----------------------------------------------------------

struct creation_case {
    const char* what;
    std::function<VSMap(VapourSynth4Plugin&)> setup;
    std::string message;
};

class VapourSynth4CreationErrors : public VapourSynth4Plugin {
public:
    VSMap map_of(const VSVideoFormat& format, int width = 64, int height = 32) {
        return clip_map(format, width, height);
    }
    VSVideoFormat yuv8() { return yuv(8); }
    VSVideoFormat other(int family, int sample_type, int bits, int ssw, int ssh) {
        return host.format(family, sample_type, bits, ssw, ssh);
    }
};

TEST_F(VapourSynth4CreationErrors, EachFailureSetsItsMessageAndRegistersNothing) {
    using T = VapourSynth4CreationErrors;
    auto with = [](std::function<void(VSMap&)> edit) {
        return [edit](VapourSynth4Plugin& base) {
            T& t = static_cast<T&>(base);
            VSMap in = t.map_of(t.yuv8());
            edit(in);
            return in;
        };
    };
    auto of = [](std::function<VSMap(T&)> make) {
        return [make](VapourSynth4Plugin& base) { return make(static_cast<T&>(base)); };
    };
    const std::string core_failed = "kalvo: Core initialization failed, code = 3. ";
    const std::vector<creation_case> cases = {
        {"variable format", of([](T& t) { return t.map_of(VSVideoFormat{}); }),
         "kalvo: Only constant format is supported"},
        {"variable width", of([](T& t) { return t.map_of(t.yuv8(), 0, 32); }),
         "kalvo: Only constant format is supported"},
        {"variable height", of([](T& t) { return t.map_of(t.yuv8(), 64, 0); }),
         "kalvo: Only constant format is supported"},
        {"32-bit float: the sample type is tested before the depth",
         of([](T& t) { return t.map_of(t.other(cfYUV, stFloat, 32, 1, 1)); }),
         "kalvo: Only integer sample format is supported"},
        {"16-bit float", of([](T& t) { return t.map_of(t.other(cfGray, stFloat, 16, 0, 0)); }),
         "kalvo: Only integer sample format is supported"},
        {"17-bit integer", of([](T& t) { return t.map_of(t.other(cfYUV, stInteger, 17, 1, 1)); }),
         "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"32-bit integer", of([](T& t) { return t.map_of(t.other(cfYUV, stInteger, 32, 1, 1)); }),
         "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"preset of another type", with([](VSMap& in) { in.set_int("preset", 1); }),
         "kalvo: preset must be a string"},
        {"preset read with another error",
         with([](VSMap& in) { in.set_error_code("preset", peIndex); }),
         "kalvo: Unknown preset error"},
        {"preset read from a map in error",
         with([](VSMap& in) { in.set_error_code("preset", peError); }),
         "kalvo: Unknown preset error"},
        {"unknown preset", with([](VSMap& in) { in.set_data("preset", "sharp"); }),
         "kalvo: Invalid preset"},
        {"integer argument of another type", with([](VSMap& in) { in.set_data("range", "5"); }),
         "kalvo: Invalid argument type: range"},
        {"real argument of another type",
         with([](VSMap& in) { in.set_int("random_param_grain", 1); }),
         "kalvo: Invalid argument type: random_param_grain"},
        {"integer argument read with another error",
         with([](VSMap& in) { in.set_error_code("seed", peIndex); }),
         "kalvo: Unknown argument error: seed (code 4)"},
        {"real argument read from a map in error",
         with([](VSMap& in) { in.set_error_code("random_param_ref", peError); }),
         "kalvo: Unknown argument error: random_param_ref (code 3)"},
        {"y 70000", with([](VSMap& in) { in.set_int("y", 70000); }),
         "kalvo: Argument out of range: y"},
        {"random_param_ref infinity", with([](VSMap& in) { in.set_float("random_param_ref", HUGE_VAL); }),
         "kalvo: Argument random_param_ref must be a finite number, not inf"},
        {"cr -1", with([](VSMap& in) { in.set_int("cr", -1); }),
         "kalvo: Argument out of range: cr"},
        {"range 2^31", with([](VSMap& in) { in.set_int("range", two_pow_31); }),
         "kalvo: Argument out of range: range"},
        {"output_depth 2^32+8",
         with([](VSMap& in) { in.set_int("output_depth", two_pow_32 + 8); }),
         "kalvo: Argument out of range: output_depth"},
        {"opt 2^32+1, never cut to its low bits",
         with([](VSMap& in) { in.set_int("opt", two_pow_32 + 1); }),
         "kalvo: Argument out of range: opt"},
        // Every output depth outside 8..16 is refused with the core's message
        // naming it, whether or not the host could describe the format.
        {"output depth 0", with([](VSMap& in) { in.set_int("output_depth", 0); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"output depth 7", with([](VSMap& in) { in.set_int("output_depth", 7); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"output depth -2", with([](VSMap& in) { in.set_int("output_depth", -2); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"output depth 17", with([](VSMap& in) { in.set_int("output_depth", 17); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"output depth 33", with([](VSMap& in) { in.set_int("output_depth", 33); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"output depth -2^31", with([](VSMap& in) { in.set_int("output_depth", -two_pow_31); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        // An earlier fault of the parameters is named first, as at any depth.
        {"output depth 7 with range 40",
         with([](VSMap& in) {
             in.set_int("output_depth", 7);
             in.set_int("range", 40);
         }),
         core_failed + "Invalid parameter range, must be between 0 and 31"},
        {"a clip too narrow for the core", of([](T& t) { return t.map_of(t.yuv8(), 8, 32); }),
         core_failed + "Invalid parameter condition: video_info.width < 16"},
    };
    for (const creation_case& c : cases) {
        SCOPED_TRACE(c.what);
        clip = nullptr;
        VSMap in = c.setup(*this);
        EXPECT_EQ(creation_error(in), c.message);
    }
}

// The first failing argument stops the reading; the arguments after it are
// not read.
TEST_F(VapourSynth4CreationErrors, ReadingStopsAtTheFirstBadArgument) {
    VSMap in = map_of(yuv8());
    in.set_int("grainy", two_pow_31);
    in.set_data("dither_algo", "x");
    EXPECT_EQ(creation_error(in), "kalvo: Argument out of range: grainy");
    EXPECT_FALSE(std::count(in.reads.begin(), in.reads.end(), "grainc"));
    EXPECT_FALSE(std::count(in.reads.begin(), in.reads.end(), "dither_algo"));
}

TEST_F(VapourSynth4CreationErrors, OutputDepthsOutsideEightToSixteenAreNeverPutToTheHost) {
    for (const int depth : {0, 7, 17, 33}) {
        SCOPED_TRACE(depth);
        VSMap in = map_of(yuv8());
        in.set_int("output_depth", depth);
        const int queries_before = host.format_queries.load();
        EXPECT_EQ(creation_error(in), "kalvo: Core initialization failed, code = 3. Invalid "
                                      "parameter output_depth, must be between 8 and 16");
        EXPECT_EQ(host.format_queries.load(), queries_before);
    }
    // A depth the core produces and the host cannot describe is the host's
    // refusal.
    host.refuse_format_bits = 10;
    VSMap in = map_of(yuv8());
    in.set_int("output_depth", 10);
    EXPECT_EQ(creation_error(in), "kalvo: Unable to register output format");
    host.refuse_format_bits = 0;
}

// --- arguments ------------------------------------------------------------------

TEST_F(VapourSynth4Plugin, ArgumentsArePresetFirstThenExplicitWithTheirConversions) {
    VSMap in = clip_map(yuv(8));
    in.set_data("preset", "medium");
    in.set_int("y", 20);
    in.set_int("opt", 1);
    in.set_int("blur_first", 0);
    in.set_int("dynamic_grain", -7);
    in.set_int("dither_algo", 2);
    in.set_float("random_param_ref", 0.25);
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    const _kalvo_params_t& p = core_params(f);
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

struct layout_case {
    const char* what;
    int family, bits, ssw, ssh;
    int output_depth; // -1: the input's
    int dither_algo;
    std::vector<int> codes;
};

// Every layout the filter serves, at the input depth and at other output
// depths with each dither: frames equal the library's on the same planes,
// and the output format is the host's for the output depth.
TEST_F(VapourSynth4Plugin, FramesOfEveryLayoutMatchTheLibrary) {
    const std::vector<int> yuv_codes = {PLANE_Y, PLANE_CB, PLANE_CR};
    const std::vector<layout_case> cases = {
        {"8-bit 4:2:0", cfYUV, 8, 1, 1, -1, 3, yuv_codes},
        {"8-bit 4:2:0 to 16 bits", cfYUV, 8, 1, 1, 16, 3, yuv_codes},
        {"8-bit 4:2:2", cfYUV, 8, 1, 0, -1, 1, yuv_codes},
        {"8-bit 4:1:1", cfYUV, 8, 2, 0, -1, 3, yuv_codes},
        {"10-bit 4:2:2 to 8 bits, ordered", cfYUV, 10, 1, 0, 8, 2, yuv_codes},
        {"10-bit 4:4:4 to 8 bits, truncated", cfYUV, 10, 0, 0, 8, 1, yuv_codes},
        {"16-bit 4:4:4", cfYUV, 16, 0, 0, -1, 3, yuv_codes},
        {"16-bit 4:2:0 to 10 bits, diffusion", cfYUV, 16, 1, 1, 10, 3, yuv_codes},
        {"12-bit greyscale", cfGray, 12, 0, 0, -1, 3, {PLANE_Y}},
        {"8-bit greyscale to 9 bits", cfGray, 8, 0, 0, 9, 4, {PLANE_Y}},
        {"8-bit RGB", cfRGB, 8, 0, 0, -1, 3, yuv_codes},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.what);
        const int frames = 6;
        VSMap in = clip_map(host.format(c.family, stInteger, c.bits, c.ssw, c.ssh), 48, 32, frames);
        in.set_int("dither_algo", c.dither_algo);
        in.set_int("dynamic_grain", 1);
        in.set_int("y", 80);
        in.set_int("cb", 30);
        if (c.output_depth != -1) in.set_int("output_depth", c.output_depth);
        const int queries_before = host.format_queries.load();
        fake_vs4::filter* f = create_ok(in);
        ASSERT_NE(f, nullptr);
        const int out_depth = c.output_depth == -1 ? c.bits : c.output_depth;
        EXPECT_EQ(host.format_queries.load() - queries_before, c.output_depth == -1 ? 0 : 1);
        const VSVideoFormat expected_format =
            host.format(c.family, stInteger, out_depth, c.ssw, c.ssh);
        EXPECT_EQ(std::memcmp(&f->vi.format, &expected_format, sizeof(expected_format)), 0);
        EXPECT_EQ(instance(f)->core->video_info.depth, c.bits);

        _kalvo_params_t p = default_params();
        p.dither_algo = c.dither_algo;
        p.dynamic_grain = true;
        p.Y = 80;
        p.Cb = 30;
        p.output_depth = out_depth;
        const _kalvo_video_info_t vi = video(48, 32, c.bits, c.ssw, c.ssh, frames);
        for (int n : {0, 5, 2}) {
            expect_matches_library(f, n, vi, p, c.codes);
        }
    }
}

// With no threshold and no grain at the input depth every plane is copied:
// the samples arrive unchanged across strides that differ from the row size
// and from each other.
TEST_F(VapourSynth4Plugin, UntouchedPlanesArriveUnchanged) {
    for (const VSVideoFormat& format :
         {yuv(8), yuv(10, 1, 0), yuv(16, 0, 0), host.format(cfGray, stInteger, 12, 0, 0)}) {
        SCOPED_TRACE("bits " + std::to_string(format.bitsPerSample));
        VSMap in = clip_map(format, 36, 20, 4);
        in.set_data("preset", "depth");
        fake_vs4::filter* f = create_ok(in);
        ASSERT_NE(f, nullptr);
        const VSFrame* src = host.source_frame(clip, 3);
        const VSFrame* out = frame(f, 3);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(out->stride[0], src->stride[0]);
        EXPECT_EQ(visible_planes(out), visible_planes(src));
        EXPECT_TRUE(padding_untouched(out));
        host.api.freeFrame(src);
        host.api.freeFrame(out);
    }
}

TEST_F(VapourSynth4Plugin, NewFramesCarryTheSourceProperties) {
    VSMap in = clip_map(yuv(8));
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    const VSFrame* out = frame(f, 4);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->props.at("_SourceFrame"), 4);
    EXPECT_EQ(out->props.at("_Marker"), 1004);
    EXPECT_EQ(host.new_frames_made.load(), 1);
    EXPECT_EQ(clip->frames_made.load(), 1);
    host.api.freeFrame(out);
}

// A plane without a plane code makes the core refuse it: the request fails
// with the plane code and the result code, and neither frame is kept.
TEST_F(VapourSynth4Plugin, PlaneFailureFailsTheRequestWithoutLeakingFrames) {
    VSMap in = clip_map(host.format(fake_vs4::cf_four_planes, stInteger, 8, 1, 1), 32, 16, 5);
    in.set_data("preset", "depth");
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    for (int n : {0, 3}) {
        fake_vs4::frame_result r = host.request(f, n);
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_TRUE(r.has_error);
        EXPECT_EQ(r.error, "kalvo: Error while processing plane, kalvo_plane: 0, code: 3");
        EXPECT_EQ(host.live_frame_count(), 0);
    }
    EXPECT_EQ(clip->refs.load(), 1);
}

TEST_F(VapourSynth4Plugin, OtherActivationReasonsReturnNothing) {
    VSMap in = clip_map(yuv(8));
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    VSFrameContext ctx;
    ctx.host = &host;
    void* frame_data = nullptr;
    for (int reason : {static_cast<int>(arError), 2, 3}) {
        EXPECT_EQ(f->get_frame(2, reason, f->instance, &frame_data, &ctx, &host, &host.api),
                  nullptr);
    }
    EXPECT_TRUE(ctx.requested.empty());
    EXPECT_FALSE(ctx.has_error);
    EXPECT_EQ(host.new_frames_made.load(), 0);
}

// --- failures during creation -------------------------------------------------------

// Every allocation of a creation fails in turn: the core's report code 2,
// the instance record's says so too; none leaves a filter, a node reference
// or (under the leak checker) memory behind.
TEST_F(VapourSynth4Plugin, OutOfMemoryAtEveryStepOfCreation) {
    int record_failures = 0;
    bool succeeded = false;
    for (int countdown = 0; countdown < 64 && !succeeded; ++countdown) {
        SCOPED_TRACE("countdown " + std::to_string(countdown));
        VSMap in = clip_map(yuv(8));
        in.set_int("dynamic_grain", 1);
        VSMap out;
        kalvo::platform::set_allocation_failure_countdown(countdown);
        fake_vs4::filter* f = create(in, out);
        kalvo::platform::set_allocation_failure_countdown(-1);
        if (f) {
            succeeded = true;
            EXPECT_FALSE(out.has_error);
            break;
        }
        EXPECT_EQ(clip->refs.load(), 0);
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

// A host that refuses the filter reports it on the result map and never
// calls the free callback: the binding releases the instance itself.
TEST_F(VapourSynth4Plugin, AFilterTheHostRefusesLeavesNothingBehind) {
    host.refuse_filters_with = "The VSVideoInfo structure passed by kalvo is invalid.";
    VSMap in = clip_map(yuv(8));
    EXPECT_EQ(creation_error(in), host.refuse_filters_with);
}

// --- parallel requests -----------------------------------------------------------------

using VapourSynth4Threads = VapourSynth4Plugin;

// The host runs requests for different frames of one instance at the same
// time: every frame equals the one made by sequential requests.
TEST_F(VapourSynth4Threads, ParallelRequestsOnOneInstanceMatchSequentialOnes) {
    constexpr int frames = 24;
    constexpr int threads = 4;
    VSMap in = clip_map(yuv(10, 1, 1), 64, 32, frames);
    in.set_int("dynamic_grain", 1);
    in.set_int("seed", 99);
    in.set_int("output_depth", 8);
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);

    std::vector<planes_t> expected(frames);
    for (int n = 0; n < frames; ++n) {
        const VSFrame* out = frame(f, n);
        ASSERT_NE(out, nullptr);
        expected[n] = visible_planes(out);
        host.api.freeFrame(out);
    }
    const int step[threads] = {1, 5, 7, 11};
    std::vector<std::vector<int>> mismatches(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < frames; ++i) {
                    const int n = (i * step[t] + t * 5 + round) % frames;
                    fake_vs4::frame_result r = host.request(f, n);
                    if (!r.frame || r.has_error || visible_planes(r.frame) != expected[n]) {
                        mismatches[t].push_back(n);
                    }
                    if (r.frame) host.api.freeFrame(r.frame);
                }
            }
        });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(mismatches[t], std::vector<int>{}) << "thread " << t;
    }
}

}  // namespace
