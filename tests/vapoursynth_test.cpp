// The VapourSynth plug-in's API-3 entry, driven through the API-3 fake
// host: what only this API does (createFilter's mode, flags and output
// count), and the tests both entries share
// (tests/vapoursynth_cases.h), instantiated for API 3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vapoursynth_fake_host.h"
#include "tests/vapoursynth_cases.h"

namespace {

// What the shared tests need to know of API 3.
struct vs_api3 {
    using host = VSCore;
    using map = VSMap;
    using filter = fake_vs::filter;
    using frame = VSFrameRef;
    using node = VSNodeRef;
    using record = vs_filter_data;
    using format_type = const VSFormat*;

    static void init(VSPlugin& plugin, VSCore&) {
        VapourSynthPluginInit(&fake_vs::config_plugin, &fake_vs::register_function, &plugin);
    }
    static constexpr const char* clip_argument = "clip:clip;";
    // The API version as the plain number 3, and the read-only flag.
    static void check_entry(const VSPlugin& plugin) {
        EXPECT_EQ(plugin.api_version, 3);
        EXPECT_EQ(plugin.readonly, 1);
    }
    static const VSFormat* format(VSCore& h, vs_cases::family colour, int sample_type, int bits,
                                  int ssw, int ssh) {
        const int families[] = {fake_vs::cm_gray, fake_vs::cm_rgb, fake_vs::cm_yuv,
                                fake_vs::cm_four_planes};
        return h.format(families[static_cast<int>(colour)], sample_type, bits, ssw, ssh);
    }
    static const VSFormat* variable_format(VSCore&) { return nullptr; }
    // The host hands out one format object a format.
    static bool same_format(const VSFormat* a, const VSFormat* b) { return a == b; }
    static const VSVideoInfo& output(const fake_vs::filter& f) { return f.node.vi; }
    static int format_requests(VSCore& h) { return h.register_format_calls.load(); }
    // The output format is registered even when it is the input's.
    static constexpr int requests_for_same_depth = 1;
    static const VSFrameRef* get_frame(fake_vs::filter& f, int n, int reason, VSFrameContext& ctx,
                                       VSCore& h) {
        void* frame_data = nullptr;
        return f.get_frame(n, reason, &f.instance, &frame_data, &ctx, &h, &h.api);
    }
    static constexpr int other_activation_reasons[] = {1, -1, 3};
    static void check_created(const VSMap&, const fake_vs::filter*) {}
    static void check_refused(const VSMap&) {}
};

}  // namespace

namespace vs_cases {
INSTANTIATE_TYPED_TEST_SUITE_P(Api3, VapourSynthHost, vs_api3);
INSTANTIATE_TYPED_TEST_SUITE_P(Api3, VapourSynthHostThreads, vs_api3);
}  // namespace vs_cases

namespace {

using VapourSynthPlugin = vs_cases::VapourSynthHost<vs_api3>;

// createFilter's own arguments: the parallel mode (100), no flags, and an
// init callback that sets one output clip, the input's description with the
// registered format.
TEST_F(VapourSynthPlugin, ClipAloneRegistersOneParallelOutputWithoutFlags) {
    const VSFormat* format = yuv(8);
    VSMap in = clip_map(format, 64, 32, 25);
    fake_vs::filter* f = create_ok(in);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode, 100);
    EXPECT_EQ(f->flags, 0);
    EXPECT_EQ(f->node.outputs, 1);
    EXPECT_EQ(f->node.set_count, 1);
    EXPECT_EQ(f->node.vi.format, format);
    EXPECT_EQ(f->node.vi.flags, 0);
}

}  // namespace
