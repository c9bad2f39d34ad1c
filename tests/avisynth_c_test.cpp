// The AviSynth C binding, driven through a fake host of the C interface:
// registration, frames against the library called directly, the host's
// error values, allocation failures, the chroma worker and frame
// properties.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/avisynth_c_fake_host.h"
#include "tests/avisynth_cases.h"
#include "avisynth/avs_filter.h"
#include "avisynth/core_registry.h"
#include "core/core.h"
#include "platform/platform.h"
#include "tests/support.h"

extern "C" const char* KALVO_AVSC_CC avisynth_c_plugin_init2(AVS_ScriptEnvironment* env);
extern "C" const char* KALVO_AVSC_CC avisynth_c_plugin_init(AVS_ScriptEnvironment* env);

namespace {

using named = std::vector<std::pair<std::string, AVS_Value>>;
using fake_avsc::bool_value;
using fake_avsc::double_value;
using fake_avsc::int_value;
using fake_avsc::long_value;
using fake_avsc::string_value;

// A script argument of the shared tables as this host's value.
std::pair<std::string, AVS_Value> host_arg(const avs_cases::script_arg& a) {
    switch (a.kind) {
        case avs_cases::script_arg::integer: return {a.name, int_value(static_cast<int>(a.i))};
        case avs_cases::script_arg::wide: return {a.name, long_value(a.i)};
        case avs_cases::script_arg::boolean: return {a.name, bool_value(a.i != 0)};
        case avs_cases::script_arg::real: return {a.name, double_value(a.f)};
        case avs_cases::script_arg::text: break;
    }
    return {a.name, string_value(a.s)};
}
named host_args(const std::vector<avs_cases::script_arg>& args) {
    named out;
    for (const avs_cases::script_arg& a : args) out.push_back(host_arg(a));
    return out;
}

// Each test gets a fresh host with which SetUp has already registered the binding, so it starts
// with four registrations. The failure hooks belong to the process and not to the fixture, hence
// the reset before and after.
class AvisynthC : public ::testing::Test {
protected:
    void SetUp() override {
        kalvo::platform::set_allocation_failure_countdown(-1);
        kalvo::avisynth::set_worker_start_failure(0);
        // The function table must be in place before the entry below runs, because registration
        // itself goes through add_function of that table.
        kalvo::avisynth::use_c_functions(&host.functions);
        EXPECT_STREQ(avisynth_c_plugin_init2(&host.env), "kalvo");
    }
    void TearDown() override {
        kalvo::platform::set_allocation_failure_countdown(-1);
        kalvo::avisynth::set_worker_start_failure(0);
        // The table is a member of the fixture and dies with it, so it is withdrawn while it still
        // exists.
        kalvo::avisynth::use_c_functions(nullptr);
    }

    // A filter clip, or null with a test failure.
    AVS_Clip* create(const std::string& name, AVS_Clip* source, const named& args) {
        const AVS_Value v = host.invoke(name, source, args);
        if (v.type != 'c') {
            ADD_FAILURE() << "creation failed: " << (v.type == 'e' ? v.d.string : "?");
            return nullptr;
        }
        return static_cast<AVS_Clip*>(v.d.clip);
    }
    std::string failure(const std::string& name, AVS_Clip* source, const named& args) {
        const AVS_Value v = host.invoke(name, source, args);
        if (v.type == 'c') {
            fake_avsc::host::release_clip(static_cast<AVS_Clip*>(v.d.clip));
            ADD_FAILURE() << "creation succeeded";
            return "";
        }
        EXPECT_EQ(v.type, 'e');
        return v.type == 'e' ? v.d.string : "";
    }

    // Frame n of `filter` against a core made directly from the description
    // and the record.
    void expect_frame_matches_library(AVS_Clip* filter, AVS_Clip* source, int n,
                                      const _kalvo_video_info_t& vi, const _kalvo_params_t& p) {
        SCOPED_TRACE("frame " + std::to_string(n));
        std::string error;
        AVS_VideoFrame* out = host.request(filter, n, &error);
        ASSERT_NE(out, nullptr) << error;
        // Fetches the same source frame again: its samples depend on the clip and the frame number
        // alone, so the library reads what the filter read.
        AVS_VideoFrame* src = fake_avsc::host::get_frame(source, n);
        // vi and p must state by hand what the binding should derive from the clip and the script
        // arguments; a fresh core per call keeps earlier frames from having any influence.
        const kalvo_test::core_ptr core = kalvo_test::create_core(vi, p);
        const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
        for (int i = 0; i < out->planes; ++i) {
            std::vector<uint8_t> expected(static_cast<std::size_t>(out->row_bytes[i]) * out->rows[i]);
            // The expected plane is packed, with the row size as its stride, to match visible(),
            // which drops the padding of the filter's frame. The row size comes from that frame,
            // so byte-pair and 16-bit rows fit too.
            ASSERT_EQ(kalvo_process_plane(core.get(), n, codes[i], expected.data(), out->row_bytes[i],
                                          src->data[i].data(), src->pitch[i]),
                      RESULT_SUCCESS);
            EXPECT_EQ(out->visible(i), expected) << "plane " << i;
        }
        fake_avsc::host::release_video_frame(src);
        fake_avsc::host::release_video_frame(out);
    }

    fake_avsc::host host;
};

TEST_F(AvisynthC, BothEntriesRegisterTheFourNames) {
    // These four come from SetUp; the second entry then adds another four, giving eight in the
    // order that i % 4 checks.
    ASSERT_EQ(host.registrations.size(), 4u);
    EXPECT_STREQ(avisynth_c_plugin_init(&host.env), "kalvo");
    ASSERT_EQ(host.registrations.size(), 8u);
    const char* names[] = {"velmorande_deband", "kalvo", "velmorande_deband_i", "kalvo_i"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(host.registrations[i].name, names[i % 4]);
        EXPECT_STREQ(host.registrations[i].params.c_str(), kalvo::avisynth::argument_string);
    }
    // The two names of a pair share their user_data, while the _i pair has another; the host
    // passes that pointer to the registered function on each call.
    EXPECT_EQ(host.registrations[0].user_data, host.registrations[1].user_data);
    EXPECT_EQ(host.registrations[2].user_data, host.registrations[3].user_data);
    EXPECT_NE(host.registrations[0].user_data, host.registrations[2].user_data);
}

// In a process without AviSynth (this one) the host's functions are not
// found: nothing is registered, and nothing crashes.
TEST_F(AvisynthC, WithoutAHostLibraryNothingIsRegistered) {
    kalvo::avisynth::use_c_functions(nullptr);
    fake_avsc::host other;
    EXPECT_STREQ(avisynth_c_plugin_init2(&other.env),
                 "kalvo: the host's AviSynth C functions were not found");
    EXPECT_TRUE(other.registrations.empty());
}

// The worker's tests run under the thread sanitizer too (names with Threads).
using AvisynthCThreads = AvisynthC;

TEST_F(AvisynthCThreads, FramesMatchTheLibraryWithAndWithoutTheWorker) {
    for (const avs_cases::format_case& c : avs_cases::format_cases()) {
        for (bool mt : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (mt ? ", worker" : ""));
            AVS_Clip* source = host.make_clip(c.pixel_type, c.width, 32, 6, c.value_bits);
            named args = host_args(c.args);
            args.push_back({"mt", bool_value(mt)});
            AVS_Clip* filter = create(c.function, source, args);
            ASSERT_NE(filter, nullptr);
            const int out_width = std::string(c.function).back() == 'i' && c.params.output_depth > 8
                                      ? c.vi.width * 2 : c.vi.width;
            EXPECT_EQ(filter->fi.vi.width, out_width);
            for (int n : {0, 3, 5, 1}) expect_frame_matches_library(filter, source, n, c.vi, c.params);
            fake_avsc::host::release_clip(filter);
            fake_avsc::host::release_clip(source);
            EXPECT_EQ(host.live_clips.load(), 0);
            EXPECT_EQ(host.live_frames.load(), 0);
        }
    }
    EXPECT_EQ(host.aligns, std::vector<int>(host.aligns.size(), 32));
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), 0);
}

// The filter answers the host's request for its multithreading mode (509):
// one filter object per thread of the host's (MT_MULTI_INSTANCE), since the
// host reads a request's error from the object after the request. Every
// other request is answered 0.
TEST_F(AvisynthC, TheCacheHintsAskForOneObjectPerHostThread) {
    for (bool mt : {true, false}) {
        SCOPED_TRACE(mt ? "mt" : "no mt");
        AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, 4);
        AVS_Clip* filter = create("kalvo_i", source, {{"mt", bool_value(mt)}});
        ASSERT_NE(filter, nullptr);
        ASSERT_NE(filter->fi.set_cache_hints, nullptr);
        EXPECT_EQ(filter->fi.set_cache_hints(&filter->fi, 509, 0), 2);
        for (int hint : {0, 1, 2, 3, 10, 200, 500, 501, 508, 510, 1000}) {
            EXPECT_EQ(filter->fi.set_cache_hints(&filter->fi, hint, 5), 0) << hint;
        }
        EXPECT_EQ(filter->fi.error, nullptr);
        fake_avsc::host::release_clip(filter);
        fake_avsc::host::release_clip(source);
    }
    EXPECT_EQ(host.live_clips.load(), 0);
}

// Many frames requested at once on one filter, as a host with several
// threads does: every frame is the library's, with the worker on and off,
// and nothing is left behind.
TEST_F(AvisynthCThreads, ManyFramesRequestedAtOnceOnOneFilterMatchTheLibrary) {
    constexpr int frames = 48;
    constexpr int threads = 8;
    _kalvo_params_t p = kalvo_test::default_params();
    p.output_depth = 8;
    p.dither_algo = 3;
    p.dynamic_grain = true;
    const _kalvo_video_info_t vi = kalvo_test::video(64, 32, 16, 1, 1, frames);
    for (bool mt : {true, false}) {
        SCOPED_TRACE(mt ? "worker" : "no worker");
        AVS_Clip* source = host.make_clip(fake_avsc::yv12 | fake_avsc::bits_16, 64, 32, frames);
        std::vector<std::vector<std::vector<uint8_t>>> expected;
        {
            const kalvo_test::core_ptr core = kalvo_test::create_core(vi, p);
            const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
            for (int n = 0; n < frames; ++n) {
                AVS_VideoFrame* src = fake_avsc::host::get_frame(source, n);
                expected.emplace_back();
                for (int i = 0; i < 3; ++i) {
                    const int row = src->row_bytes[i] / 2;
                    std::vector<uint8_t> plane(static_cast<std::size_t>(row) * src->rows[i]);
                    EXPECT_EQ(kalvo_process_plane(core.get(), n, codes[i], plane.data(), row,
                                                  src->data[i].data(), src->pitch[i]),
                              RESULT_SUCCESS);
                    expected.back().push_back(plane);
                }
                fake_avsc::host::release_video_frame(src);
            }
        }
        const int running_before = kalvo::avisynth::running_worker_count();
        AVS_Clip* filter = create("kalvo", source,
                                  {{"mt", bool_value(mt)}, {"output_depth", int_value(8)},
                                   {"dither_algo", int_value(3)}, {"dynamic_grain", bool_value(true)}});
        ASSERT_NE(filter, nullptr);

        const std::vector<int> faulty_frames =
            kalvo_test::frames_requested_at_once(threads, frames, [&](int n) {
                AVS_VideoFrame* out = fake_avsc::host::get_frame(filter, n);
                bool same = out && out->refs.load() == 1;
                for (int i = 0; same && i < 3; ++i) same = out->visible(i) == expected[n][i];
                fake_avsc::host::release_video_frame(out);
                return same;
            });
        EXPECT_TRUE(faulty_frames.empty()) << faulty_frames.size() << " frames differ, the first "
                                           << (faulty_frames.empty() ? -1 : faulty_frames[0]);
        EXPECT_EQ(host.live_frames.load(), 0);
        EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before + (mt ? 1 : 0));
        fake_avsc::host::release_clip(filter);
        EXPECT_EQ(kalvo::avisynth::running_worker_count(), running_before);
        fake_avsc::host::release_clip(source);
        EXPECT_EQ(host.live_clips.load(), 0);
    }
}

// --- the host's wrapper of a C filter ----------------------------------------

// What the host's wrapper of a C filter (C_VideoFilter::GetFrame) makes of
// one request on one object: it clears the object's error, calls get_frame,
// and raises the object's error, or else the error of the object's handle
// of its source clip; otherwise it returns the frame. `before_checks` runs
// between the call and the checks.
struct host_outcome {
    AVS_VideoFrame* frame = nullptr;
    const char* raised = nullptr;
};

host_outcome host_get_frame(AVS_FilterInfo& d, int n, const std::function<void()>& before_checks) {
    d.error = nullptr;
    AVS_VideoFrame* f = d.get_frame(&d, n);
    before_checks();
    if (d.error) return {f, d.error};
    if (d.child != nullptr && d.child->handle_error) return {f, d.child->handle_error};
    return {f, nullptr};
}

// The objects the host makes for a filter of the mode it answers and the
// lock it holds around each object's requests (MTGuard): one object called
// without a lock (MT_NICE_FILTER, 1); one per thread, each behind a lock of
// its own, the first made by the script's call and the others by calling
// the function again with the same arguments (MT_MULTI_INSTANCE, 2); one
// object behind one lock (MT_SERIALIZED, 3).
struct host_objects {
    std::vector<AVS_Clip*> clips;
    std::vector<std::unique_ptr<std::mutex>> locks;  // empty: no lock
};

// Tallies of the outcomes of one run: a failed request must raise its own
// source frame's message, a good one must return the library's frame.
struct outcome_tally {
    int good = 0;
    int failed_right = 0;
    int lost_errors = 0;      // a failed request returned without an error
    int false_errors = 0;     // a good request raised an error
    int wrong_messages = 0;   // a failed request raised another message
    int wrong_frames = 0;     // a good request returned other samples
    int leaked_frames = 0;    // a frame returned with an error
};

class AvisynthCHostWrapperThreads : public AvisynthC {
protected:
    static constexpr int threads = 8;
    static constexpr int rounds = 40;
    static constexpr int frames = threads * rounds;

    // The objects the host makes for `mode` over `threads` threads.
    host_objects objects_for(int mode, AVS_Clip* first, AVS_Clip* source, const named& args) {
        host_objects o;
        o.clips.push_back(first);
        if (mode == 2) {
            for (int i = 1; i < threads; ++i) o.clips.push_back(create("kalvo", source, args));
        }
        if (mode != 1) {
            for (std::size_t i = 0; i < o.clips.size(); ++i) o.locks.push_back(std::make_unique<std::mutex>());
        }
        return o;
    }

    // Every thread requests frames t, t + threads, ... through the host's
    // wrapper on object t (modulo the objects), round by round. Three latches
    // order every round: all requests are inside the source at once (every
    // error field has been cleared before any is set), all have returned from
    // get_frame before any wrapper reads an error (every error has been set
    // before any is read), and all wrappers have read theirs before the next
    // round clears any. A shared error field therefore shows another
    // request's outcome in every round.
    outcome_tally run(const host_objects& objects, AVS_Clip* source,
                      const std::vector<std::vector<std::vector<uint8_t>>>& expected, bool* stalled) {
        kalvo_test::barrier in_source(threads);
        kalvo_test::barrier returned(threads);
        kalvo_test::barrier checked(threads);
        source->on_frame = [&](int) { in_source.arrive_and_wait(); };
        std::vector<host_outcome> outcomes(frames);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const std::size_t i = static_cast<std::size_t>(t) % objects.clips.size();
                AVS_Clip* object = objects.clips[i];
                for (int r = 0; r < rounds; ++r) {
                    const int n = r * threads + t;
                    std::unique_lock<std::mutex> lock;
                    if (!objects.locks.empty()) lock = std::unique_lock<std::mutex>(*objects.locks[i]);
                    outcomes[n] = host_get_frame(object->fi, n, [&] { returned.arrive_and_wait(); });
                    if (lock.owns_lock()) lock.unlock();
                    checked.arrive_and_wait();
                }
            });
        }
        for (std::thread& t : pool) t.join();
        source->on_frame = nullptr;
        *stalled = in_source.broken() || returned.broken() || checked.broken();

        outcome_tally tally;
        for (int n = 0; n < frames; ++n) {
            const host_outcome& o = outcomes[n];
            if (o.raised && o.frame) ++tally.leaked_frames;
            if (n % 2 == 0) {
                if (!o.raised) {
                    ++tally.lost_errors;
                } else if (std::string(o.raised) == "source frame " + std::to_string(n) + " failed") {
                    ++tally.failed_right;
                } else {
                    ++tally.wrong_messages;
                }
            } else if (o.raised) {
                ++tally.false_errors;
            } else {
                bool same = o.frame != nullptr;
                for (int p = 0; same && p < 3; ++p) same = o.frame->visible(p) == expected[n][p];
                ++(same ? tally.good : tally.wrong_frames);
            }
            fake_avsc::host::release_video_frame(o.frame);
        }
        return tally;
    }

    // The library's planes of every odd frame of `source` (even ones fail).
    std::vector<std::vector<std::vector<uint8_t>>> library_frames(AVS_Clip* source) {
        _kalvo_params_t p = kalvo_test::default_params();
        p.output_depth = 8;
        const kalvo_test::core_ptr core = kalvo_test::create_core(kalvo_test::video(64, 32, 8, 1, 1, frames), p);
        const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
        std::vector<std::vector<std::vector<uint8_t>>> expected(frames);
        for (int n = 1; n < frames; n += 2) {
            AVS_VideoFrame* src = fake_avsc::host::get_frame(source, n);
            for (int i = 0; i < 3; ++i) {
                const int row = src->row_bytes[i];
                std::vector<uint8_t> plane(static_cast<std::size_t>(row) * src->rows[i]);
                EXPECT_EQ(kalvo_process_plane(core.get(), n, codes[i], plane.data(), row, src->data[i].data(),
                                              src->pitch[i]),
                          RESULT_SUCCESS);
                expected[n].push_back(plane);
            }
            fake_avsc::host::release_video_frame(src);
        }
        return expected;
    }
};

// The host's contract, with the objects it makes for the mode the filter
// answers: 8 threads, even source frames failing, every round of requests
// forced to run at once. Every failed request raises its own source frame's
// message and every good one returns the library's frame; the objects share
// one core, which goes with the last of them.
TEST_F(AvisynthCHostWrapperThreads, EveryRequestGetsItsOwnOutcome) {
    for (bool mt : {false, true}) {
        SCOPED_TRACE(mt ? "worker" : "no worker");
        const int registered = kalvo::avisynth::registered_setup_count();
        AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, frames);
        source->fail_even_frames = true;
        const auto expected = library_frames(source);
        const named args = {{"mt", bool_value(mt)}, {"output_depth", int_value(8)}};
        AVS_Clip* filter = create("kalvo", source, args);
        ASSERT_NE(filter, nullptr);
        const int mode = filter->fi.set_cache_hints(&filter->fi, 509, 0);
        ASSERT_EQ(mode, 2);
        const host_objects objects = objects_for(mode, filter, source, args);
        for (AVS_Clip* c : objects.clips) ASSERT_NE(c, nullptr);
        EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 1) << "one core for the call";

        bool stalled = false;
        const outcome_tally tally = run(objects, source, expected, &stalled);
        EXPECT_FALSE(stalled) << "the requests of a round could not all run at once";
        EXPECT_EQ(tally.failed_right, frames / 2);
        EXPECT_EQ(tally.good, frames / 2);
        EXPECT_EQ(tally.lost_errors, 0);
        EXPECT_EQ(tally.false_errors, 0);
        EXPECT_EQ(tally.wrong_messages, 0);
        EXPECT_EQ(tally.wrong_frames, 0);
        EXPECT_EQ(tally.leaked_frames, 0);
        EXPECT_EQ(host.live_frames.load(), 0);

        for (AVS_Clip* c : objects.clips) {
            EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 1);
            fake_avsc::host::release_clip(c);
        }
        EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered) << "the core goes with the last object";
        fake_avsc::host::release_clip(source);
        EXPECT_EQ(host.live_clips.load(), 0);
    }
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), 0);
}

// The same run on one object that every thread shares (what the host makes
// of an MT_NICE_FILTER answer) finds the fault the latches force: the
// object's one error field shows other requests' outcomes. It proves that
// the test above cannot pass by the luck of the threads' timing. Its data
// race is the point, so the thread sanitizer does not run it.
TEST_F(AvisynthCHostWrapperThreads, OneSharedObjectMixesTheOutcomes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "skipped under the thread sanitizer: it races on purpose";
#else
    AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, frames);
    source->fail_even_frames = true;
    const auto expected = library_frames(source);
    AVS_Clip* filter = create("kalvo", source, {{"mt", bool_value(false)}, {"output_depth", int_value(8)}});
    ASSERT_NE(filter, nullptr);
    const host_objects shared = objects_for(1, filter, source, {});
    bool stalled = false;
    const outcome_tally tally = run(shared, source, expected, &stalled);
    EXPECT_FALSE(stalled);
    EXPECT_EQ(tally.false_errors, frames / 2) << "every good request sees a failed one's error";
    EXPECT_GT(tally.wrong_messages, 0);
    fake_avsc::host::release_clip(filter);
    fake_avsc::host::release_clip(source);
    EXPECT_EQ(host.live_frames.load(), 0);
    EXPECT_EQ(host.live_clips.load(), 0);
#endif
}

// The registry: the objects of one call share one entry, a call with other
// arguments or another clip description gets its own, each entry goes with
// its last object in whatever order they go, and a call that fails leaves
// none.
TEST_F(AvisynthC, TheObjectsOfOneCallShareOneCoreUntilTheLastGoes) {
    const int registered = kalvo::avisynth::registered_setup_count();
    AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, 4);
    AVS_Clip* other_source = host.make_clip(fake_avsc::yv12, 96, 32, 4);
    const named args = {{"mt", bool_value(true)}, {"preset", string_value("high")}};
    const named other_args = {{"mt", bool_value(true)}, {"preset", string_value("low")}};
    AVS_Clip* a = create("kalvo", source, args);
    AVS_Clip* b = create("kalvo", source, args);
    AVS_Clip* c = create("kalvo", source, args);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 1);
    AVS_Clip* other = create("kalvo", source, other_args);
    AVS_Clip* other_clip = create("kalvo", other_source, args);
    AVS_Clip* other_family = create("kalvo_i", source, args);
    ASSERT_TRUE(other && other_clip && other_family);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 4);
    EXPECT_EQ(failure("kalvo", source, {{"range", int_value(300)}}).rfind("kalvo: Initialization failed (code: 3)", 0),
              0u);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 4);

    // Frames of every holder, with their workers, before and after others go.
    _kalvo_params_t p = kalvo_test::default_params();
    ASSERT_EQ(kalvo_params_fill_preset(&p, "high", INTERFACE_VERSION), RESULT_SUCCESS);
    p.output_depth = 8;
    const _kalvo_video_info_t vi = kalvo_test::video(64, 32, 8, 1, 1, 4);
    expect_frame_matches_library(b, source, 1, vi, p);
    fake_avsc::host::release_clip(b);
    expect_frame_matches_library(a, source, 2, vi, p);
    expect_frame_matches_library(c, source, 3, vi, p);
    fake_avsc::host::release_clip(other);
    fake_avsc::host::release_clip(a);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 3);
    expect_frame_matches_library(c, source, 0, vi, p);
    fake_avsc::host::release_clip(c);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered + 2);
    fake_avsc::host::release_clip(other_family);
    fake_avsc::host::release_clip(other_clip);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered);
    fake_avsc::host::release_clip(source);
    fake_avsc::host::release_clip(other_source);
    EXPECT_EQ(host.live_clips.load(), 0);
    EXPECT_EQ(host.live_frames.load(), 0);
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), 0);
}

TEST_F(AvisynthC, CreationFailuresAreTheHostsErrorValues) {
    for (const avs_cases::creation_error_case& c : avs_cases::creation_error_cases()) {
        SCOPED_TRACE(std::string(c.function) + ": " + c.message);
        AVS_Clip* source = host.make_clip(c.pixel_type, c.width, 32, 4);
        source->vi.image_type = c.image_type;
        EXPECT_EQ(failure(c.function, source, host_args(c.args)), c.message);
        EXPECT_EQ(source->refs.load(), 1) << "the source clip's references are given back";
        fake_avsc::host::release_clip(source);
    }
    EXPECT_EQ(host.live_clips.load(), 0);
    EXPECT_EQ(host.filters_freed.load(), 0);
}

// Every allocation that creation makes may fail: each failure is a message,
// and nothing is left behind.
TEST_F(AvisynthC, EveryAllocationFailureDuringCreationIsAMessage) {
    const int registered = kalvo::avisynth::registered_setup_count();
    bool filter_failure_seen = false;
    for (int countdown = 0;; ++countdown) {
        ASSERT_LT(countdown, 1000);
        AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, 4);
        kalvo::platform::set_allocation_failure_countdown(countdown);
        const AVS_Value v = host.invoke("kalvo", source, {{"mt", bool_value(false)}});
        kalvo::platform::set_allocation_failure_countdown(-1);
        if (v.type == 'c') {
            fake_avsc::host::release_clip(static_cast<AVS_Clip*>(v.d.clip));
            fake_avsc::host::release_clip(source);
            break;
        }
        ASSERT_EQ(v.type, 'e');
        const std::string text = v.d.string;
        if (text == "kalvo_avisynth: Failed to allocate the filter.") {
            filter_failure_seen = true;
        } else {
            EXPECT_EQ(text.rfind("kalvo: Initialization failed (code: 2)", 0), 0u) << text;
        }
        fake_avsc::host::release_clip(source);
        EXPECT_EQ(host.live_clips.load(), 0);
        EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered) << "no core kept for a failed call";
    }
    EXPECT_TRUE(filter_failure_seen);
    EXPECT_EQ(kalvo::avisynth::registered_setup_count(), registered);
    EXPECT_EQ(host.live_clips.load(), 0);
}

// Frame failures with the worker: a plane that fails, a record that cannot
// be made and a worker that cannot start are the frame's error; the next
// frame is delivered.
TEST_F(AvisynthCThreads, FrameFailuresAreReportedAndTheNextFrameIsDelivered) {
    _kalvo_params_t p = kalvo_test::default_params();
    p.output_depth = 8;
    const _kalvo_video_info_t vi = kalvo_test::video(64, 32, 8, 1, 1, 8);
    AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, 8);
    // Plane code 2 gets a null read pointer in frame 2 alone, so the frames around it must still
    // work.
    source->missing_planes[2] = 2;  // U
    AVS_Clip* filter = create("kalvo", source, {{"mt", bool_value(true)}});
    ASSERT_NE(filter, nullptr);
    std::string error;

    // Zero lets no allocation through: the first one of this frame fails, which is that of the
    // record for the worker.
    kalvo::platform::set_allocation_failure_countdown(0);
    EXPECT_EQ(host.request(filter, 0, &error), nullptr);
    kalvo::platform::set_allocation_failure_countdown(-1);
    EXPECT_EQ(error, "kalvo_avisynth: Failed to allocate mt_info.");

    const int running = kalvo::avisynth::running_worker_count();
    // Nothing clears this before frame 0 is requested again, so the test counts on one failed
    // start using it up.
    kalvo::avisynth::set_worker_start_failure(EAGAIN);
    EXPECT_EQ(host.request(filter, 0, &error), nullptr);
    EXPECT_EQ(error, "kalvo_avisynth: Failed to create worker thread, code = " + std::to_string(EAGAIN) + ".");
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running);

    expect_frame_matches_library(filter, source, 0, vi, p);
    // The worker starts with the first frame that succeeds, and the failed attempts above must not
    // have cost the filter its chance to start it.
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running + 1);
    EXPECT_EQ(host.request(filter, 2, &error), nullptr);
    EXPECT_EQ(error, "kalvo: Unknown error, code = 3");
    expect_frame_matches_library(filter, source, 3, vi, p);
    // Failed frames count too: the source and output frames that the filter had taken must have
    // been released.
    EXPECT_EQ(host.live_frames.load(), 0);

    fake_avsc::host::release_clip(filter);
    EXPECT_EQ(host.filters_freed.load(), 1);
    EXPECT_EQ(kalvo::avisynth::running_worker_count(), running) << "the worker ends with its filter";
    fake_avsc::host::release_clip(source);
    EXPECT_EQ(host.live_clips.load(), 0);
}

// A host of interface 8 or later makes output frames with the source
// frame's properties; an older host (or one without the function) is asked
// for plain frames.
TEST_F(AvisynthC, FramePropertiesTravelInHostsOfInterfaceEight) {
    struct property_case {
        int interface_version;
        bool has_function;
        bool copied;
    };
    for (const property_case& c : {property_case{8, true, true}, property_case{11, true, true},
                                   property_case{6, true, false}, property_case{8, false, false}}) {
        SCOPED_TRACE(c.interface_version);
        // Both settings are made before the filter is created; properties are expected just when
        // the version is at least 8 and the function is present.
        host.interface_version = c.interface_version;
        host.functions.new_video_frame_p_a = c.has_function ? fake_avsc::host::new_video_frame_p_a : nullptr;
        const int plain = host.plain_new_frames.load();
        const int with_properties = host.property_new_frames.load();
        AVS_Clip* source = host.make_clip(fake_avsc::yv12, 64, 32, 4);
        AVS_Clip* filter = create("kalvo", source, {{"mt", bool_value(false)}});
        ASSERT_NE(filter, nullptr);
        std::string error;
        AVS_VideoFrame* f = host.request(filter, 2, &error);
        ASSERT_NE(f, nullptr) << error;
        // Source frame 2 carries 1000 + 2; a plain frame keeps 0.
        EXPECT_EQ(f->properties, c.copied ? 1002 : 0);
        EXPECT_EQ(host.property_new_frames.load() - with_properties, c.copied ? 1 : 0);
        EXPECT_EQ(host.plain_new_frames.load() - plain, c.copied ? 0 : 1);
        fake_avsc::host::release_video_frame(f);
        fake_avsc::host::release_clip(filter);
        fake_avsc::host::release_clip(source);
    }
    EXPECT_EQ(host.live_frames.load(), 0);
}

}  // namespace
