// The VapourSynth plug-in, driven through the fake host: registration,
// argument reading and its conversions, every creation error, the output
// format, frame delivery compared with the library called directly, the
// frame-error path and parallel frame requests on one instance.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"
#include "include/kalvo.h"
#include "tests/support.h"
#include "tests/vapoursynth_fake_host.h"

namespace {

// The first value above the 32-bit signed range. It and the constant below build inputs just past
// that range, and inputs whose low 32 bits alone would look acceptable: 2^32 + 5 cut to 32 bits
// would read as 5.
constexpr int64_t two_pow_31 = int64_t{1} << 31;
constexpr int64_t two_pow_32 = int64_t{1} << 32;

// The visible samples of every plane of a frame, row after row.
using planes_t = std::vector<std::vector<uint8_t>>;

// Copies row by row, taking the visible bytes and stepping by the stride, so two frames whose
// strides differ give equal results when their samples are equal. The bytes are kept as stored, so
// samples of two bytes are compared byte for byte.
planes_t visible_planes(const VSFrameRef* f) {
    planes_t out;
    const int bps = fake_vs::bytes_per_sample(f->format);
    for (int p = 0; p < f->format->numPlanes; ++p) {
        std::vector<uint8_t> plane;
        // Bytes of one visible row: 48 samples of two bytes give 96. The stride may be larger, and
        // what lies between the two is left out of the result.
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * bps;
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
bool padding_untouched(const VSFrameRef* f) {
    // Looks at the gap between the end of the visible row and the stride in each row. It suits
    // frames the host made for the filter, since source frames are padded with another byte. A
    // plane whose stride equals its row size has no gap and passes.
    const std::size_t row_bytes = static_cast<std::size_t>(fake_vs::bytes_per_sample(f->format));
    for (int p = 0; p < f->format->numPlanes; ++p) {
        const std::size_t row = static_cast<std::size_t>(f->plane_width[p]) * row_bytes;
        for (int y = 0; y < f->plane_height[p]; ++y) {
            const uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->stride[p];
            for (std::size_t x = row; x < static_cast<std::size_t>(f->stride[p]); ++x) {
                if (r[x] != fake_vs::new_frame_byte) return false;
            }
        }
    }
    return true;
}

using kalvo_test::default_params;
using kalvo_test::video;

// Shared fixture. SetUp lets the plug-in entry fill `plugin`, `clip_map` builds an argument map
// around a fresh clip, `create` calls the function the entry registered, and `frame` requests
// output from the resulting filter. TearDown then checks the host's counts, so each test is also a
// test for leaks and misuse of the host. A frame a test receives has to be released before the
// test ends.
class VapourSynthPlugin : public ::testing::Test {
protected:
    // Without the registered function no test could create a filter. A fatal failure here makes
    // the test framework skip the test body, so `create` never calls through a null pointer.
    void SetUp() override {
        VapourSynthPluginInit(&fake_vs::config_plugin, &fake_vs::register_function, &plugin);
        ASSERT_NE(plugin.create, nullptr);
    }

    // The filters go first because an instance holds its clip's reference until it is freed;
    // counting before that would report a leak for each live filter. The clips are walked through
    // the host's own list, so clips made earlier in a test are counted as well as the one in
    // `clip`.
    void TearDown() override {
        host.free_filters();
        EXPECT_EQ(host.live_frame_count(), 0) << "frames leaked";
        for (const auto& node : host.clips) {
            EXPECT_EQ(node->refs.load(), 0) << "node references leaked";
        }
        EXPECT_EQ(host.violations_seen(), std::vector<std::string>{});
    }

    // The two ones are shifts, halving the chroma planes both ways. The host stores one format
    // object per combination of values, so repeated calls with the same depth return the same
    // pointer and tests can compare formats by address. It is null while the host is told to
    // refuse that depth.
    const VSFormat* yuv420(int bits) { return host.format(fake_vs::cm_yuv, stInteger, bits, 1, 1); }

    // A map holding a clip of the given format and size.
    VSMap clip_map(const VSFormat* format, int width = 64, int height = 32, int frames = 10) {
        VSMap in;
        // The fixture remembers the latest clip, which `creation_error` and
        // `expect_matches_library` use. A second call replaces it, so a test that builds two maps
        // must finish its checks on the first clip before building the next.
        clip = host.make_clip(format, width, height, frames);
        in.set_node("clip", clip);
        return in;
    }

    // Calls kalvo.Deband; the filter it registered, or null.
    fake_vs::filter* create(VSMap& in, VSMap& out) {
        // The plug-in function returns nothing, so success is read from the host: its createFilter
        // appends one filter. Comparing with the size taken before the call keeps this right when
        // earlier filters are still registered, as in the tests that create several in a loop.
        const std::size_t before = host.filters.size();
        plugin.create(&in, &out, nullptr, &host, &host.api);
        if (host.filters.size() == before) return nullptr;
        EXPECT_EQ(host.filters.size(), before + 1);
        // The newest filter is the last one. The host holds filters through owning pointers, so
        // this address stays valid when later creations make the list grow.
        return host.filters.back().get();
    }

    // Calls kalvo.Deband expecting success.
    fake_vs::filter* create_ok(VSMap& in) {
        // A helper that returns a value cannot use the fatal assertions, so a failed creation is
        // recorded and null is returned. The caller has to test the result before using it.
        VSMap out;
        fake_vs::filter* f = create(in, out);
        EXPECT_FALSE(out.has_error) << out.error;
        EXPECT_NE(f, nullptr);
        return f;
    }

    // Calls kalvo.Deband expecting failure: the message set on the result
    // map, with nothing registered and the clip's reference given back.
    std::string creation_error(VSMap& in) {
        VSMap out;
        EXPECT_EQ(create(in, out), nullptr) << "a filter was registered";
        // Exactly one error is expected: zero would mean a silent failure, and two would mean that
        // the adapter carried on after the first fault and overwrote its message.
        EXPECT_EQ(out.error_count, 1);
        // The adapter takes a reference when it reads the clip argument, and each error path has
        // to give it back. There is no filter left at this point to release it later.
        if (clip) {
            EXPECT_EQ(clip->refs.load(), 0) << "the clip's reference was kept";
        }
        return out.error;
    }

    static const vs_filter_data* instance(const fake_vs::filter* f) {
        // The host sees the instance as an untyped pointer; behind it is the adapter's own record,
        // with the clip node, the output description and the core. The pointer may be used until
        // the filter is freed.
        return static_cast<const vs_filter_data*>(f->instance);
    }
    static const _kalvo_params_t& core_params(const fake_vs::filter* f) {
        // These are the parameters as the core stores them, not as the caller passed them: `y` =
        // 20 is found here as 80.
        return instance(f)->core->params;
    }

    // Requests frame n, expecting a frame.
    const VSFrameRef* frame(fake_vs::filter* f, int n) {
        // The frame in the result carries a reference that now belongs to the caller, who must
        // hand it to freeFrame. As with `create_ok`, a failure is recorded and null comes back, so
        // the caller checks before reading.
        fake_vs::frame_result r = host.request(f, n);
        EXPECT_FALSE(r.has_error) << r.error;
        EXPECT_NE(r.frame, nullptr);
        return r.frame;
    }

    // Compares frame n of the filter with the library run directly on the same
    // source planes: a core of its own from `vi` and `params`, the planes in
    // order under `codes`.
    void expect_matches_library(fake_vs::filter* f, int n, const _kalvo_video_info_t& vi,
                                const _kalvo_params_t& params, const std::vector<int>& codes) {
        SCOPED_TRACE("frame " + std::to_string(n));
        // A second core keeps the expected planes independent of the filter's state. `params`
        // holds the values before the core scales them, so callers pass `Cb` = 30 for `cb` = 30.
        // They also state `output_depth` themselves, because the adapter takes it from the clip
        // when the argument is absent.
        const kalvo_test::core_ptr core = kalvo_test::create_core(vi, params);
        ASSERT_TRUE(core);
        // Source content is generated from the frame number, so this frame has the same samples as
        // the one the filter reads for `n`. It is a reference of its own and is released below.
        const VSFrameRef* src = host.source_frame(clip, n);
        const VSFrameRef* out = frame(f, n);
        ASSERT_NE(out, nullptr);
        // One code per plane. The loop indexes `codes` by plane, so a shorter list would be read
        // past its end.
        ASSERT_EQ(out->format->numPlanes, static_cast<int>(codes.size()));
        const planes_t got = visible_planes(out);
        const int out_bps = fake_vs::bytes_per_sample(out->format);
        for (int p = 0; p < out->format->numPlanes; ++p) {
            // The expected plane is packed without padding, 48 samples of two bytes giving a pitch
            // of 96. That is the layout `visible_planes` produces, so the two vectors can be
            // compared directly.
            const int pitch = out->plane_width[p] * out_bps;
            // Prefilled with the same byte the host puts into new frames, so a sample that the
            // library leaves alone has the same value on both sides.
            std::vector<uint8_t> expected(static_cast<std::size_t>(pitch) * out->plane_height[p],
                                          fake_vs::new_frame_byte);
            // The frame number is passed on as well, because with dynamic grain the output depends
            // on it. The source is read with the host's stride while the destination uses the
            // packed pitch.
            ASSERT_EQ(kalvo_process_plane(core.get(), n, static_cast<kalvo_plane>(codes[p]),
                                          expected.data(), pitch, src->data[p].data(),
                                          src->stride[p]),
                      RESULT_SUCCESS);
            EXPECT_EQ(got[p], expected) << "plane " << p;
            // Because both sides start from the same fill, a plane that neither run wrote would
            // pass the comparison above. This check rules that out.
            EXPECT_NE(got[p], std::vector<uint8_t>(got[p].size(), fake_vs::new_frame_byte))
                << "plane " << p << " was not written";
        }
        EXPECT_TRUE(padding_untouched(out)) << "a row was written past its end";
        host.api.freeFrame(src);
        host.api.freeFrame(out);
    }

    // The host outlives `plugin` and `clip`, being declared first and so destroyed last. Each test
    // gets a new fixture, so the counters of calls, frames and violations start fresh.
    VSCore host;
    VSPlugin plugin;
    // The clip last made by `clip_map`, or null before that. It is an observer: the clip stays in
    // the host's list, and this pointer does not add to its reference count.
    VSNodeRef* clip = nullptr;
};

// --- registration -------------------------------------------------------------

TEST_F(VapourSynthPlugin, EntryConfiguresThePluginAndRegistersDeband) {
    EXPECT_EQ(plugin.config_calls, 1);
    EXPECT_EQ(plugin.identifier, "org.kalvo.deband");
    EXPECT_EQ(plugin.ns, "kalvo");
    EXPECT_EQ(plugin.name, "velmorande_deband");
    EXPECT_EQ(plugin.api_version, 3);
    EXPECT_EQ(plugin.readonly, 1);
    EXPECT_EQ(plugin.register_calls, 1);
    EXPECT_EQ(plugin.function_name, "Deband");
    // Each entry reads name, type and, where the argument may be left out, the marker `opt`. The
    // entry `opt:int:opt` is an optional argument whose own name is `opt`. The string is compared
    // in full, so a change in names, types or order shows up here.
    EXPECT_EQ(plugin.function_args,
              "clip:clip;range:int:opt;y:int:opt;cb:int:opt;cr:int:opt;grainy:int:opt;"
              "grainc:int:opt;sample_mode:int:opt;seed:int:opt;blur_first:int:opt;"
              "dynamic_grain:int:opt;opt:int:opt;dither_algo:int:opt;keep_tv_range:int:opt;"
              "output_depth:int:opt;random_algo_ref:int:opt;random_algo_grain:int:opt;"
              "random_param_ref:float:opt;random_param_grain:float:opt;preset:data:opt;");
    // The host would hand this pointer back on each call. It is null, which is why `create` passes
    // null in that place.
    EXPECT_EQ(plugin.function_data, nullptr);
}

TEST_F(VapourSynthPlugin, ClipAloneGivesTheDefaultsAndTheInputFormat) {
    const VSFormat* format = yuv420(8);
    // 25 frames differ from the helper's default of 10, so a frame count that did not come from
    // this clip would be noticed further down.
    VSMap in = clip_map(format, 64, 32, 25);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);

    EXPECT_EQ(f->name, "kalvo");
    // The mode is compared with the named constant and then with its number. The second check also
    // ties the header's constant to the value the host expects.
    EXPECT_EQ(f->mode, fmParallel);
    EXPECT_EQ(f->mode, 100);
    EXPECT_EQ(f->flags, 0);
    // One output clip, described like the input with the registered format.
    EXPECT_EQ(f->node.outputs, 1);
    // Compared by address. Registering the same values again gives the clip's own format object,
    // so an output that keeps the input depth ends up with the identical pointer.
    EXPECT_EQ(f->node.vi.format, format);
    EXPECT_EQ(f->node.vi.width, 64);
    EXPECT_EQ(f->node.vi.height, 32);
    EXPECT_EQ(f->node.vi.numFrames, 25);
    EXPECT_EQ(f->node.vi.fpsNum, 30000);
    EXPECT_EQ(f->node.vi.fpsDen, 1001);
    EXPECT_EQ(f->node.vi.flags, 0);
    // The instance holds the clip's reference until it is freed.
    EXPECT_EQ(instance(f)->node, clip);
    // One reference, the one taken when the argument was read, now owned by the instance. A count
    // of two would mean that an extra reference was taken and not given back.
    EXPECT_EQ(clip->refs.load(), 1);

    const kalvo_core_t* core = instance(f)->core;
    const _kalvo_params_t& p = core->params;
    EXPECT_EQ(p.range, 15);
    // The core stores thresholds and grain strengths at four times the given value, so the default
    // of 64 is found as 256.
    EXPECT_EQ(p.Y, 64 * 4);
    EXPECT_EQ(p.Cb, 64 * 4);
    EXPECT_EQ(p.Cr, 64 * 4);
    EXPECT_EQ(p.grainY, 64 * 4);
    EXPECT_EQ(p.grainC, 64 * 4);
    EXPECT_EQ(p.sample_mode, 2);
    EXPECT_EQ(p.seed, 0);
    EXPECT_TRUE(p.blur_first);
    EXPECT_FALSE(p.dynamic_grain);
    EXPECT_EQ(p.opt, -1);
    EXPECT_EQ(p.dither_algo, 3);
    EXPECT_FALSE(p.keep_tv_range);
    // No depth was given, so the output takes the clip's 8 bits. A 16-bit clip gets 16 in the same
    // way.
    EXPECT_EQ(p.output_depth, 8);
    EXPECT_EQ(p.random_algo_ref, 1);
    EXPECT_EQ(p.random_algo_grain, 1);
    EXPECT_EQ(p.random_param_ref, 1.0);
    EXPECT_EQ(p.random_param_grain, 1.0);

    const _kalvo_video_info_t& vi = core->video_info;
    EXPECT_EQ(vi.width, 64);
    EXPECT_EQ(vi.height, 32);
    EXPECT_EQ(vi.chroma_width_subsampling, 1);
    EXPECT_EQ(vi.chroma_height_subsampling, 1);
    EXPECT_EQ(vi.pixel_mode, LOW_BIT_DEPTH);
    EXPECT_EQ(vi.depth, 8);
    EXPECT_EQ(vi.num_frames, 25);

    // Freed here, ahead of TearDown, so that the drop from one reference to zero can be seen.
    // TearDown calls the same function again, which has to be harmless with the filters already
    // freed.
    host.free_filters();
    EXPECT_EQ(clip->refs.load(), 0);
}

// --- creation errors ----------------------------------------------------------

class VapourSynthCreationErrors : public VapourSynthPlugin {
public:
    // The setups in the case table are lambdas that receive the fixture by its class type, through
    // which the protected helpers of the base are out of reach. These public forwarders open what
    // the table needs.
    VSMap map_of(const VSFormat* format, int width = 64, int height = 32, int frames = 10) {
        return clip_map(format, width, height, frames);
    }
    const VSFormat* yuv(int bits) { return yuv420(bits); }
    const VSFormat* format(int family, int sample_type, int bits, int ssw, int ssh) {
        return host.format(family, sample_type, bits, ssw, ssh);
    }
};

// One failing creation. `setup` builds the map when its turn comes, so that the clip belongs to
// that case, and `message` is compared in full, not as a part of the text.
struct creation_case {
    const char* what;
    std::function<VSMap(VapourSynthCreationErrors&)> setup;
    std::string message;
};

// The cases fall into those the adapter refuses itself, with a message naming the fault or the
// argument, and those it passes on and the core refuses, which carry the prefix with the result
// code. `y` shows both limits: 70000 is stopped by the adapter, while 512 gets through and is
// refused by the core's limit of 511.
TEST_F(VapourSynthCreationErrors, EachFailureSetsItsMessageAndRegistersNothing) {
    using T = VapourSynthCreationErrors;
    // An 8-bit 4:2:0 clip with one argument set.
    auto with = [](std::function<void(VSMap&)> edit) {
        // `edit` is captured by value because the setup runs long after `with` has returned, when
        // a reference to its parameter would dangle.
        return [edit](T& t) {
            VSMap in = t.map_of(t.yuv(8));
            edit(in);
            return in;
        };
    };
    // Code 3 is the result for a refused parameter; a failed allocation gives code 2. The trailing
    // space belongs to the message, since the core's own text follows it directly.
    const std::string core_failed = "kalvo: Core initialization failed, code = 3. ";
    // A case with several faults pins the order of the checks. For the thresholds the edges lie at
    // 16 bits: 65536 has zero in its low 16 bits and would pass as a valid 0 if it were cut. For
    // the other integers the edges lie at 32 bits, with 2^31 and -2^31 - 1 as the first values
    // refused on each side.
    const std::vector<creation_case> cases = {
        {"variable format",
         [](T& t) { return t.map_of(nullptr); },
         "kalvo: Only constant format is supported"},
        {"variable width",
         [](T& t) { return t.map_of(t.yuv(8), 0, 32); },
         "kalvo: Only constant format is supported"},
        {"variable height",
         [](T& t) { return t.map_of(t.yuv(8), 64, 0); },
         "kalvo: Only constant format is supported"},
        {"32-bit float: the sample type is tested before the depth",
         [](T& t) { return t.map_of(t.format(fake_vs::cm_yuv, stFloat, 32, 1, 1)); },
         "kalvo: Only integer sample format is supported"},
        {"16-bit float",
         [](T& t) { return t.map_of(t.format(fake_vs::cm_gray, stFloat, 16, 0, 0)); },
         "kalvo: Only integer sample format is supported"},
        {"17-bit integer",
         [](T& t) { return t.map_of(t.yuv(17)); },
         "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"32-bit integer",
         [](T& t) { return t.map_of(t.yuv(32)); },
         "kalvo: Only 8 ~ 16 bits per sample is supported"},
        {"preset of another type", with([](VSMap& in) { in.set_int("preset", 1); }),
         "kalvo: preset must be a string"},
        {"preset read with another error",
         with([](VSMap& in) { in.set_error_code("preset", fake_vs::pe_index); }),
         "kalvo: Unknown preset error"},
        {"unknown preset", with([](VSMap& in) { in.set_data("preset", "sharp"); }),
         "kalvo: Invalid preset"},
        {"unknown preset after a known one",
         with([](VSMap& in) { in.set_data("preset", "medium/sharp"); }), "kalvo: Invalid preset"},
        {"integer argument of another type", with([](VSMap& in) { in.set_data("range", "5"); }),
         "kalvo: Invalid argument type: range"},
        {"integer argument given as a real", with([](VSMap& in) { in.set_float("cr", 2.0); }),
         "kalvo: Invalid argument type: cr"},
        {"real argument of another type",
         with([](VSMap& in) { in.set_int("random_param_grain", 1); }),
         "kalvo: Invalid argument type: random_param_grain"},
        {"integer argument read with another error",
         with([](VSMap& in) { in.set_error_code("seed", fake_vs::pe_index); }),
         "kalvo: Unknown argument error: seed (code 4)"},
        {"real argument read with another error",
         with([](VSMap& in) { in.set_error_code("random_param_ref", 77); }),
         "kalvo: Unknown argument error: random_param_ref (code 77)"},
        {"y 70000", with([](VSMap& in) { in.set_int("y", 70000); }),
         "kalvo: Argument out of range: y"},
        {"y -1", with([](VSMap& in) { in.set_int("y", -1); }), "kalvo: Argument out of range: y"},
        {"cb 65536", with([](VSMap& in) { in.set_int("cb", 65536); }),
         "kalvo: Argument out of range: cb"},
        {"cr -65536", with([](VSMap& in) { in.set_int("cr", -65536); }),
         "kalvo: Argument out of range: cr"},
        {"range 2^31", with([](VSMap& in) { in.set_int("range", two_pow_31); }),
         "kalvo: Argument out of range: range"},
        {"range -2^31-1", with([](VSMap& in) { in.set_int("range", -two_pow_31 - 1); }),
         "kalvo: Argument out of range: range"},
        {"grainy 2^32", with([](VSMap& in) { in.set_int("grainy", two_pow_32); }),
         "kalvo: Argument out of range: grainy"},
        {"grainc 2^31", with([](VSMap& in) { in.set_int("grainc", two_pow_31); }),
         "kalvo: Argument out of range: grainc"},
        {"sample_mode 2^31", with([](VSMap& in) { in.set_int("sample_mode", two_pow_31); }),
         "kalvo: Argument out of range: sample_mode"},
        {"seed -2^31-1", with([](VSMap& in) { in.set_int("seed", -two_pow_31 - 1); }),
         "kalvo: Argument out of range: seed"},
        {"output_depth 2^32+8", with([](VSMap& in) { in.set_int("output_depth", two_pow_32 + 8); }),
         "kalvo: Argument out of range: output_depth"},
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
             // Both values fit in 32 bits, so the adapter passes both on and the core decides
             // which one to name. Its check of `range` comes before that of `output_depth`.
             in.set_int("output_depth", 7);
             in.set_int("range", 40);
         }),
         core_failed + "Invalid parameter range, must be between 0 and 31"},
        {"output depth 32",
         with([](VSMap& in) { in.set_int("output_depth", 32); }),
         core_failed + "Invalid parameter output_depth, must be between 8 and 16"},
        {"8 pixels wide",
         [](T& t) { return t.map_of(t.yuv(8), 8, 32); },
         core_failed + "Invalid parameter condition: video_info.width < 16"},
        {"no frames",
         [](T& t) { return t.map_of(t.yuv(8), 64, 32, 0); },
         core_failed + "Invalid parameter condition: video_info.num_frames <= 0"},
        {"y that the adapter accepts and the core refuses",
         with([](VSMap& in) { in.set_int("y", 512); }),
         core_failed + "Invalid parameter Y, must be between 0 and 511"},
        {"sample_mode 3", with([](VSMap& in) { in.set_int("sample_mode", 3); }),
         core_failed + "Invalid parameter sample_mode, must be between 1 and 2"},
        // Every integer beyond 32 bits is refused, whatever its low 32 bits
        // would have been: none is cut to fit.
        {"dither_algo 2^32", with([](VSMap& in) { in.set_int("dither_algo", two_pow_32); }),
         "kalvo: Argument out of range: dither_algo"},
        {"opt 2^32+1 (low 32 bits 1)", with([](VSMap& in) { in.set_int("opt", two_pow_32 + 1); }),
         "kalvo: Argument out of range: opt"},
        {"opt 2^32-1 (low 32 bits -1)", with([](VSMap& in) { in.set_int("opt", two_pow_32 - 1); }),
         "kalvo: Argument out of range: opt"},
        {"random_algo_ref -2^32", with([](VSMap& in) { in.set_int("random_algo_ref", -two_pow_32); }),
         "kalvo: Argument out of range: random_algo_ref"},
        {"random_algo_grain 2^32+2",
         with([](VSMap& in) { in.set_int("random_algo_grain", two_pow_32 + 2); }),
         "kalvo: Argument out of range: random_algo_grain"},
        {"range 2^32+5", with([](VSMap& in) { in.set_int("range", two_pow_32 + 5); }),
         "kalvo: Argument out of range: range"},
        {"seed 2^32-1", with([](VSMap& in) { in.set_int("seed", two_pow_32 - 1); }),
         "kalvo: Argument out of range: seed"},
        {"dither_algo 77 at output depth 16",
         with([](VSMap& in) {
             // The algorithm number is checked at 16-bit output as well, so a bad value is not
             // ignored there.
             in.set_int("dither_algo", 77);
             in.set_int("output_depth", 16);
         }),
         core_failed + "Invalid parameter dither_algo, must be between 1 and 4"},
    };
    for (const creation_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that `creation_error` looks at the clip this setup makes, and skips that
        // check if it makes none, instead of looking at the clip of the previous case.
        clip = nullptr;
        VSMap in = c.setup(*this);
        EXPECT_EQ(creation_error(in), c.message);
    }
}

TEST_F(VapourSynthPlugin, TheFirstFailingArgumentStopsTheReading) {
    {
        // range is read before y.
        VSMap in = clip_map(yuv420(8));
        // The later argument is set first. The error still names `range`, so the adapter's reading
        // order decides and not the order in which the map was filled.
        in.set_int("y", 70000);
        in.set_data("range", "x");
        EXPECT_EQ(creation_error(in), "kalvo: Invalid argument type: range");
        // The log of keys read proves that reading stopped. The message alone could also come from
        // an adapter that reads everything and reports the first fault.
        EXPECT_FALSE(in.was_read("y"));
    }
    {
        VSMap in = clip_map(yuv420(8));
        in.set_int("y", 70000);
        in.set_data("cb", "x");
        EXPECT_EQ(creation_error(in), "kalvo: Argument out of range: y");
        EXPECT_FALSE(in.was_read("cb"));
        // The last argument in the reading order, so its absence from the log shows that reading
        // did not resume further down after the fault.
        EXPECT_FALSE(in.was_read("random_param_grain"));
    }
    {
        // The preset comes before every argument.
        VSMap in = clip_map(yuv420(8));
        in.set_data("preset", "none");
        // This value would be refused as out of range if it were reached. The preset's error wins
        // because the preset is applied before the arguments that may override it.
        in.set_int("range", two_pow_31);
        EXPECT_EQ(creation_error(in), "kalvo: Invalid preset");
        EXPECT_FALSE(in.was_read("range"));
    }
    {
        // The clip's format is checked before anything else is read.
        VSMap in = clip_map(host.format(fake_vs::cm_yuv, stFloat, 32, 1, 1));
        in.set_int("preset", 1);
        // Taken after the clip exists, because making its format goes through the same
        // registration and is counted too. Taken earlier, the count would differ by one even with
        // a correct adapter.
        const int formats_before = host.register_format_calls.load();
        EXPECT_EQ(creation_error(in), "kalvo: Only integer sample format is supported");
        EXPECT_FALSE(in.was_read("preset"));
        EXPECT_EQ(host.register_format_calls.load(), formats_before);
    }
}

TEST_F(VapourSynthPlugin, OutputDepthsOutsideEightToSixteenAreNeverPutToTheHost) {
    for (const int depth : {0, 7, 17, 33}) {
        SCOPED_TRACE(depth);
        VSMap in = clip_map(yuv420(8));
        in.set_int("output_depth", depth);
        // Read after `clip_map`, whose own format request raises the counter. From here on, an
        // increase could come only from the adapter asking for an output format.
        const int formats_before = host.register_format_calls.load();
        EXPECT_EQ(creation_error(in), "kalvo: Core initialization failed, code = 3. Invalid "
                                      "parameter output_depth, must be between 8 and 16");
        EXPECT_EQ(host.register_format_calls.load(), formats_before);
    }
    // A depth the core produces and the host cannot describe is the host's
    // refusal.
    host.refuse_format_bits = 10;
    VSMap in = clip_map(yuv420(8));
    in.set_int("output_depth", 10);
    EXPECT_EQ(creation_error(in), "kalvo: Unable to register output format");
    host.refuse_format_bits = 0;
}

// Every argument of the table is read, in the table's order.
TEST_F(VapourSynthPlugin, ReadsEveryArgumentInOrder) {
    VSMap in = clip_map(yuv420(8));
    create_ok(in);
    // `preset` is read right after the clip although the argument string declares it last: it sets
    // the base values that the arguments then replace.
    const std::vector<std::string> expected = {
        "clip",          "preset",          "range",          "y",
        "cb",            "cr",              "grainy",         "grainc",
        "sample_mode",   "seed",            "blur_first",     "dynamic_grain",
        "opt",           "dither_algo",     "keep_tv_range",  "output_depth",
        "random_algo_ref", "random_algo_grain", "random_param_ref", "random_param_grain"};
    // The log holds a key each time it is read, so equality also rules out a key read twice or a
    // key missing from this table.
    EXPECT_EQ(in.reads, expected);
}

// --- conversions ----------------------------------------------------------------

struct conversion_case {
    // One argument and the effect it should have. The value is 64 bits wide, as the host's
    // integers are, so a case can go beyond what the 32-bit parameters hold.
    const char* arg;
    int64_t value;
    // Receives the parameters stored in the created core, after its scaling, so threshold cases
    // expect four times the input: 511 gives 2044 and 7 gives 28.
    std::function<void(const _kalvo_params_t&)> check;
};

TEST_F(VapourSynthPlugin, ArgumentsReachTheRecordAsTheTableSays) {
    // Integers and switches follow different rules. An integer must fit in 32 bits, and both
    // extremes, -2^31 and 2^31 - 1, arrive intact. A switch is true for any non-zero value of the
    // full 64 bits, so 2^32 turns `blur_first` on, while the same value is out of range for an
    // integer argument.
    const std::vector<conversion_case> cases = {
        {"range", 0, [](const _kalvo_params_t& p) { EXPECT_EQ(p.range, 0); }},
        {"range", 31, [](const _kalvo_params_t& p) { EXPECT_EQ(p.range, 31); }},
        {"y", 0, [](const _kalvo_params_t& p) { EXPECT_EQ(p.Y, 0); }},
        {"y", 511, [](const _kalvo_params_t& p) { EXPECT_EQ(p.Y, 2044); }},
        {"cb", 7, [](const _kalvo_params_t& p) { EXPECT_EQ(p.Cb, 28); }},
        {"cr", 9, [](const _kalvo_params_t& p) { EXPECT_EQ(p.Cr, 36); }},
        {"grainy", 4096, [](const _kalvo_params_t& p) { EXPECT_EQ(p.grainY, 16384); }},
        {"grainc", 3, [](const _kalvo_params_t& p) { EXPECT_EQ(p.grainC, 12); }},
        {"sample_mode", 1, [](const _kalvo_params_t& p) { EXPECT_EQ(p.sample_mode, 1); }},
        {"seed", -two_pow_31, [](const _kalvo_params_t& p) { EXPECT_EQ(p.seed, INT32_MIN); }},
        {"seed", two_pow_31 - 1, [](const _kalvo_params_t& p) { EXPECT_EQ(p.seed, INT32_MAX); }},
        {"blur_first", 5, [](const _kalvo_params_t& p) { EXPECT_TRUE(p.blur_first); }},
        {"blur_first", 0, [](const _kalvo_params_t& p) { EXPECT_FALSE(p.blur_first); }},
        // Non-zero even when the low 32 bits are zero.
        {"blur_first", two_pow_32, [](const _kalvo_params_t& p) { EXPECT_TRUE(p.blur_first); }},
        {"dynamic_grain", -7, [](const _kalvo_params_t& p) { EXPECT_TRUE(p.dynamic_grain); }},
        {"keep_tv_range", two_pow_32 * 4,
         [](const _kalvo_params_t& p) { EXPECT_TRUE(p.keep_tv_range); }},
        {"opt", -1, [](const _kalvo_params_t& p) { EXPECT_EQ(p.opt, -1); }},
        {"opt", 0, [](const _kalvo_params_t& p) { EXPECT_EQ(p.opt, 0); }},
        {"dither_algo", 2, [](const _kalvo_params_t& p) { EXPECT_EQ(p.dither_algo, 2); }},
        {"random_algo_ref", 0, [](const _kalvo_params_t& p) { EXPECT_EQ(p.random_algo_ref, 0); }},
        {"random_algo_grain", 2,
         [](const _kalvo_params_t& p) { EXPECT_EQ(p.random_algo_grain, 2); }},
        {"output_depth", 12, [](const _kalvo_params_t& p) { EXPECT_EQ(p.output_depth, 12); }},
    };
    for (const conversion_case& c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " = " + std::to_string(c.value));
        VSMap in = clip_map(yuv420(8));
        in.set_int(c.arg, c.value);
        fake_vs::filter* f = create_ok(in);
        // A failed creation has already been recorded by `create_ok`; skipping its check lets the
        // remaining cases run.
        if (f) c.check(core_params(f));
    }

    VSMap in = clip_map(yuv420(8));
    // 0.25 and 3.5 are exact in binary floating point, so plain equality is valid after any
    // conversion between real types. The two values differ, so swapped parameters would be
    // noticed.
    in.set_float("random_param_ref", 0.25);
    in.set_float("random_param_grain", 3.5);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(core_params(f).random_param_ref, 0.25);
    EXPECT_EQ(core_params(f).random_param_grain, 3.5);
}

TEST_F(VapourSynthPlugin, ThePresetComesFirstAndArgumentsOverrideIt) {
    VSMap in = clip_map(yuv420(8));
    in.set_data("preset", "medium");
    in.set_int("y", 20);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    const _kalvo_params_t& p = core_params(f);
    // `y` was given and gives 80; the other four keep the preset's 48, stored as 192. `range`
    // belongs to neither and stays at its default of 15.
    EXPECT_EQ(p.Y, 20 * 4);
    EXPECT_EQ(p.Cb, 48 * 4);
    EXPECT_EQ(p.Cr, 48 * 4);
    EXPECT_EQ(p.grainY, 48 * 4);
    EXPECT_EQ(p.grainC, 48 * 4);
    EXPECT_EQ(p.range, 15);

    VSMap in2 = clip_map(yuv420(8));
    // Names joined by a slash are applied together: `medium` sets the thresholds and `nograin`
    // clears both grain strengths. The explicit `grainc` then replaces one of the zeros, 10 being
    // stored as 40, and `grainy` stays at 0.
    in2.set_data("preset", "medium/nograin");
    in2.set_int("grainc", 10);
    f = create_ok(in2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(core_params(f).grainY, 0);
    EXPECT_EQ(core_params(f).grainC, 40);
    EXPECT_EQ(core_params(f).Cb, 48 * 4);
}

// --- output format ----------------------------------------------------------------

TEST_F(VapourSynthPlugin, OutputDepth16OnAn8BitClip) {
    VSMap in = clip_map(yuv420(8), 48, 32, 6);
    in.set_int("output_depth", 16);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    const VSFormat* out = f->node.vi.format;
    // Asking the host for the expected combination returns the object the adapter's registration
    // created, so the address comparison covers all the format's values at once. The field checks
    // below name the one that differs.
    EXPECT_EQ(out, host.format(fake_vs::cm_yuv, stInteger, 16, 1, 1));
    EXPECT_EQ(out->colorFamily, fake_vs::cm_yuv);
    EXPECT_EQ(out->sampleType, stInteger);
    EXPECT_EQ(out->bitsPerSample, 16);
    EXPECT_EQ(out->subSamplingW, 1);
    EXPECT_EQ(out->subSamplingH, 1);
    // The instance keeps its own description of the output. It has to agree with the one given to
    // the host, or the frames made would not match what was announced.
    EXPECT_EQ(instance(f)->vi.format, out);
    const kalvo_core_t* core = instance(f)->core;
    // The core's video information describes the input, so it stays at 8 bits. The output depth is
    // held in the parameters alone.
    EXPECT_EQ(core->video_info.pixel_mode, LOW_BIT_DEPTH);
    EXPECT_EQ(core->video_info.depth, 8);
    EXPECT_EQ(core->params.output_depth, 16);

    _kalvo_params_t p = default_params();
    p.output_depth = 16;
    // Frames 0 and 5 are the first and the last of the six. `video` repeats the clip's size,
    // depth, subsampling and length, because the direct run has no clip to take them from.
    expect_matches_library(f, 0, video(48, 32, 8, 1, 1, 6), p, {PLANE_Y, PLANE_CB, PLANE_CR});
    expect_matches_library(f, 5, video(48, 32, 8, 1, 1, 6), p, {PLANE_Y, PLANE_CB, PLANE_CR});
}

TEST_F(VapourSynthPlugin, SixteenBitClip) {
    const VSFormat* format = yuv420(16);
    VSMap in = clip_map(format, 40, 24, 4);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->node.vi.format, format);
    const kalvo_core_t* core = instance(f)->core;
    // An 8-bit clip is LOW_BIT_DEPTH; a 16-bit one is passed in this mode, with the samples as the
    // host stores them.
    EXPECT_EQ(core->video_info.pixel_mode, HIGH_BIT_DEPTH_NATIVE);
    EXPECT_EQ(core->video_info.depth, 16);
    EXPECT_EQ(core->params.output_depth, 16);

    _kalvo_params_t p = default_params();
    // The map gave no depth and the adapter took 16 from the clip. The direct run has to be told
    // the same depth, or its planes would have another size.
    p.output_depth = 16;
    expect_matches_library(f, 2, video(40, 24, 16, 1, 1, 4), p, {PLANE_Y, PLANE_CB, PLANE_CR});
}

TEST_F(VapourSynthPlugin, TenBitClipTo8Bits) {
    // Halved horizontally and not vertically, so for this 32 by 16 clip the chroma planes are 16
    // by 16. Mixing up the two shifts would give the wrong plane sizes.
    VSMap in = clip_map(host.format(fake_vs::cm_yuv, stInteger, 10, 1, 0), 32, 16, 3);
    in.set_int("output_depth", 8);
    in.set_int("dither_algo", 2);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    // Only the depth changes from input to output; the family, the sample type and both
    // subsampling shifts are those of the clip.
    EXPECT_EQ(f->node.vi.format, host.format(fake_vs::cm_yuv, stInteger, 8, 1, 0));
    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    p.dither_algo = 2;
    expect_matches_library(f, 1, video(32, 16, 10, 1, 0, 3), p, {PLANE_Y, PLANE_CB, PLANE_CR});
}

// --- frames -----------------------------------------------------------------------

// With no threshold and no grain at the input depth every plane is copied:
// the samples arrive unchanged across source and destination strides that
// differ from the row size and from each other.
TEST_F(VapourSynthPlugin, UntouchedPlanesArriveUnchanged) {
    // The list covers one-byte and two-byte samples, three different chroma layouts and a single
    // plane, so the copy is tried with several row sizes and plane counts.
    const std::vector<const VSFormat*> formats = {
        yuv420(8), host.format(fake_vs::cm_yuv, stInteger, 10, 1, 0),
        host.format(fake_vs::cm_yuv, stInteger, 16, 0, 0),
        host.format(fake_vs::cm_gray, stInteger, 12, 0, 0)};
    for (const VSFormat* format : formats) {
        SCOPED_TRACE("bits " + std::to_string(format->bitsPerSample) + ", planes " +
                     std::to_string(format->numPlanes));
        VSMap in = clip_map(format, 36, 20, 4);
        in.set_data("preset", "depth");
        fake_vs::filter* f = create_ok(in);
        ASSERT_NE(f, nullptr);
        const VSFrameRef* src = host.source_frame(clip, 3);
        const VSFrameRef* out = frame(f, 3);
        ASSERT_NE(out, nullptr);
        // A precondition of the test, not a check of the adapter. With equal strides, copying a
        // whole buffer at once would also give the right samples and the test would prove nothing
        // about rows.
        ASSERT_NE(out->stride[0], src->stride[0]);
        EXPECT_EQ(visible_planes(out), visible_planes(src));
        EXPECT_TRUE(padding_untouched(out));
        host.api.freeFrame(src);
        host.api.freeFrame(out);
    }
}

TEST_F(VapourSynthPlugin, FramesMatchTheLibraryCalledDirectly) {
    VSMap in = clip_map(yuv420(8), 64, 32, 12);
    in.set_int("dynamic_grain", 1);
    in.set_int("seed", 1234);
    // `cb` and `cr` get different thresholds, so a filter that ran the chroma planes under each
    // other's codes would differ from the library.
    in.set_int("cb", 30);
    in.set_int("cr", 90);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    _kalvo_params_t p = default_params();
    p.dynamic_grain = true;
    p.seed = 1234;
    p.Cb = 30;
    p.Cr = 90;
    p.output_depth = 8;
    const _kalvo_video_info_t vi = video(64, 32, 8, 1, 1, 12);
    // Out of order, ending neither at the start nor at the end of the clip. With dynamic grain
    // each frame differs, so a match shows that the result follows from the frame number and not
    // from what was requested before.
    for (int n : {7, 0, 11, 3}) {
        expect_matches_library(f, n, vi, p, {PLANE_Y, PLANE_CB, PLANE_CR});
    }
}

TEST_F(VapourSynthPlugin, NewFramesCarryTheSourceProperties) {
    VSMap in = clip_map(yuv420(8));
    in.set_data("preset", "depth");
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    const VSFrameRef* out = frame(f, 4);
    ASSERT_NE(out, nullptr);
    // The host copies properties from the frame named as the property source when a new frame is
    // made. Finding the values of frame 4 shows that the adapter named the source frame it had
    // requested.
    EXPECT_EQ(out->props.at("_SourceFrame"), 4);
    EXPECT_EQ(out->props.at("_Marker"), 1004);
    // One request costs one output frame and one source frame, so no neighbouring frames are
    // fetched and no temporary frame is made.
    EXPECT_EQ(host.new_frames_made.load(), 1);
    EXPECT_EQ(clip->frames_made.load(), 1);
    host.api.freeFrame(out);
}

// A gray clip has one plane: only the plane code 1 is processed, and no other
// plane of either frame is touched (the fake host records such accesses).
TEST_F(VapourSynthPlugin, SinglePlaneClipProcessesOnlyLuma) {
    const VSFormat* gray = host.format(fake_vs::cm_gray, stInteger, 8, 0, 0);
    VSMap in = clip_map(gray, 32, 16, 5);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    // With a single plane there is no chroma to subsample, and the core is given zero for both
    // shifts.
    EXPECT_EQ(instance(f)->core->video_info.chroma_width_subsampling, 0);
    EXPECT_EQ(instance(f)->core->video_info.chroma_height_subsampling, 0);
    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    // The list with one code also makes the helper insist that the output has exactly one plane.
    expect_matches_library(f, 2, video(32, 16, 8, 0, 0, 5), p, {PLANE_Y});
}

TEST_F(VapourSynthPlugin, RgbClipRunsItsPlanesUnderTheThreeCodes) {
    const VSFormat* rgb = host.format(fake_vs::cm_rgb, stInteger, 8, 0, 0);
    VSMap in = clip_map(rgb, 32, 16, 5);
    // Three different thresholds, so each plane matches the library only under its own code. The
    // first plane runs as Y, the second as Cb and the third as Cr, although the clip is not YUV.
    in.set_int("y", 20);
    in.set_int("cb", 70);
    in.set_int("cr", 120);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->node.vi.format, rgb);
    _kalvo_params_t p = default_params();
    p.Y = 20;
    p.Cb = 70;
    p.Cr = 120;
    p.output_depth = 8;
    expect_matches_library(f, 1, video(32, 16, 8, 0, 0, 5), p, {PLANE_Y, PLANE_CB, PLANE_CR});
}

// A plane that has no plane code makes the core refuse it: the request fails
// with the plane code and the result code, and neither frame is kept. (The
// first three planes are copied; the fourth is the one the core refuses.)
TEST_F(VapourSynthPlugin, PlaneFailureFailsTheRequestWithoutLeakingFrames) {
    // This family passes the adapter's format check, which looks at the sample type and depth, so
    // the filter is created and the problem first appears while a frame is being made.
    const VSFormat* four = host.format(fake_vs::cm_four_planes, stInteger, 8, 1, 1);
    ASSERT_EQ(four->numPlanes, 4);
    VSMap in = clip_map(four, 32, 16, 5);
    in.set_data("preset", "depth");
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    // Two requests on one instance: the second shows that a failed request leaves nothing behind
    // that would change the next one.
    for (int n : {0, 3}) {
        fake_vs::frame_result r = host.request(f, n);
        EXPECT_EQ(r.frame, nullptr);
        EXPECT_TRUE(r.has_error);
        // The fourth plane has no code of its own and is passed as 0, which the core answers with
        // code 3. Both numbers appear in the message.
        EXPECT_EQ(r.error, "kalvo: Error while processing plane, kalvo_plane: 0, code: 3");
        // Checked after each request, so that a leak is tied to the frame that caused it. By then
        // the source frame and the partly written output must both have been released.
        EXPECT_EQ(host.live_frame_count(), 0);
    }
    // The instance stays usable.
    EXPECT_EQ(clip->refs.load(), 1);
}

TEST_F(VapourSynthPlugin, OtherActivationReasonsReturnNothing) {
    VSMap in = clip_map(yuv420(8));
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    // The callback is called directly with a hand-made context, because `host.request` drives the
    // normal sequence of activations and records a violation when no source frame is requested.
    // The context needs the host pointer for the calls the adapter might make on it.
    VSFrameContext ctx;
    ctx.host = &host;
    void* frame_data = nullptr;
    // The reasons the adapter has no work for: a single frame being ready, an error, and a value
    // the API does not define. It must return null without requesting, creating or reporting
    // anything.
    for (int reason : {1, -1, 3}) {
        EXPECT_EQ(f->get_frame(2, reason, &f->instance, &frame_data, &ctx, &host, &host.api),
                  nullptr);
    }
    EXPECT_TRUE(ctx.requested.empty());
    EXPECT_FALSE(ctx.has_error);
    EXPECT_EQ(host.new_frames_made.load(), 0);
    EXPECT_EQ(clip->frames_made.load(), 0);
}

// --- out of memory ------------------------------------------------------------------

// Every allocation of a creation fails in turn: the core's report code 2 with
// its empty message, the instance record's says so too; none leaves a
// filter, a node reference or (under the leak checker) memory behind.
TEST_F(VapourSynthPlugin, OutOfMemoryAtEveryStepOfCreation) {
    int record_failures = 0;
    bool succeeded = false;
    // The countdown moves the failure one allocation further on each pass until a creation gets
    // through. The limit of 64 ends the loop if that never happens, and the check after it then
    // fails.
    for (int countdown = 0; countdown < 64 && !succeeded; ++countdown) {
        SCOPED_TRACE("countdown " + std::to_string(countdown));
        VSMap in = clip_map(yuv420(8));
        in.set_int("dynamic_grain", 1);
        VSMap out;
        // Armed after the clip and the maps exist and disarmed straight after the call, so the
        // failure falls inside the creation and not in the test's own preparation or checks.
        kalvo::platform::set_allocation_failure_countdown(countdown);
        fake_vs::filter* f = create(in, out);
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
            // The core has no text for this failure, so the message ends with the prefix's
            // trailing space.
            EXPECT_EQ(out.error, "kalvo: Core initialization failed, code = 2. ");
        }
    }
    EXPECT_TRUE(succeeded);
    // The instance record is a single allocation, so exactly one pass may report it. Zero would
    // mean its failure went unnoticed or was reported as the core's.
    EXPECT_EQ(record_failures, 1);
}

// --- parallel requests -----------------------------------------------------------------

using VapourSynthThreads = VapourSynthPlugin;

// The host runs requests for different frames of one instance at the same
// time: every frame equals the one made by sequential requests.
TEST_F(VapourSynthThreads, ParallelRequestsOnOneInstanceMatchSequentialOnes) {
    constexpr int frames = 24;
    constexpr int threads = 4;
    VSMap in = clip_map(yuv420(8), 64, 32, frames);
    in.set_int("dynamic_grain", 1);
    in.set_int("seed", 99);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);

    // Filled by sequential requests before any thread starts and only read afterwards, so the
    // threads can share it without a lock.
    std::vector<planes_t> expected(frames);
    for (int n = 0; n < frames; ++n) {
        const VSFrameRef* out = frame(f, n);
        ASSERT_NE(out, nullptr);
        expected[n] = visible_planes(out);
        host.api.freeFrame(out);
    }

    const int step[threads] = {1, 5, 7, 11};  // coprime with the frame count
    // One list per thread, so no two threads write to the same vector. The results are examined
    // after the join.
    std::vector<std::vector<int>> mismatches(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and has to stay alive until the join.
        pool.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round) {
                for (int i = 0; i < frames; ++i) {
                    // Each thread walks the frames in its own order.
                    const int n = (i * step[t] + t * 5 + round) % frames;
                    fake_vs::frame_result r = host.request(f, n);
                    // The null test comes first, since `visible_planes` reads through the pointer.
                    // A mismatch is noted by frame number and the thread goes on, so one failure
                    // does not hide others.
                    if (!r.frame || r.has_error || visible_planes(r.frame) != expected[n]) {
                        mismatches[t].push_back(n);
                    }
                    // Released even after a mismatch, because TearDown counts live frames and
                    // would report a leak on top of the real failure.
                    if (r.frame) host.api.freeFrame(r.frame);
                }
            }
        });
    }
    // All threads must have finished before the lists are read and before the vectors they refer
    // to go out of scope.
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(mismatches[t], std::vector<int>{}) << "thread " << t;
    }
}

}  // namespace
