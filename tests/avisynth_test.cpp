// The AviSynth plug-in, driven through the fake host: registration, argument
// mapping, clip checks and messages, output formats, frames against the
// library called directly, and the chroma worker's life.
#if defined(KALVO_HAVE_AVISYNTH_H)

#include <gtest/gtest.h>

// Built against the host's own header, the adapter dispatches through the
// host's linkage table, which the fake host cannot provide.
TEST(AvisynthPlugin, NeedsTheProjectsOwnHostDeclarations) {
    // The rest of this file's tests stand in the #else branch, so in such a build this skip is the
    // one result reported for it, which shows in the test log that the plug-in was not exercised.
    GTEST_SKIP() << "the AviSynth adapter is built against the host's header";
}

#else

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/avisynth_fake_host.h"
#include "tests/avisynth_cases.h"
#include "core/core.h"
#include "core/param_table.h"
#include "tests/support.h"

namespace {

using fake_avs::named_arg;

// The type of the literal picks the overload and with it the type of the script value: arg("Y",
// 30) makes an integer, arg("mt", false) a boolean. An int64_t fits none of the four exactly and
// would be ambiguous, so 64-bit values go through long_arg.
named_arg arg(const char* name, int v) { return {name, AVSValue(v)}; }
named_arg arg(const char* name, bool v) { return {name, AVSValue(v)}; }
named_arg arg(const char* name, double v) { return {name, AVSValue(v)}; }
// Without this overload a string literal would convert to bool, and a preset name would reach the
// plug-in as true.
named_arg arg(const char* name, const char* v) { return {name, AVSValue(v)}; }
// A 64-bit script integer (hosts of interface 11).
named_arg long_arg(const char* name, int64_t v) { return {name, fake_avs::long_value(v)}; }

// A script argument of the shared tables as this host's value.
named_arg host_arg(const avs_cases::script_arg& a) {
    // The text kind leaves the switch for the return after it, so the function also ends in a
    // return for a kind that matches no case.
    switch (a.kind) {
        // The cast narrows the table's 64-bit field, so a case of the integer kind must hold a
        // value that fits an int; a larger one has to be of the wide kind.
        case avs_cases::script_arg::integer: return arg(a.name, static_cast<int>(a.i));
        case avs_cases::script_arg::wide: return long_arg(a.name, a.i);
        case avs_cases::script_arg::boolean: return arg(a.name, a.i != 0);
        case avs_cases::script_arg::real: return arg(a.name, a.f);
        case avs_cases::script_arg::text: break;
    }
    return arg(a.name, a.s);
}
// Keeps the order of the table. Callers append their own mt argument to the result, and one of
// them later replaces it through args.back(), so nothing may be added after it.
std::vector<named_arg> host_args(const std::vector<avs_cases::script_arg>& args) {
    std::vector<named_arg> out;
    for (const avs_cases::script_arg& a : args) out.push_back(host_arg(a));
    return out;
}

using kalvo_test::default_params;
using kalvo_test::video;

using kalvo_test::as_in_core;
using kalvo_test::expect_params_eq;
using kalvo_test::expect_video_eq;

// gtest builds this fixture anew for each test, so a test starts with a fresh host and an entry
// point that has just run on it. Clips are locals of the test bodies and therefore go before the
// host they were made with.
class AvisynthPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // Both switches belong to the library, not to the fixture, and outlive a test. They are
        // put back before the entry point runs, so that a failure armed elsewhere cannot strike
        // here; -1 disarms the countdown, since 0 already fails the next allocation.
        kalvo::platform::set_allocation_failure_countdown(-1);
        kalvo::avisynth::set_worker_start_failure(0);
        entry_result = AvisynthPluginInit3(&host, fake_avs::full_linkage());
    }
    // A test that leaves early through an ASSERT skips its own clean-up. Disarming the switches
    // here keeps its simulated failure out of the tests that run after it.
    void TearDown() override {
        kalvo::platform::set_allocation_failure_countdown(-1);
        kalvo::avisynth::set_worker_start_failure(0);
    }

    // Returns a bare pointer that the caller has to put into a PClip, whose references own the
    // object from then on. The pointer stays good for settings such as missing_planes or destroyed
    // for as long as one such reference, the test's or a filter's, is alive.
    fake_avs::source_clip* make_clip(int pixel_type, int width = 64, int height = 32,
                                     int frames = 10, int value_bits = 0, int value_bytes = 0) {
        return new fake_avs::source_clip(host, pixel_type, width, height, frames, value_bits,
                                         value_bytes);
    }

    // Calls the registered function as a script would. The check is an EXPECT because gtest's
    // ASSERT macros need a function that returns void. A script error is not caught here, so an
    // unexpected refusal ends the test with the exception.
    PClip create(const std::string& name, const PClip& clip, const std::vector<named_arg>& args = {}) {
        AVSValue result = host.invoke(name, clip, args);
        EXPECT_TRUE(result.IsClip());
        return result.AsClip();
    }

    // The message of a creation that must fail.
    std::string failure(const std::string& name, const PClip& clip,
                        const std::vector<named_arg>& args = {}) {
        // Just the host's script error is caught; another exception passes through and fails the
        // test. The text is copied into the returned string before the exception object is gone.
        try {
            host.invoke(name, clip, args);
        } catch (const fake_avs::script_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "creation succeeded";
        return "";
    }

    // Gives null when the clip is not the plug-in's filter. The pointer is borrowed: it holds no
    // reference, so it must not be used after the last PClip to the filter has been let go.
    static kalvo_avisynth* filter(const PClip& c) {
        return dynamic_cast<kalvo_avisynth*>(c.operator->());
    }

    // The delivered frame lives inside the try block, so it is released even when the request
    // wrongly succeeds. The empty string returned then makes the caller's comparison with the
    // message fail as well.
    std::string frame_failure(const PClip& c, int n) {
        try {
            PVideoFrame f = c->GetFrame(n, &host);
        } catch (const fake_avs::script_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "frame " << n << " was delivered";
        return "";
    }

    // The planes of frame n of `source`, processed by a core made directly
    // from the description and the record, laid out as the output frame.
    static std::vector<std::vector<uint8_t>> library_planes(
        const _kalvo_video_info_t& vi, const _kalvo_params_t& p, fake_avs::source_clip& source,
        int n, const fake_avs::frame& out, int planes) {
        // A core made for this one call shares no state with the filter under test, so what the
        // filter has done for earlier frames cannot leak into the expected planes.
        const kalvo_test::core_ptr core = kalvo_test::create_core(vi, p);
        // The reference has to stay in scope until the loop is over, because s points into the
        // frame that it keeps alive. The planes are then read from the fake frame's own buffers
        // and not through the host's pointer calls, which the access log of the tests is about.
        PVideoFrame src = source.GetFrame(n, nullptr);
        const fake_avs::frame* s = fake_avs::frame_of(src);
        // The order matches the plane index of the fake frames: 0 is luma, 1 is Cb, 2 is Cr. A
        // greyscale clip is compared with planes = 1 and stops after the first code.
        const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
        std::vector<std::vector<uint8_t>> result;
        for (int i = 0; i < planes; ++i) {
            // The buffer has the row size of the output frame and no padding. The cast comes
            // before the multiplication, so the size is computed as std::size_t.
            std::vector<uint8_t> buffer(static_cast<std::size_t>(out.row_bytes[i]) * out.rows[i]);
            // The destination pitch is the bare row size, which packs the rows without gaps and
            // lets the result be compared directly with visible(). The source keeps its own pitch.
            EXPECT_EQ(kalvo_process_plane(core.get(), n, codes[i], buffer.data(), out.row_bytes[i],
                                          s->data[i].data(), s->pitch[i]),
                      RESULT_SUCCESS);
            result.push_back(buffer);
        }
        return result;
    }

    // Requests one frame from the filter and compares it with library_planes for the same source
    // frame. The description and the record must say what the filter is expected to have worked
    // out for itself, such as an output depth that the script left out.
    void expect_frame_matches_library(const PClip& c, int n, const _kalvo_video_info_t& vi,
                                      const _kalvo_params_t& p, fake_avs::source_clip& source,
                                      int planes) {
        SCOPED_TRACE("frame " + std::to_string(n));
        PVideoFrame out = c->GetFrame(n, &host);
        const fake_avs::frame* f = fake_avs::frame_of(out);
        // This ASSERT leaves just this helper, not the test that called it; it protects the
        // dereference of f in the next step.
        ASSERT_NE(f, nullptr);
        const auto expected = library_planes(vi, p, source, n, *f, planes);
        for (int i = 0; i < planes; ++i) {
            EXPECT_EQ(f->visible(i), expected[i]) << "plane " << i;
        }
        // Planes that the output frame has beyond the compared ones must still hold the byte with
        // which the fake host fills a new frame. When all of the frame's planes were compared, the
        // loop has no turns.
        for (int i = planes; i < f->planes; ++i) {
            EXPECT_EQ(f->visible(i), std::vector<uint8_t>(f->visible(i).size(), fake_avs::new_frame_byte))
                << "plane " << i << " should be untouched";
        }
    }

    // Registrations, access log and frame counts start afresh with each test. Counters in the
    // fake_avs and kalvo::avisynth namespaces run on through the whole program instead, which is
    // why the tests note their value first and compare differences.
    fake_avs::host host;
    const char* entry_result = nullptr;
};

// --- registration ---------------------------------------------------------------------

TEST_F(AvisynthPlugin, EntryStoresTheTableAndRegistersTheFourFunctions) {
    EXPECT_STREQ(entry_result, "kalvo");
    // The letter after each bracketed name is its type: c clip, i integer, b boolean, f float, s
    // string. The place in the list is the index at which the value arrives: the clip is 0, range
    // 1, Y 2, Cb 3, Cr 4, and so on to preset at 21. Tests that fill an argument array by hand
    // rely on these places.
    const char* const args =
        "c[range]i[Y]i[Cb]i[Cr]i[grainY]i[grainC]i[sample_mode]i[seed]i[blur_first]b"
        "[dynamic_grain]b[opt]i[mt]b[dither_algo]i[keep_tv_range]b[input_depth]i[output_depth]i"
        "[random_algo_ref]i[random_algo_grain]i[random_param_ref]f[random_param_grain]f[preset]s";
    // The rows stand in the order of registration. The names ending in _i go to their own create
    // function; the others share avs_create.
    struct expected_t {
        const char* name;
        IScriptEnvironment::ApplyFunc apply;
    } expected[] = {{"velmorande_deband", avs_create},
                    {"kalvo", avs_create},
                    {"velmorande_deband_i", avs_create_i},
                    {"kalvo_i", avs_create_i}};
    // An ASSERT, because the loop below indexes four entries and would read past the end of a
    // shorter list.
    ASSERT_EQ(host.registrations.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& r = host.registrations[i];
        EXPECT_EQ(r.name, expected[i].name);
        EXPECT_EQ(r.params, args) << r.name;
        EXPECT_EQ(r.apply, expected[i].apply) << r.name;
        // With no user data, the function pointer alone tells the two kinds of call apart; neither
        // creation function learns the name under which it was called.
        EXPECT_EQ(r.user_data, nullptr) << r.name;
        // The table was in place before the first registration.
        EXPECT_EQ(r.linkage_at_call, fake_avs::full_linkage()) << r.name;
    }
    // One clip, twenty parameters and the preset make 22 values, the length of the arrays that
    // other tests hand to avs_read_params.
    EXPECT_EQ(fake_avs::host::parse(args).size(), 22u);
}

// --- creation -------------------------------------------------------------------------

TEST_F(AvisynthPlugin, ClipAloneGivesTheDefaultsAndTheClipsFormat) {
    bool destroyed = false;
    fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 7);
    src->destroyed = &destroyed;
    // A value other than zero, to see that the filter passes it on. It leaves the bit of
    // field_based, which is 4, clear.
    src->vi.image_type = 1;
    // This reference keeps the source alive while four filters are made on it and destroyed one
    // after the other.
    PClip keep(src);
    for (const char* name : {"kalvo", "velmorande_deband", "kalvo_i", "velmorande_deband_i"}) {
        SCOPED_TRACE(name);
        // The argument is given so that the check of mt() below does not depend on the number of
        // processors of the machine.
        PClip c = create(name, keep, {arg("mt", false)});
        kalvo_avisynth* f = filter(c);
        ASSERT_NE(f, nullptr);
        // The core does not store the parameters as they were given: a Y of 511 is read back as
        // 2044 in a later test. The expected defaults are therefore converted with as_in_core
        // before they are compared.
        expect_params_eq(f->core()->params, as_in_core(default_params(), 8));
        // The arguments are width, height, depth, the two chroma subsampling shifts and the frame
        // count. Shifts of 1 and 1 are 4:2:0, so the chroma planes of this clip are 32 by 16.
        expect_video_eq(f->core()->video_info, video(64, 32, 8, 1, 1, 7));
        EXPECT_FALSE(f->mt());
        // Creating a filter must not start the worker, whatever mt says; here mt is off as well,
        // and no frame has been requested.
        EXPECT_FALSE(f->worker().current_state().made);

        // The filter's description is the child's but for size and type.
        const VideoInfo& out = c->GetVideoInfo();
        EXPECT_EQ(out.width, 64);
        EXPECT_EQ(out.height, 32);
        EXPECT_EQ(out.pixel_type, fake_avs::yv12);
        EXPECT_EQ(out.fps_numerator, 30000u);
        EXPECT_EQ(out.fps_denominator, 1001u);
        EXPECT_EQ(out.num_frames, 7);
        EXPECT_EQ(out.audio_samples_per_second, 48000);
        EXPECT_EQ(out.sample_type, 2);
        EXPECT_EQ(out.num_audio_samples, 123456789);
        EXPECT_EQ(out.nchannels, 2);
        EXPECT_EQ(out.image_type, 1);
    }
    // The filters are gone; they let go of the source clip.
    keep = nullptr;
    // Each turn's filter went out of scope with the turn, so keep held the last reference. A flag
    // that is still false means that a filter did not give its reference back.
    EXPECT_TRUE(destroyed);
}

// Version, parity and audio are not the plug-in's business and have to reach the source clip
// unchanged. The values expected here are the fake source's own answers.
TEST_F(AvisynthPlugin, TheBaseClassAnswersTheOtherOperations) {
    fake_avs::source_clip* src = make_clip(fake_avs::yv12);
    // The temporary PClip ends with this statement, so the filter's reference is what keeps src
    // valid for the checks below. It lasts as long as c does.
    PClip c = create("kalvo", PClip(src), {arg("mt", false)});
    EXPECT_EQ(c->GetVersion(), 6);
    // The fake source answers true for frames with n % 3 == 1, so 0 gives false while 1 and 4 give
    // true. A constant answer, or one by odd and even frame numbers, would fail at one of the
    // three.
    for (int n : {0, 1, 4}) EXPECT_EQ(c->GetParity(n), n % 3 == 1);
    // The start of 100 and the count of 50 differ, so a swap of the two on the way to the source
    // would show in its list of requests.
    c->GetAudio(nullptr, 100, 50, &host);
    ASSERT_EQ(src->audio_requests.size(), 1u);
    EXPECT_EQ(src->audio_requests[0], std::make_pair(int64_t{100}, int64_t{50}));
}

// The host asks every filter for its multithreading mode (509): the one
// filter object may serve all of the host's threads at once, with the worker
// or without it. Every other request is answered 0.
TEST_F(AvisynthPlugin, TheCacheHintsOfferOneObjectToAllOfTheHostsThreads) {
    for (const char* name : {"kalvo", "kalvo_i"}) {
        for (bool mt : {true, false}) {
            SCOPED_TRACE(std::string(name) + (mt ? ", mt" : ""));
            PClip c = create(name, PClip(make_clip(fake_avs::yv12)), {arg("mt", mt)});
            EXPECT_EQ(c->SetCacheHints(509, 0), 1);
            // The neighbours 508 and 510 are in the list so that a range test in place of the
            // comparison with 509 would be noticed.
            for (int hint : {0, 1, 2, 3, 10, 200, 500, 501, 508, 510, 1000}) {
                EXPECT_EQ(c->SetCacheHints(hint, 5), 0) << hint;
            }
        }
    }
}

TEST_F(AvisynthPlugin, MtDefaultsToMoreThanOneProcessorAndTheArgumentWins) {
    // The expectation is computed on the machine that runs the test: with a single processor the
    // default is false, otherwise true.
    const bool expected_default = kalvo::platform::processor_count() > 1;
    PClip a = create("kalvo", PClip(make_clip(fake_avs::yv12)));
    EXPECT_EQ(filter(a)->mt(), expected_default);
    // This filter and the next ask for false and for true, so on any machine one of the two goes
    // against the default.
    PClip b = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", false)});
    EXPECT_FALSE(filter(b)->mt());
    PClip c = create("kalvo_i", PClip(make_clip(fake_avs::yv12)), {arg("mt", true)});
    EXPECT_TRUE(filter(c)->mt());
}

// Every parameter argument reaches its own field.
TEST_F(AvisynthPlugin, EveryArgumentReachesItsField) {
    // Neighbouring arguments of the same type get different numbers, such as 30, 31 and 32 for Y,
    // Cb and Cr, so that two fields filled in the wrong order cannot pass. The preset is left out
    // because it would write to the same fields.
    PClip c = create("kalvo", PClip(make_clip(fake_avs::yv12)),
                     {arg("range", 20), arg("Y", 30), arg("Cb", 31), arg("Cr", 32),
                      arg("grainY", 33), arg("grainC", 34), arg("sample_mode", 1),
                      arg("seed", 12345), arg("blur_first", false), arg("dynamic_grain", true),
                      arg("opt", 0), arg("mt", false), arg("dither_algo", 2),
                      arg("keep_tv_range", true), arg("input_depth", 16), arg("output_depth", 12),
                      arg("random_algo_ref", 2), arg("random_algo_grain", 0),
                      arg("random_param_ref", 0.5), arg("random_param_grain", 1.5)});
    // Starts from the defaults and sets the parameters given above. mt and input_depth have no
    // line here because they are not compared through this record; input_depth is checked by its
    // lack of effect below.
    _kalvo_params_t e = default_params();
    e.range = 20;
    e.Y = 30;
    e.Cb = 31;
    e.Cr = 32;
    e.grainY = 33;
    e.grainC = 34;
    e.sample_mode = 1;
    e.seed = 12345;
    e.blur_first = false;
    e.dynamic_grain = true;
    e.opt = 0;
    e.dither_algo = 2;
    e.keep_tv_range = true;
    e.output_depth = 12;
    e.random_algo_ref = 2;
    e.random_algo_grain = 0;
    e.random_param_ref = 0.5;
    e.random_param_grain = 1.5;
    expect_params_eq(filter(c)->core()->params, as_in_core(e, 8));
    // input_depth means nothing to the plain names.
    EXPECT_EQ(filter(c)->core()->video_info.depth, 8);
    EXPECT_EQ(filter(c)->core()->video_info.pixel_mode, LOW_BIT_DEPTH);
    // The output depth of 12 shows up in the sample size bits of the pixel type although the clip
    // has 8 bits: 0xA0000008 becomes 0xA0060008.
    EXPECT_EQ(c->GetVideoInfo().pixel_type, fake_avs::yv12 | fake_avs::bits_12);
}

// The preset is the last value of the argument list but has to be applied before the others. In
// list order, medium would set Y back to 48 after the script had asked for 40.
TEST_F(AvisynthPlugin, ThePresetComesFirstAndArgumentsOverrideIt) {
    struct case_t {
        std::vector<named_arg> args;
        int y, cb, cr, grain_y, grain_c;
    } cases[] = {
        {{arg("preset", "medium")}, 48, 48, 48, 48, 48},
        {{arg("preset", "medium"), arg("Y", 40)}, 40, 48, 48, 48, 48},
        {{arg("preset", "medium/nograin"), arg("grainC", 10)}, 48, 48, 48, 0, 10},
        {{arg("preset", "luma"), arg("Cr", 7), arg("range", 3)}, 64, 0, 7, 64, 0},
    };
    // In the last row luma gives 64, 0, 0 for the thresholds and 64, 0 for the grain. Cr = 7 then
    // replaces one of the zeros, and range = 3 must leave all five numbers alone.
    for (const case_t& c : cases) {
        PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), c.args);
        const _kalvo_params_t& p = filter(clip)->core()->params;
        // The core holds thresholds and grain at four times the script's value, so the 48 of a
        // preset is read back as 192 and the given 40 as 160. The table above keeps to the
        // script's numbers.
        EXPECT_EQ(p.Y, c.y * 4);
        EXPECT_EQ(p.Cb, c.cb * 4);
        EXPECT_EQ(p.Cr, c.cr * 4);
        EXPECT_EQ(p.grainY, c.grain_y * 4);
        EXPECT_EQ(p.grainC, c.grain_c * 4);
    }
}

// Each failure of creation raises its message and leaves nothing behind:
// the source clip is released once the caller lets go of it.
TEST_F(AvisynthPlugin, EachCreationFailureRaisesItsMessage) {
    for (const avs_cases::creation_error_case& c : avs_cases::creation_error_cases()) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.message);
        bool destroyed = false;
        fake_avs::source_clip* src = make_clip(c.pixel_type, c.width, 32);
        // The description is changed before the clip is handed to creation, since some of these
        // failures are about what the clip says of itself.
        src->vi.image_type = c.image_type;
        src->destroyed = &destroyed;
        {
            // The inner block ends the caller's reference before the flag is looked at. After
            // that, the source can be alive only if the failed creation kept a reference of its
            // own.
            PClip clip(src);
            EXPECT_EQ(failure(c.function, clip, host_args(c.args)), c.message);
        }
        EXPECT_TRUE(destroyed);
    }
}

TEST_F(AvisynthPlugin, ThresholdsUpTo65535AreStoredAsGiven) {
    // 511 arrives in the core as 2044, four times the value, while 0 stays 0 and is not mistaken
    // for an argument that was not given.
    PClip c = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("Y", 511), arg("Cb", 0)});
    EXPECT_EQ(filter(c)->core()->params.Y, 2044);
    EXPECT_EQ(filter(c)->core()->params.Cb, 0);
    _kalvo_params_t p = default_params();
    kalvo::avisynth::message error;
    EXPECT_TRUE(avs_read_params(AVSValue(), &p, &error));  // nothing defined: nothing changes
    expect_params_eq(p, default_params());
    // All 22 values start undefined, so just the places set below count as given: 2 is Y, 3 is Cb
    // and 4 is Cr.
    std::vector<AVSValue> args(22);
    args[2] = AVSValue(65535);
    args[3] = AVSValue(0);
    args[4] = fake_avs::long_value(65535);
    EXPECT_TRUE(avs_read_params(AVSValue(args.data(), 22), &p, &error));
    // avs_read_params stores the script's number as it is. The factor of four seen in the core's
    // record is not applied at this stage, so 65535 stays 65535.
    EXPECT_EQ(p.Y, 65535);
    EXPECT_EQ(p.Cb, 0);
    EXPECT_EQ(p.Cr, 65535);
    // One beyond stops the reading there: the fields before it are stored.
    p = default_params();
    args[3] = AVSValue(65536);
    // Arguments are read in list order, so Y at place 2 is stored before Cb at place 3 is refused.
    // After a false result the record is partly filled, and a caller must not use it as a complete
    // set of parameters.
    EXPECT_FALSE(avs_read_params(AVSValue(args.data(), 22), &p, &error));
    EXPECT_STREQ(error.text, "kalvo: Argument out of range: Cb = 65536");
    EXPECT_EQ(p.Y, 65535);
    EXPECT_EQ(p.Cb, default_params().Cb);
}

// Every integer parameter takes the bounds of its field from either kind of
// script integer, and refuses one beyond either bound naming it.
TEST_F(AvisynthPlugin, IntegerArgumentsFollowTheirParametersRule) {
    for (const kalvo::param_info& p : kalvo::param_table) {
        // Booleans and reals have no integer bounds to try, so the loop covers the remaining kinds
        // of the table.
        if (p.kind == kalvo::param_kind::boolean || p.kind == kalvo::param_kind::real) continue;
        SCOPED_TRACE(p.name);
        // The bounds are held in 64 bits so that low - 1 and high + 1 can be formed below without
        // overflow, even for a field that reaches the limits of an int.
        const int64_t low = kalvo::field_min(p);
        const int64_t high = kalvo::field_max(p);
        for (const int64_t v : {low, high}) {
            for (const bool wide : {false, true}) {
                std::vector<AVSValue> args(22);
                // Both kinds of script integer must give the same result at the bounds. The
                // table's avs_position is the index in the argument list, so a wrong entry there
                // would fill another field and fail the comparison below.
                args[p.avs_position] = wide ? fake_avs::long_value(v) : AVSValue(static_cast<int>(v));
                _kalvo_params_t record = default_params();
                kalvo::avisynth::message error;
                EXPECT_TRUE(avs_read_params(AVSValue(args.data(), 22), &record, &error));
                EXPECT_EQ(kalvo::integer_value(record, p), v);
            }
        }
        for (const int64_t v : {low - 1, high + 1}) {
            std::vector<AVSValue> args(22);
            // The value just outside the bounds is passed as a wide integer, because for a field
            // with the full range of an int it would not fit the narrow kind.
            args[p.avs_position] = fake_avs::long_value(v);
            _kalvo_params_t record = default_params();
            kalvo::avisynth::message error;
            EXPECT_FALSE(avs_read_params(AVSValue(args.data(), 22), &record, &error));
            EXPECT_EQ(std::string(error.text), std::string("kalvo: Argument out of range: ") +
                                                   p.name + " = " + std::to_string(v));
            // One argument was given and it was refused, so no field may have changed.
            expect_params_eq(record, default_params());
        }
    }
}

// The output type is the clip's with its sample size bits replaced by those of the output depth:
// yv12 at 10 bits is 0xA0000008 with 0x50000 added, 0xA0050008. Without an output depth the clip's
// own depth is kept. I420 comes out as YV12, whose chroma order code differs, even when no depth
// is changed.
TEST_F(AvisynthPlugin, OutputPixelTypesOfThePlainNames) {
    struct case_t {
        int pixel_type;
        int output_depth;  // 0: not given
        int expected_type;
        int mode, depth, ssw, ssh;
    } cases[] = {
        {fake_avs::yv12, 0, fake_avs::yv12, LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::i420, 0, fake_avs::yv12, LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::i420, 16, static_cast<int>(0xA0010008u), LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::yv12, 10, static_cast<int>(0xA0050008u), LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::yv12, 12, static_cast<int>(0xA0060008u), LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::yv12, 14, static_cast<int>(0xA0070008u), LOW_BIT_DEPTH, 8, 1, 1},
        {fake_avs::yv12 | fake_avs::bits_16, 0, fake_avs::yv12 | fake_avs::bits_16,
         HIGH_BIT_DEPTH_NATIVE, 16, 1, 1},
        {fake_avs::yv12 | fake_avs::bits_16, 8, fake_avs::yv12, HIGH_BIT_DEPTH_NATIVE, 16, 1, 1},
        {fake_avs::yv12 | fake_avs::bits_10, 8, fake_avs::yv12, HIGH_BIT_DEPTH_NATIVE, 10, 1, 1},
        {fake_avs::yv16 | fake_avs::bits_12, 0, fake_avs::yv16 | fake_avs::bits_12,
         HIGH_BIT_DEPTH_NATIVE, 12, 1, 0},
        {fake_avs::yv24 | fake_avs::bits_14, 10, fake_avs::yv24 | fake_avs::bits_10,
         HIGH_BIT_DEPTH_NATIVE, 14, 0, 0},
        {fake_avs::yv411, 0, fake_avs::yv411, LOW_BIT_DEPTH, 8, 2, 0},
        {fake_avs::y8, 0, fake_avs::y8, LOW_BIT_DEPTH, 8, 0, 0},
        {fake_avs::y8, 16, fake_avs::y8 | fake_avs::bits_16, LOW_BIT_DEPTH, 8, 0, 0},
        {fake_avs::y8 | fake_avs::bits_10, 0, fake_avs::y8 | fake_avs::bits_10,
         HIGH_BIT_DEPTH_NATIVE, 10, 0, 0},
        {fake_avs::y8 | fake_avs::bits_16, 8, fake_avs::y8, HIGH_BIT_DEPTH_NATIVE, 16, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pixel_type << std::dec << " to "
                                        << c.output_depth);
        std::vector<named_arg> args = {arg("input_depth", 12)};  // no effect on these names
        // A zero in the table stands for an argument that is left out, not for one passed as 0, so
        // that the default is tried as well.
        if (c.output_depth) args.push_back(arg("output_depth", c.output_depth));
        PClip clip = create("kalvo", PClip(make_clip(c.pixel_type, 64, 32)), args);
        EXPECT_EQ(clip->GetVideoInfo().pixel_type, c.expected_type);
        EXPECT_EQ(clip->GetVideoInfo().width, 64);
        EXPECT_EQ(clip->GetVideoInfo().height, 32);
        // A reference into the filter's core, valid while clip is alive, which is until the end of
        // this turn.
        const _kalvo_video_info_t& vi = filter(clip)->core()->video_info;
        EXPECT_EQ(vi.width, 64);
        EXPECT_EQ(vi.pixel_mode, c.mode);
        EXPECT_EQ(vi.depth, c.depth);
        // The subsampling is given as shifts: 2 and 0 for YV411 mean a quarter of the width at
        // full height, so 64 samples of luma go with 16 of chroma.
        EXPECT_EQ(vi.chroma_width_subsampling, c.ssw);
        EXPECT_EQ(vi.chroma_height_subsampling, c.ssh);
    }
}

// These names take an 8-bit clip whose rows carry two bytes per sample when input_depth is above
// 8. A width of 3840 at 16 bits is thus 1920 samples. The output width follows the output depth in
// the same way: 1920 at 8 bits, 3840 above, and 64 samples of 8 bits written at 16 give 128.
TEST_F(AvisynthPlugin, WidthsOfTheByteCarriedNames) {
    struct case_t {
        int pixel_type;
        int width;
        int input_depth;   // 0: not given
        int output_depth;  // 0: not given
        int core_width, mode, depth, out_width, out_depth;
    } cases[] = {
        {fake_avs::yv12, 3840, 16, 0, 1920, HIGH_BIT_DEPTH_NATIVE, 16, 3840, 16},
        {fake_avs::yv12, 3840, 16, 8, 1920, HIGH_BIT_DEPTH_NATIVE, 16, 1920, 8},
        {fake_avs::i420, 64, 10, 12, 32, HIGH_BIT_DEPTH_NATIVE, 10, 64, 12},
        {fake_avs::i420, 64, 0, 0, 64, LOW_BIT_DEPTH, 8, 64, 8},
        {fake_avs::yv24, 64, 8, 16, 64, LOW_BIT_DEPTH, 8, 128, 16},
        {fake_avs::yv24, 66, 16, 0, 33, HIGH_BIT_DEPTH_NATIVE, 16, 66, 16},
        {fake_avs::y8, 64, 14, 10, 32, HIGH_BIT_DEPTH_NATIVE, 14, 64, 10},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " wide, " << c.input_depth << " to "
                                        << c.output_depth);
        std::vector<named_arg> args;
        if (c.input_depth) args.push_back(arg("input_depth", c.input_depth));
        if (c.output_depth) args.push_back(arg("output_depth", c.output_depth));
        for (const char* name : {"kalvo_i", "velmorande_deband_i"}) {
            // The clip's own sample size is not looked at.
            PClip clip = create(name, PClip(make_clip(c.pixel_type, c.width, 32)), args);
            EXPECT_EQ(clip->GetVideoInfo().width, c.out_width);
            EXPECT_EQ(clip->GetVideoInfo().height, 32);
            // The pixel type stays that of the clip, I420 included, because the output depth is
            // expressed in the width and not in the type. The plain names turn I420 into YV12.
            EXPECT_EQ(clip->GetVideoInfo().pixel_type, c.pixel_type);
            const kalvo_core_t* core = filter(clip)->core();
            EXPECT_EQ(core->video_info.width, c.core_width);
            EXPECT_EQ(core->video_info.pixel_mode, c.mode);
            EXPECT_EQ(core->video_info.depth, c.depth);
            // Without output_depth the input depth is taken: 16 in the first row, and 8 where
            // neither argument is given.
            EXPECT_EQ(core->params.output_depth, c.out_depth);
        }
    }
}

// A host whose table ends before BitsPerComponent: every clip counts as 8
// bits, and the missing entry is never called.
TEST_F(AvisynthPlugin, AnOlderHostsTableCountsEightBits) {
    // Replaces the table that SetUp installed. It has to happen before the filter is created,
    // because the depth of the clip is determined during creation.
    AvisynthPluginInit3(&host, fake_avs::short_linkage());
    // The counter runs on through the whole program, so the test compares it before and after the
    // creation and not with zero.
    const int calls = fake_avs::bits_per_component_calls.load();
    PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", false)});
    EXPECT_EQ(fake_avs::bits_per_component_calls.load(), calls);
    EXPECT_EQ(filter(clip)->core()->video_info.depth, 8);
    EXPECT_EQ(filter(clip)->core()->params.output_depth, 8);
    EXPECT_EQ(clip->GetVideoInfo().pixel_type, fake_avs::yv12);
    PVideoFrame f = clip->GetFrame(0, &host);
    EXPECT_NE(fake_avs::frame_of(f), nullptr);
    f = nullptr;
    clip = nullptr;
    // The frame and the filter were let go above, while the table they were made under was still
    // in place; then the full table is put back.
    AvisynthPluginInit3(&host, fake_avs::full_linkage());
}

// Frame properties: a host of interface 8 or later gives every output frame
// the properties of its source frame; an older host (its CheckVersion
// refuses 8, or its table ends before the frame-property entries) is never
// asked, and frames are delivered as before.
TEST_F(AvisynthPlugin, FramePropertiesTravelInHostsOfInterfaceEight) {
    {
        PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", false)});
        // The choice is made once, at creation, and kept in the filter. The host changes below
        // therefore come before the creation of the next filter.
        EXPECT_TRUE(filter(clip)->copy_properties);
        for (int n : {0, 3}) {
            PVideoFrame f = clip->GetFrame(n, &host);
            EXPECT_TRUE(fake_avs::frame_of(f)->properties_copied);
            // The fake source marks frame n with 1000 + n, so frame 3 must carry 1003. Properties
            // taken from another frame would show here, not just missing ones.
            EXPECT_EQ(fake_avs::frame_of(f)->properties, 1000 + n);
        }
        EXPECT_EQ(host.property_copies.load(), 2);
    }
    // An interface below 8 while the full table is still installed: this part tests the refusal by
    // CheckVersion, the next one the short table.
    host.interface_version = 6;
    {
        const int checks = host.version_checks;
        PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", true)});
        // Creation asks for the version exactly once. The request for a frame further down is then
        // answered from copy_properties.
        EXPECT_EQ(host.version_checks, checks + 1);
        EXPECT_FALSE(filter(clip)->copy_properties);
        PVideoFrame f = clip->GetFrame(0, &host);
        EXPECT_FALSE(fake_avs::frame_of(f)->properties_copied);
    }
    host.interface_version = 8;
    AvisynthPluginInit3(&host, fake_avs::short_linkage());
    {
        const int checks = host.version_checks;
        PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", false)});
        EXPECT_EQ(host.version_checks, checks) << "an older table: no version asked";
        EXPECT_FALSE(filter(clip)->copy_properties);
        PVideoFrame f = clip->GetFrame(0, &host);
        EXPECT_FALSE(fake_avs::frame_of(f)->properties_copied);
    }
    AvisynthPluginInit3(&host, fake_avs::full_linkage());
    // Still the two copies of the first part, so neither of the older hosts was asked to copy
    // properties.
    EXPECT_EQ(host.property_copies.load(), 2);
    // Each frame was held in an inner block that has ended, so a count above zero would be a
    // reference left behind by a filter.
    EXPECT_EQ(host.live_frames.load(), 0);
}

// --- frames on the requesting thread ----------------------------------------------------

using avs_cases::format_case;
using avs_cases::format_cases;

// The planes a frame of the case's clip has.
int planes_of(const format_case& fc) { return fake_avs::describe(fc.pixel_type).planes; }

using AvisynthFrames = AvisynthPlugin;

TEST_F(AvisynthFrames, FramesMatchTheLibraryCalledDirectly) {
    for (const format_case& fc : format_cases()) {
        SCOPED_TRACE(fc.name);
        fake_avs::source_clip* src = make_clip(fc.pixel_type, fc.width, 32, 6, fc.value_bits,
                                               avs_cases::value_bytes(fc));
        // Keeps the source alive for the whole turn, since the comparison asks it for frames
        // through the bare pointer.
        PClip keep(src);
        std::vector<named_arg> args = host_args(fc.args);
        args.push_back(arg("mt", false));
        PClip clip = create(fc.function, keep, args);
        // The order jumps forward to the last of the six frames and back again, because a host may
        // request frames in any order and the result must depend on the frame number alone.
        for (int n : {0, 1, 5, 2}) {
            expect_frame_matches_library(clip, n, fc.vi, fc.params, *src, planes_of(fc));
        }
        EXPECT_FALSE(filter(clip)->worker().current_state().made);
        EXPECT_EQ(host.refused_write_ptrs.load(), 0);
    }
    // Compares the whole list of recorded alignments with an equally long list of 32s, so a
    // failure prints the values and the place of the odd one.
    EXPECT_EQ(host.aligns, std::vector<int>(host.aligns.size(), 32));
}

// Without the worker everything happens on the requesting thread, in the
// order Y, U, V: write pointer and pitch of the destination, then read
// pointer and pitch of the source.
TEST_F(AvisynthFrames, WithoutTheWorkerPlanesRunInOrderOnTheRequestingThread) {
    PClip clip = create("kalvo", PClip(make_clip(fake_avs::yv12)), {arg("mt", false)});
    const int threads_seen = fake_avs::worker_threads_seen.load();
    for (int n = 0; n < 3; ++n) {
        // Cleared for each frame, so that the expected order is compared with the accesses of one
        // request and not with the sum of several.
        host.clear_log();
        PVideoFrame f = clip->GetFrame(n, &host);
        std::vector<std::string> order;
        for (const fake_avs::access& a : host.accesses_copy()) {
            EXPECT_EQ(a.thread, host.main_thread);
            // Builds a short code for each access: side, plane code of the host, kind of call. The
            // plane codes are 1 for Y, 2 for U and 4 for V, so "dst2w" is the write pointer of the
            // output's U plane, and the endings r and p are read pointer and pitch.
            order.push_back(std::string(a.source ? "src" : "dst") + std::to_string(a.plane) + a.kind);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"dst1w", "dst1p", "src1r", "src1p",
                                                   "dst2w", "dst2p", "src2r", "src2p",
                                                   "dst4w", "dst4p", "src4r", "src4p"}));
    }
    EXPECT_FALSE(filter(clip)->worker().current_state().made);
    EXPECT_EQ(fake_avs::worker_threads_seen.load(), threads_seen);
}

// A greyscale clip of any sample size: only the luma plane, no chroma
// subsampling asked of the host, and no worker, with mt on or off. Above 8
// bits, and at 16 bits out of 8, the format is one that the host does not call
// Y8; it has no chroma planes all the same.
TEST_F(AvisynthFrames, GreyscaleClipsProcessOnlyLumaWithoutAWorker) {
    struct case_t {
        int pixel_type;
        int depth;
        int output_depth;
    } cases[] = {
        {fake_avs::y8, 8, 8},
        {fake_avs::y8, 8, 16},
        {fake_avs::y8 | fake_avs::bits_10, 10, 10},
        {fake_avs::y8 | fake_avs::bits_10, 10, 8},
        {fake_avs::y8 | fake_avs::bits_16, 16, 16},
        {fake_avs::y8 | fake_avs::bits_16, 16, 12},
    };
    for (const case_t& c : cases) {
        for (bool mt : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.depth << " to " << c.output_depth
                                            << (mt ? " bits, mt" : " bits"));
            fake_avs::source_clip* src = make_clip(c.pixel_type, 64, 32, 4);
            PClip keep(src);
            const int threads_seen = fake_avs::worker_threads_seen.load();
            // Noted before the creation, since that is where the filter examines the format of the
            // clip and could ask for a subsampling that a greyscale clip does not have.
            const int chroma_queries = fake_avs::greyscale_chroma_subsampling_calls.load();
            PClip clip = create("kalvo", keep, {arg("mt", mt), arg("output_depth", c.output_depth)});
            EXPECT_EQ(fake_avs::greyscale_chroma_subsampling_calls.load(), chroma_queries);
            // The library gets the output depth explicitly here, as the filter does, so the row
            // with 16 bits out of 8 is compared in the wider format.
            _kalvo_params_t p = default_params();
            p.output_depth = c.output_depth;
            // From here on the log holds the accesses of the filter's frame requests alone, and
            // the loop below can demand luma and the requesting thread of all of them.
            host.clear_log();
            for (int n = 0; n < 4; ++n) {
                expect_frame_matches_library(clip, n, video(64, 32, c.depth, 0, 0, 4), p, *src, 1);
            }
            for (const fake_avs::access& a : host.accesses_copy()) {
                EXPECT_EQ(a.plane, PLANAR_Y);
                EXPECT_EQ(a.thread, host.main_thread);
            }
            EXPECT_TRUE(filter(clip)->luma_only());
            EXPECT_FALSE(filter(clip)->worker().current_state().made);
            EXPECT_EQ(fake_avs::worker_threads_seen.load(), threads_seen);
            EXPECT_EQ(host.refused_write_ptrs.load(), 0);
        }
    }
}

// A source frame that misses a plane: the core refuses it, the request fails
// at once with the result code, and the planes after it are not touched.
// The next frame is delivered normally.
TEST_F(AvisynthFrames, AFailingPlaneFailsTheRequestAtOnce) {
    for (int missing : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        SCOPED_TRACE(missing);
        fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 4);
        PClip keep(src);
        // Takes the plane away from frame 2 alone. The frame after it is complete, which allows
        // the check that a failure does not spoil the filter.
        src->missing_planes[2] = missing;
        PClip clip = create("kalvo", keep, {arg("mt", false)});
        host.clear_log();
        // The number at the end is the result code with which the core refused the plane; the
        // adapter passes it on in its message.
        EXPECT_EQ(frame_failure(clip, 2), "kalvo: Unknown error, code = 3");
        for (const fake_avs::access& a : host.accesses_copy()) {
            // The plane codes 1, 2 and 4 rise in the order of processing, so a plain comparison is
            // enough: with U missing, accesses to 1 and 2 are allowed and one to 4 is not.
            EXPECT_LE(a.plane, missing) << "a plane after the failing one was touched";
        }
        // Both the source frame and the unfinished output frame have to be released on the way out
        // through the exception.
        EXPECT_EQ(host.live_frames.load(), 0);
        _kalvo_params_t p = default_params();
        p.output_depth = 8;
        expect_frame_matches_library(clip, 3, video(64, 32, 8, 1, 1, 4), p, *src, 3);
    }
}

// --- the chroma worker --------------------------------------------------------------------

using AvisynthThreads = AvisynthPlugin;

TEST_F(AvisynthThreads, FramesThroughTheWorkerMatchTheLibrary) {
    for (const format_case& fc : format_cases()) {
        SCOPED_TRACE(fc.name);
        fake_avs::source_clip* src = make_clip(fc.pixel_type, fc.width, 32, 6, fc.value_bits,
                                               avs_cases::value_bytes(fc));
        PClip keep(src);
        std::vector<named_arg> args = host_args(fc.args);
        // The mt argument has to be the last one, because the next lines turn the list into that
        // of the second filter by replacing args.back().
        args.push_back(arg("mt", true));
        PClip with_worker = create(fc.function, keep, args);
        args.back() = arg("mt", false);
        PClip without = create(fc.function, keep, args);
        // Frame 2 is requested twice in a row, so a worker that takes an unchanged frame number
        // for finished work would leave the second output's chroma unwritten.
        for (int n : {0, 1, 5, 2, 2, 3}) {
            expect_frame_matches_library(with_worker, n, fc.vi, fc.params, *src, planes_of(fc));
            PVideoFrame a = with_worker->GetFrame(n, &host);
            PVideoFrame b = without->GetFrame(n, &host);
            for (int p = 0; p < planes_of(fc); ++p) {
                // The two filters differ in mt alone and have to agree byte for byte, in addition
                // to the comparison of the first one with the library.
                EXPECT_EQ(fake_avs::frame_of(a)->visible(p), fake_avs::frame_of(b)->visible(p));
            }
        }
        // A greyscale clip has no chroma for a worker.
        EXPECT_EQ(filter(with_worker)->worker().current_state().made, planes_of(fc) == 3);
        EXPECT_FALSE(filter(without)->worker().current_state().made);
        EXPECT_EQ(host.refused_write_ptrs.load(), 0);
    }
}

// Follows one worker through its life: none after creation, one thread from the first frame on,
// the same thread for all eight frames, and none after the filter is gone. The number of threads
// seen proves that none was started in between, the number running that the thread was ended.
TEST_F(AvisynthThreads, TheWorkerStartsOnTheFirstFrameIsReusedAndEndsWithTheFilter) {
    const int seen_before = fake_avs::worker_threads_seen.load();
    const int running_before = kalvo::avisynth::running_worker_count();
    fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 8);
    PClip keep(src);
    PClip clip = create("kalvo", keep, {arg("mt", true)});
    kalvo_avisynth* f = filter(clip);
    EXPECT_FALSE(f->worker().current_state().made) << "nothing before the first frame";

    kalvo::platform::thread* thread = nullptr;
    std::set<std::thread::id> chroma_threads;
    for (int n = 0; n < 8; ++n) {
        host.clear_log();
        {
            PVideoFrame out = clip->GetFrame(n, &host);
            ASSERT_NE(fake_avs::frame_of(out), nullptr);
            // The worker holds nothing between frames: only this reference
            // to the new frame is left, and the source frame is gone.
            EXPECT_EQ(fake_avs::frame_of(out)->refs.load(), 1);
            // Looked at while out is still held, so the one live frame is the output. A second one
            // would be a source frame to which the request or the worker still refers.
            EXPECT_EQ(host.live_frames.load(), 1);
        }
        // The state is looked at after the request has returned. The worker is idle then, so the
        // frame number in it is that of the work just finished.
        const kalvo::avisynth::chroma_worker::state state = f->worker().current_state();
        ASSERT_TRUE(state.made);
        // The first turn remembers the thread; the later ones compare with it, so a worker that is
        // started again for each frame would fail.
        if (n == 0) {
            thread = state.thread;
            EXPECT_NE(thread, nullptr);
        }
        EXPECT_EQ(state.thread, thread);
        EXPECT_EQ(state.frame_number, n);
        EXPECT_FALSE(state.holds_frame);
        EXPECT_FALSE(state.exiting);
        for (const fake_avs::access& a : host.accesses_copy()) {
            // Write pointers are fetched on the requesting thread for the chroma planes too, and
            // luma stays there altogether. The chroma source is read on the worker. Pitch calls on
            // the output's chroma planes fall in neither branch, so this test does not fix their
            // thread.
            if (a.kind == 'w' || a.plane == PLANAR_Y) {
                EXPECT_EQ(a.thread, host.main_thread) << a.plane << a.kind;
            } else if (a.source) {
                EXPECT_NE(a.thread, host.main_thread) << "chroma read on the requesting thread";
                chroma_threads.insert(a.thread);
            }
        }
    }
    EXPECT_EQ(chroma_threads.size(), 1u) << "one worker for every frame";
    // One new thread for eight frames; counted as a difference, since earlier tests have started
    // workers of their own.
    EXPECT_EQ(fake_avs::worker_threads_seen.load(), seen_before + 1);
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 1);

    clip = nullptr;  // the last reference: the filter goes, and with it the worker
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
    EXPECT_EQ(host.live_frames.load(), 0);
}

// A failing plane with the worker: the error is raised only once the worker
// has finished and let go of both frames, and the next frame is delivered.
TEST_F(AvisynthThreads, AFailingPlaneIsReportedOnceTheWorkerIsIdle) {
    for (int missing : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        SCOPED_TRACE(missing);
        fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 6);
        PClip keep(src);
        src->missing_planes[3] = missing;
        PClip clip = create("kalvo", keep, {arg("mt", true)});
        kalvo_avisynth* f = filter(clip);
        _kalvo_params_t p = default_params();
        p.output_depth = 8;
        const _kalvo_video_info_t vi = video(64, 32, 8, 1, 1, 6);
        // A first good frame starts the worker, so that the failure below meets a worker that is
        // already running.
        expect_frame_matches_library(clip, 0, vi, p, *src, 3);

        // Both start with values that cannot pass the checks, so a handler that is not called
        // fails the test.
        int live_at_throw = -1;
        bool worker_idle_at_throw = false;
        // The handler runs while the request is raising its error, the one moment at which a
        // worker that is still busy could be observed. It refers to locals of this turn and is
        // removed right after the failing request.
        host.on_throw = [&](const std::string&) {
            // Only the request's own two references are left.
            live_at_throw = host.live_frames.load();
            const kalvo::avisynth::chroma_worker::state state = f->worker().current_state();
            worker_idle_at_throw = state.made && !state.holds_frame;
        };
        host.clear_log();
        EXPECT_EQ(frame_failure(clip, 3), "kalvo: Unknown error, code = 3");
        host.on_throw = nullptr;
        // The two are the source frame and the new output frame. They are still held by the
        // request at this point and are gone by the check of live_frames after it.
        EXPECT_EQ(live_at_throw, 2);
        EXPECT_TRUE(worker_idle_at_throw);
        EXPECT_EQ(host.live_frames.load(), 0);
        // Both chroma planes were read by the worker whatever failed.
        int chroma_reads = 0;
        for (const fake_avs::access& a : host.accesses_copy()) {
            if (a.source && a.kind == 'r' && a.plane != PLANAR_Y) ++chroma_reads;
        }
        // Even when luma fails on the requesting thread, or Cb on the worker, the worker goes
        // through both of its planes. The requesting thread can therefore wait for one end of the
        // work in all cases.
        EXPECT_EQ(chroma_reads, 2);

        expect_frame_matches_library(clip, 4, vi, p, *src, 3);
        // The same bad frame once more, between two good ones: the failure must neither stay in
        // the worker's record nor be lost when the worker is used again.
        EXPECT_EQ(frame_failure(clip, 3), "kalvo: Unknown error, code = 3");
        expect_frame_matches_library(clip, 5, vi, p, *src, 3);
    }
}

// The record or one of its events cannot be made: the request fails, no
// thread is started, and the next frame tries again.
TEST_F(AvisynthThreads, TheRecordCannotBeMade) {
    // The countdown is the number of allocations that still succeed. With 2, the record and its
    // first event are made and the second event fails, so the two finished parts have to be taken
    // back.
    for (int countdown : {0, 1, 2}) {
        SCOPED_TRACE(countdown);  // 0: the record, 1: done_event, 2: work_event
        const int seen_before = fake_avs::worker_threads_seen.load();
        fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 4);
        PClip keep(src);
        PClip clip = create("kalvo", keep, {arg("mt", true)});
        // Armed after the creation, so that the failing allocation is one made for the frame
        // request and not one of the filter's own.
        kalvo::platform::set_allocation_failure_countdown(countdown);
        EXPECT_EQ(frame_failure(clip, 1), "kalvo_avisynth: Failed to allocate mt_info.");
        // Disarmed before the checks, so that the next request can build the record from scratch.
        kalvo::platform::set_allocation_failure_countdown(-1);
        EXPECT_FALSE(filter(clip)->worker().current_state().made);
        EXPECT_EQ(host.live_frames.load(), 0);
        // The record and its events come before the thread, so a failure at any of the three steps
        // leaves the number of threads seen unchanged.
        EXPECT_EQ(fake_avs::worker_threads_seen.load(), seen_before);

        _kalvo_params_t p = default_params();
        p.output_depth = 8;
        expect_frame_matches_library(clip, 1, video(64, 32, 8, 1, 1, 4), p, *src, 3);
        EXPECT_TRUE(filter(clip)->worker().current_state().made);
    }
}

TEST_F(AvisynthThreads, TheWorkerCannotBeStarted) {
    const int running_before = kalvo::avisynth::running_worker_count();
    fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 4);
    PClip keep(src);
    PClip clip = create("kalvo", keep, {arg("mt", true)});
    // The code given here stands in for the one that the system would report, and it has to appear
    // in the message of the script error.
    kalvo::avisynth::set_worker_start_failure(EAGAIN);
    EXPECT_EQ(frame_failure(clip, 0), "kalvo_avisynth: Failed to create worker thread, code = " +
                                          std::to_string(EAGAIN) + ".");
    EXPECT_FALSE(filter(clip)->worker().current_state().made);
    EXPECT_EQ(host.live_frames.load(), 0) << "the record's frame references were released";

    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    const _kalvo_video_info_t vi = video(64, 32, 8, 1, 1, 4);
    // The switch is not reset before this request, so the simulated failure holds for one start.
    // The same frame is requested again and must now start a worker and come out right.
    expect_frame_matches_library(clip, 0, vi, p, *src, 3);
    expect_frame_matches_library(clip, 1, vi, p, *src, 3);
    ASSERT_TRUE(filter(clip)->worker().current_state().made);
    EXPECT_NE(filter(clip)->worker().current_state().thread, nullptr);
    // One running thread although two starts were attempted: the failed one must not be counted,
    // or the count after the filter's end would not return to its old value.
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 1);
    clip = nullptr;
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
}

// A filter destroyed before its first frame, or whose worker has started,
// leaves no thread behind; two filters have a worker each.
TEST_F(AvisynthThreads, EachFilterHasItsOwnWorker) {
    const int seen_before = fake_avs::worker_threads_seen.load();
    const int running_before = kalvo::avisynth::running_worker_count();
    fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 4);
    PClip keep(src);
    {
        // A filter with mt on that is destroyed without a frame: its end must cope with a worker
        // that was not started.
        PClip unused = create("kalvo", keep, {arg("mt", true)});
    }
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
    PClip a = create("kalvo", keep, {arg("mt", true)});
    PClip b = create("kalvo", keep, {arg("mt", true), arg("seed", 3)});
    // The requests alternate between the filters, so both workers exist at the same time and each
    // has to keep to the frames of its own filter.
    for (int n = 0; n < 3; ++n) {
        PVideoFrame fa = a->GetFrame(n, &host);
        PVideoFrame fb = b->GetFrame(n, &host);
    }
    EXPECT_NE(filter(a)->worker().current_state().thread,
              filter(b)->worker().current_state().thread);
    // Two and not three: the unused filter had a worker allowed but did not start one.
    EXPECT_EQ(fake_avs::worker_threads_seen.load(), seen_before + 2);
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 2);
    a = nullptr;
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 1);
    b = nullptr;
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
}

// Many frames requested at once on one filter, as a host with several
// threads does: every frame is the library's, with the worker on and off;
// each request gets its frame alone (the worker keeps no reference to it),
// and nothing is left behind.
TEST_F(AvisynthThreads, ManyFramesRequestedAtOnceOnOneFilterMatchTheLibrary) {
    // Six times as many frames as threads, so each thread can come back for more and requests
    // overlap again and again, some finding the worker free and some taken.
    constexpr int frames = 48;
    constexpr int threads = 8;
    _kalvo_params_t p = default_params();
    // The script below does not give output_depth; the library gets the 10 bits that the filter
    // has to derive from the clip.
    p.output_depth = 10;
    p.dynamic_grain = true;
    p.seed = 9;
    const _kalvo_video_info_t vi = video(64, 32, 10, 1, 1, frames);
    for (bool mt : {true, false}) {
        SCOPED_TRACE(mt ? "worker" : "no worker");
        fake_avs::source_clip* src = make_clip(fake_avs::yv12 | fake_avs::bits_10, 64, 32, frames);
        PClip keep(src);
        // Indexed by frame, then plane, then byte. It is filled before the threads start and not
        // changed afterwards, so the threads may read it without a lock.
        std::vector<std::vector<std::vector<uint8_t>>> expected;
        for (int n = 0; n < frames; ++n) {
            PVideoFrame s = src->GetFrame(n, nullptr);
            expected.push_back(library_planes(vi, p, *src, n, *fake_avs::frame_of(s), 3));
        }
        const int running_before = kalvo::avisynth::running_worker_count();
        PClip clip = create("kalvo", keep, {arg("mt", mt), arg("dynamic_grain", true), arg("seed", 9)});

        const std::vector<int> faulty_frames =
            kalvo_test::frames_requested_at_once(threads, frames, [&](int n) {
                PVideoFrame out = clip->GetFrame(n, &host);
                const fake_avs::frame* f = fake_avs::frame_of(out);
                // A single reference means that the worker has let go of the output by the time
                // the request returns. The loop after it stops at the first plane that differs.
                bool same = f && f->refs.load() == 1;
                for (int i = 0; same && i < 3; ++i) same = f->visible(i) == expected[n][i];
                return same;
            });
        // The helper returns the numbers of the frames for which the callback gave false; -1 is
        // printed when there is none, so that an empty list is not indexed.
        EXPECT_TRUE(faulty_frames.empty()) << faulty_frames.size() << " frames differ, the first "
                                           << (faulty_frames.empty() ? -1 : faulty_frames[0]);
        kalvo_avisynth* f = filter(clip);
        // After all requests have ended the claim must be free again, or later requests would do
        // without the worker for good.
        EXPECT_FALSE(f->worker().current_state().claimed);
        EXPECT_EQ(host.live_frames.load(), 0);
        EXPECT_EQ(host.refused_write_ptrs.load(), 0);
        if (mt) {
            // The first request found the worker free, so it was started.
            ASSERT_TRUE(f->worker().current_state().made);
            EXPECT_FALSE(f->worker().current_state().holds_frame);
            EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 1);
        } else {
            EXPECT_FALSE(f->worker().current_state().made);
            EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
        }
        clip = nullptr;
        EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
    }
}

// A request that finds the worker serving another request does not wait for
// it: it processes its three planes on its own thread, in the order of a
// filter without the worker, and is delivered while the worker is still held
// inside the other frame's chroma. The worker serves the next request again.
TEST_F(AvisynthThreads, ARequestThatFindsTheWorkerTakenProcessesItsChromaItself) {
    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    const _kalvo_video_info_t vi = video(64, 32, 8, 1, 1, 8);
    fake_avs::source_clip* src = make_clip(fake_avs::yv12, 64, 32, 8);
    PClip keep(src);
    PClip clip = create("kalvo", keep, {arg("mt", true)});
    expect_frame_matches_library(clip, 0, vi, p, *src, 3);  // starts the worker
    // Worked out in advance on this thread: when frame 2 is delivered, this thread is inside its
    // own request for frame 1 and the worker is held.
    std::vector<std::vector<uint8_t>> expected_2;
    {
        PVideoFrame s = src->GetFrame(2, nullptr);
        expected_2 = library_planes(vi, p, *src, 2, *fake_avs::frame_of(s), 3);
    }

    // Three threads write to the list: the requesting one, the worker, and the second requester.
    std::mutex events_mutex;
    std::vector<std::string> events;
    auto note = [&](const char* e) {
        std::lock_guard<std::mutex> lock(events_mutex);
        events.push_back(e);
    };
    kalvo_test::signal worker_inside;
    kalvo_test::signal other_delivered;
    // The handler runs on the thread that makes the access, so waiting inside it stops that thread
    // in the middle of its work.
    host.on_access = [&](const fake_avs::access& a) {
        // The worker's read of frame 1's Cb holds it until frame 2 is out.
        if (a.source && a.n == 1 && a.plane == PLANAR_U && a.kind == 'r' && !worker_inside.is_set()) {
            note("the worker holds frame 1");
            worker_inside.set();
            // Holds the worker until frame 2 is out. If the second request waited for the worker,
            // each would wait for the other, so getting past this point is part of the proof.
            other_delivered.wait();
            note("the worker goes on");
        }
    };
    std::thread::id other_thread;
    bool frame_2_matches = false;
    std::thread other([&] {
        // The second request starts once the worker is known to be inside frame 1. Without this
        // wait it might find the worker free and use it.
        worker_inside.wait();
        other_thread = std::this_thread::get_id();
        PVideoFrame out = clip->GetFrame(2, &host);
        const fake_avs::frame* f = fake_avs::frame_of(out);
        frame_2_matches = f != nullptr;
        for (int i = 0; frame_2_matches && i < 3; ++i) frame_2_matches = f->visible(i) == expected_2[i];
        note("frame 2 delivered");
        // Set after the note, which fixes the order of "frame 2 delivered" before "the worker goes
        // on" in the list.
        other_delivered.set();
    });
    // The second thread is still waiting for its signal here, so clearing the log cannot lose any
    // of its accesses.
    host.clear_log();
    {
        PVideoFrame out = clip->GetFrame(1, &host);
        note("frame 1 delivered");
    }
    // Joined before the handler is removed and before the results are read, because the thread
    // uses the locals of this test.
    other.join();
    host.on_access = nullptr;

    // The order is forced by the signals and by the request for frame 1, which returns after its
    // worker is done. The list is thus the same in each run and not a matter of timing.
    EXPECT_EQ(events, (std::vector<std::string>{"the worker holds frame 1", "frame 2 delivered",
                                                "the worker goes on", "frame 1 delivered"}));
    EXPECT_TRUE(frame_2_matches);
    std::vector<std::string> other_order;
    for (const fake_avs::access& a : host.accesses_copy()) {
        if (a.source && a.n == 2) {
            EXPECT_EQ(a.thread, other_thread) << "frame 2 touched by another thread";
        }
        // Chosen by thread and not by frame number, so that the accesses to the output frame are
        // in the list too.
        if (a.thread == other_thread) {
            other_order.push_back(std::string(a.source ? "src" : "dst") + std::to_string(a.plane) + a.kind);
        }
    }
    EXPECT_EQ(other_order, (std::vector<std::string>{"dst1w", "dst1p", "src1r", "src1p",
                                                     "dst2w", "dst2p", "src2r", "src2p",
                                                     "dst4w", "dst4p", "src4r", "src4p"}));
    EXPECT_FALSE(filter(clip)->worker().current_state().claimed);
    EXPECT_EQ(host.live_frames.load(), 0);

    // Frame 1 was right, and the next request has the worker again.
    expect_frame_matches_library(clip, 1, vi, p, *src, 3);
    host.clear_log();
    expect_frame_matches_library(clip, 3, vi, p, *src, 3);
    for (const fake_avs::access& a : host.accesses_copy()) {
        // A read of Cb away from the requesting thread shows that the claim was given back and
        // that the worker took this frame.
        if (a.source && a.n == 3 && a.plane == PLANAR_U) {
            EXPECT_NE(a.thread, host.main_thread);
        }
    }
}

}  // namespace

namespace {

// One 8-bit 4:2:0 frame held in plain buffers, for the worker alone.
class buffer_planes final : public kalvo::avisynth::frame_planes {
public:
    // Width and height should be even, since the chroma planes get exactly half of each. The
    // buffers keep their size after the constructor, so pointers handed out below stay valid as
    // long as the object does.
    buffer_planes(int width, int height) : width_(width), height_(height) {
        for (int i = 0; i < 3; ++i) {
            const std::size_t size = static_cast<std::size_t>(pitch(i)) * rows(i);
            src[i].resize(size);
            // The mark for bytes not written. The expected planes of the test start with the same
            // value, so a byte that both sides leave alone compares equal, and one left out by the
            // worker alone shows unless its result is 0xEE.
            dst[i].assign(size, 0xEE);
            // The values are taken modulo 256 and start at 0, 50 and 100 for the three planes, so
            // a plane read in place of another gives different input: byte 37 of luma is 259,
            // stored as 3.
            for (std::size_t k = 0; k < size; ++k) src[i][k] = static_cast<uint8_t>(k * 7 + i * 50);
        }
    }
    unsigned char* dst_write_ptr(int plane) override { return dst[index(plane)].data(); }
    int dst_pitch(int plane) override { return pitch(index(plane)); }
    const unsigned char* src_read_ptr(int plane) override { return src[index(plane)].data(); }
    int src_pitch(int plane) override { return pitch(index(plane)); }

    // Takes an index from 0 to 2, not a plane code of the host; the overrides above translate with
    // index() first. Rows are packed, so the pitch is also the row width.
    int pitch(int i) const { return i == 0 ? width_ : width_ / 2; }
    int rows(int i) const { return i == 0 ? height_ : height_ / 2; }
    std::vector<uint8_t> src[3], dst[3];

private:
    // A code that is neither Y nor U counts as V, so an unknown plane code would not be reported
    // here.
    static int index(int plane) { return plane == PLANAR_Y ? 0 : plane == PLANAR_U ? 1 : 2; }
    int width_, height_;
};

}  // namespace

// The worker's own interface keeps its invariants: one claim at a time, an
// empty claim hands nothing over, a claim's end gives the worker back, every
// delivery returns with the worker idle, and the thread ends with the worker.
TEST(ChromaWorkerThreads, OneClaimAtATimeAndTheThreadEndsWithTheWorker) {
    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    const _kalvo_video_info_t vi = video(64, 32, 8, 1, 1, 4);
    // Declared outside the block of the worker, which gets a bare pointer to it. The core must
    // outlive the worker, because the worker's thread processes planes with it.
    const kalvo_test::core_ptr core = kalvo_test::create_core(vi, p);
    ASSERT_TRUE(core);
    const int running_before = kalvo::avisynth::running_worker_count();
    using kalvo::avisynth::chroma_worker;
    {
        chroma_worker worker(core.get());
        EXPECT_FALSE(worker.current_state().made) << "nothing before the first frame";
        EXPECT_FALSE(worker.current_state().claimed);
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE(n);
            buffer_planes planes(64, 32);
            {
                // Both claims live in this inner block and end in reverse order, the empty one
                // first. The check after the block then sees the worker free again for the next
                // turn.
                chroma_worker::claim first = worker.try_claim();
                ASSERT_TRUE(first.held());
                EXPECT_TRUE(worker.current_state().claimed);
                chroma_worker::claim second = worker.try_claim();
                EXPECT_FALSE(second.held());
                kalvo::avisynth::message error;
                // Tried before the good delivery, while the planes still hold their mark. The
                // refusal has to come at once with its own message, and it must not disturb the
                // claim that is held.
                EXPECT_FALSE(second.deliver(n, planes, &error));
                EXPECT_STREQ(error.text, "kalvo_avisynth: The chroma worker is held by another request.");
                // One call delivers all three planes: it returns when the luma and the worker's
                // chroma are both done, so the comparison below needs no further waiting.
                EXPECT_TRUE(first.deliver(n, planes, &error)) << error.text;
                const chroma_worker::state state = worker.current_state();
                EXPECT_TRUE(state.made);
                EXPECT_NE(state.thread, nullptr);
                EXPECT_EQ(state.frame_number, n);
                EXPECT_FALSE(state.holds_frame) << "idle again when deliver returns";
                EXPECT_TRUE(state.claimed) << "the second, empty claim's end gave nothing back";
            }
            // Both claims have ended. A worker that stayed claimed would make the ASSERT on held()
            // fail in the next turn.
            EXPECT_FALSE(worker.current_state().claimed);
            // The planes are the library's.
            static const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
            for (int i = 0; i < 3; ++i) {
                // Each plane is computed anew with the same core and the same pitch, directly on
                // this thread, and compared including any bytes that kept the mark.
                std::vector<uint8_t> expected(planes.dst[i].size(), 0xEE);
                ASSERT_EQ(kalvo_process_plane(core.get(), n, codes[i], expected.data(), planes.pitch(i),
                                              planes.src[i].data(), planes.pitch(i)),
                          RESULT_SUCCESS);
                EXPECT_EQ(planes.dst[i], expected) << "plane " << i;
            }
            // One more than before in each of the three turns: the thread from the first delivery
            // is kept between claims and not replaced.
            EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + 1);
        }
    }
    // The worker went before the core (still alive here), its thread joined.
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
}

#endif
