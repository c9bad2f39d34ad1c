// The VapourSynth plug-in's API-4 entry, driven through the API-4 fake
// host: what only this API does (the filter's one dependency, a filter the
// host refuses), and the tests both
// entries share (tests/vapoursynth_cases.h), instantiated for API 4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/vapoursynth4/vapoursynth4_fake_host.h"
#include "tests/vapoursynth_cases.h"

namespace {

// What the shared tests need to know of API 4.
struct vs_api4 {
    using host = VSCore;
    using map = VSMap;
    using filter = fake_vs4::filter;
    using frame = VSFrame;
    using node = VSNode;
    using record = vs4_filter_data;
    using format_type = VSVideoFormat;

    static void init(VSPlugin& plugin, VSCore& h) { VapourSynthPluginInit2(&plugin, &h.plugin_api); }
    static constexpr const char* clip_argument = "clip:vnode;";
    // The API version of the header, the plug-in's version 1.0, no flags,
    // and the function's return type.
    static void check_entry(const VSPlugin& plugin) {
        EXPECT_EQ(plugin.api_version, (4 << 16) | 0);
        EXPECT_EQ(plugin.plugin_version, 1 << 16);
        EXPECT_EQ(plugin.flags, 0);
        EXPECT_EQ(plugin.return_type, "clip:vnode;");
    }
    static VSVideoFormat format(VSCore& h, vs_cases::family colour, int sample_type, int bits,
                                int ssw, int ssh) {
        const int families[] = {cfGray, cfRGB, cfYUV, fake_vs4::cf_four_planes};
        return h.format(families[static_cast<int>(colour)], sample_type, bits, ssw, ssh);
    }
    static VSVideoFormat variable_format(VSCore&) { return VSVideoFormat{}; }
    static bool same_format(const VSVideoFormat& a, const VSVideoFormat& b) {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
    }
    static const VSVideoInfo& output(const fake_vs4::filter& f) { return f.vi; }
    static int format_requests(VSCore& h) { return h.format_queries.load(); }
    // The input's format needs no query.
    static constexpr int requests_for_same_depth = 0;
    static const VSFrame* get_frame(fake_vs4::filter& f, int n, int reason, VSFrameContext& ctx,
                                    VSCore& h) {
        void* frame_data = nullptr;
        return f.get_frame(n, reason, f.instance, &frame_data, &ctx, &h, &h.api);
    }
    static constexpr int other_activation_reasons[] = {static_cast<int>(arError), 2, 3};
    // The new clip is appended to the result map, and nothing else is.
    static void check_created(const VSMap& out, fake_vs4::filter* f) {
        EXPECT_EQ(out.clips, std::vector<VSNode*>{&f->output});
    }
    static void check_refused(const VSMap& out) { EXPECT_TRUE(out.clips.empty()); }
};

}  // namespace

namespace vs_cases {
INSTANTIATE_TYPED_TEST_SUITE_P(Api4, VapourSynthHost, vs_api4);
INSTANTIATE_TYPED_TEST_SUITE_P(Api4, VapourSynthHostThreads, vs_api4);
}  // namespace vs_cases

namespace {

using VapourSynth4Plugin = vs_cases::VapourSynthHost<vs_api4>;

// The filter depends on its clip frame by frame, and the input's format
// needs no query.
TEST_F(VapourSynth4Plugin, ClipAloneGivesOneStrictDependency) {
    VSMap in = clip_map(yuv(8), 64, 32, 25);
    fake_vs4::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->dependencies.size(), 1u);
    EXPECT_EQ(f->dependencies[0].source, clip);
    EXPECT_EQ(f->dependencies[0].requestPattern, rpStrictSpatial);
    EXPECT_EQ(host.format_queries.load(), 0);
}

// A host that refuses the filter reports it on the result map and never
// calls the free callback: the binding releases the instance itself.
TEST_F(VapourSynth4Plugin, AFilterTheHostRefusesLeavesNothingBehind) {
    host.refuse_filters_with = "The VSVideoInfo structure passed by kalvo is invalid.";
    VSMap in = clip_map(yuv(8));
    // Since creation_error expects a single error, this also shows that the binding adds no
    // message of its own over the host's.
    EXPECT_EQ(creation_error(in), host.refuse_filters_with);
}

}  // namespace
