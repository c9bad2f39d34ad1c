// kalvo_write_shader: its refusals, the bounded write into the caller's
// buffer, and the tables and settings it writes. The shader's frames are
// checked against the program's on a Vulkan device by tests/stages/65-shader.sh.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "include/kalvo.h"
#include "tests/support.h"

namespace {

using kalvo_test::create_core;
using kalvo_test::default_params;
using kalvo_test::video;

std::string shader_of(const kalvo_core_t* core) {
    std::size_t length = 0;
    EXPECT_EQ(kalvo_write_shader(core, nullptr, 0, &length), RESULT_SUCCESS);
    std::vector<char> text(length + 1, 'x');
    EXPECT_EQ(kalvo_write_shader(core, text.data(), text.size(), &length), RESULT_SUCCESS);
    EXPECT_EQ(text[length], '\0');
    return std::string(text.data(), length);
}

// The texel of row r, column c of the texture `name` of width `width`, read
// back from its hexadecimal line.
uint32_t texel(const std::string& text, const std::string& name, int width, int r, int c) {
    std::size_t at = text.find("//!TEXTURE " + name + "\n");
    EXPECT_NE(at, std::string::npos);
    at = text.find("//!FILTER NEAREST\n", at) + 18;
    const std::string hex = text.substr(at + static_cast<std::size_t>(r * width + c) * 8, 8);
    uint32_t value = 0;
    for (int b = 3; b >= 0; --b) {
        value = value << 8 | static_cast<uint32_t>(std::stoul(hex.substr(static_cast<std::size_t>(b) * 2, 2), nullptr, 16));
    }
    return value;
}

TEST(WriteShader, RefusesWhatHasNoShaderForm) {
    std::size_t length = 7;
    EXPECT_EQ(kalvo_write_shader(nullptr, nullptr, 0, &length), RESULT_INVALID_ARGUMENT);

    _kalvo_params_t p = default_params();  // error diffusion at the input depth
    auto diffusing = create_core(video(32, 16), p);
    EXPECT_EQ(kalvo_write_shader(diffusing.get(), nullptr, 0, nullptr), RESULT_INVALID_ARGUMENT);
    char buffer[8] = "unset";
    EXPECT_EQ(kalvo_write_shader(diffusing.get(), buffer, sizeof buffer, &length), RESULT_INVALID_VALUE);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");

    p.output_depth = 16;  // nothing is diffused at 16 bits
    EXPECT_EQ(kalvo_write_shader(create_core(video(32, 16), p).get(), nullptr, 0, &length), RESULT_SUCCESS);
    p.dynamic_grain = true;
    EXPECT_EQ(kalvo_write_shader(create_core(video(32, 16), p).get(), nullptr, 0, &length),
              RESULT_INVALID_VALUE);
}

TEST(WriteShader, WritesOnlyIntoABufferLargeEnough) {
    _kalvo_params_t p = default_params();
    p.dither_algo = 2;
    auto core = create_core(video(32, 16), p);
    std::size_t length = 0;
    ASSERT_EQ(kalvo_write_shader(core.get(), nullptr, 0, &length), RESULT_SUCCESS);
    ASSERT_GT(length, 0u);
    // No room for the terminating zero: nothing but an empty string.
    std::vector<char> small(length, 'x');
    std::size_t got = 0;
    EXPECT_EQ(kalvo_write_shader(core.get(), small.data(), small.size(), &got), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(got, length);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x');
    EXPECT_EQ(kalvo_write_shader(core.get(), small.data(), 0, &got), RESULT_INVALID_ARGUMENT);
    // The text is the same every time.
    EXPECT_EQ(shader_of(core.get()), shader_of(core.get()));
}

TEST(WriteShader, CarriesTheCoresTablesAndSettings) {
    _kalvo_params_t p = default_params();
    p.dither_algo = 1;
    p.output_depth = 8;
    p.keep_tv_range = true;
    p.Cb = 0;
    p.grainC = 0;
    auto core = create_core(video(48, 32, 8, 1, 0), p);  // 4:2:2
    const std::string text = shader_of(core.get());
    EXPECT_NE(text.find("//!HOOK LUMA\n"), std::string::npos);
    EXPECT_NE(text.find("//!WHEN HOOKED.w 48 = HOOKED.h 32 = *\n"), std::string::npos);
    EXPECT_NE(text.find("//!WHEN HOOKED.w 24 = HOOKED.h 32 = *\n"), std::string::npos);
    EXPECT_NE(text.find("//!TEXTURE KALVO_LUMA\n//!SIZE 48 32\n//!FORMAT r32u\n"), std::string::npos);
    EXPECT_NE(text.find("//!TEXTURE KALVO_CHROMA\n//!SIZE 24 32\n//!FORMAT r32u\n"), std::string::npos);
    // Thresholds on the internal scale; Cb without threshold and grain is
    // left as it is, as the core copies it.
    EXPECT_NE(text.find("const int THRESHOLD[2] = int[2](0, 256);"), std::string::npos);
    EXPECT_NE(text.find("const bool COPIED[2] = bool[2](true, false);"), std::string::npos);
    EXPECT_NE(text.find("const int PIXEL_MAX = 60160;"), std::string::npos);
    EXPECT_NE(text.find("const int PIXEL_MAX = 61440;"), std::string::npos);
    EXPECT_NE(text.find("int[256](\n    0, 128, 32, 160,"), std::string::npos);
    // Every texel: ref1, ref2 and the grain of the same position.
    for (const auto& [r, c] : {std::pair{0, 0}, std::pair{5, 7}, std::pair{31, 47}, std::pair{16, 20}}) {
        const kalvo::ref_info& e = core->ref_info_y[r * core->ref_stride_luma() + c];
        const uint32_t t = texel(text, "KALVO_LUMA", 48, r, c);
        EXPECT_EQ(t & 0xFF, static_cast<uint32_t>(e.ref1));
        EXPECT_EQ((t >> 8) & 0xFF, static_cast<uint32_t>(e.ref2));
        EXPECT_EQ(static_cast<int16_t>(t >> 16), core->grain_luma[r * core->ref_stride_luma() + c]);
        if (c < 24) {
            const kalvo::ref_info& ec = core->ref_info_cb[r * core->ref_stride_chroma() + c];
            const uint32_t tc = texel(text, "KALVO_CHROMA", 24, r, c);
            EXPECT_EQ(tc & 0xFFFF, static_cast<uint32_t>(static_cast<uint8_t>(ec.ref1)) |
                                       static_cast<uint32_t>(static_cast<uint8_t>(ec.ref2)) << 8);
            EXPECT_EQ(static_cast<int16_t>(tc >> 16), core->grain_chroma[r * core->ref_stride_chroma() + c]);
        }
    }
}

}  // namespace
