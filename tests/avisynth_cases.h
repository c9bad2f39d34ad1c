// The cases that hold for both AviSynth entries, the C++ plug-in
// (tests/avisynth_test.cpp) and the C one (tests/avisynth_c_test.cpp): every
// creation error with its message, and the clip formats whose frames must
// equal the library's. Rows name their clips and script arguments as data,
// one case a row, and each entry's tests run every row through their own
// fake host.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "include/kalvo.h"
#include "tests/avisynth_pixel_types.h"
#include "tests/support.h"

namespace avs_cases {

using namespace avs_pixel_types;

// A script argument: an integer (32 or 64 bits), a bool, a float or a text.
struct script_arg {
    enum kind_t { integer, wide, boolean, real, text } kind = integer;
    const char* name = "";
    int64_t i = 0;
    double f = 0.0;
    const char* s = "";
};
inline script_arg int_arg(const char* name, int v) { return {script_arg::integer, name, v, 0.0, ""}; }
// A 64-bit script integer (hosts of interface 11).
inline script_arg long_arg(const char* name, int64_t v) { return {script_arg::wide, name, v, 0.0, ""}; }
inline script_arg bool_arg(const char* name, bool v) {
    return {script_arg::boolean, name, v ? 1 : 0, 0.0, ""};
}
inline script_arg real_arg(const char* name, double v) { return {script_arg::real, name, 0, v, ""}; }
inline script_arg text_arg(const char* name, const char* v) {
    return {script_arg::text, name, 0, 0.0, v};
}

// A call that must fail, on a clip of `pixel_type`, `width` by 32.
struct creation_error_case {
    const char* function;
    int pixel_type;
    int width;
    int image_type;
    std::vector<script_arg> args;
    const char* message;
};

inline std::vector<creation_error_case> creation_error_cases() {
    const char* const core_width =
        "kalvo: Initialization failed (code: 3). Invalid parameter condition: video_info.width < 16";
    const char* const core_depth =
        "kalvo: Initialization failed (code: 3). Invalid parameter condition: video_info.depth < 8 || "
        "video_info.depth > INTERNAL_BIT_DEPTH";
    const char* const core_range =
        "kalvo: Initialization failed (code: 3). Invalid parameter range, must be between 0 and 31";
    const char* const core_output_depth =
        "kalvo: Initialization failed (code: 3). Invalid parameter output_depth, must be between 8 and 16";
    const char* const core_dither =
        "kalvo: Initialization failed (code: 3). Invalid parameter dither_algo, must be between 1 and 4";
    return {
        {"kalvo", yuy2, 64, 0, {}, "kalvo: Only planar YUV clips are supported."},
        {"velmorande_deband", rgb24, 64, 0, {}, "kalvo: Only planar YUV clips are supported."},
        {"kalvo", rgb32, 64, 0, {}, "kalvo: Only planar YUV clips are supported."},
        {"kalvo_i", planar_rgb, 64, 0, {}, "kalvo: Only planar YUV clips are supported."},
        {"velmorande_deband_i", yuy2, 64, field_based, {}, "kalvo: Only planar YUV clips are supported."},
        {"velmorande_deband", yv12, 64, field_based, {}, "kalvo: Field-based clip is not supported."},
        {"kalvo_i", yv12, 64, field_based, {}, "kalvo: Field-based clip is not supported."},
        {"kalvo", yv12, 64, 0, {text_arg("preset", "strong")}, "kalvo: Invalid preset (code: 5)"},
        {"kalvo", yv12, 64, 0, {text_arg("preset", "nosuch")}, "kalvo: Invalid preset (code: 5)"},
        // The preset is judged before anything about the picture.
        {"kalvo", yv12, 8, 0, {text_arg("preset", "medium,strong")}, "kalvo: Invalid preset (code: 5)"},
        {"kalvo", yv12, 8, 0, {}, core_width},
        {"kalvo_i", yv12, 30, 0, {int_arg("input_depth", 16)}, core_width},
        {"kalvo_i", yv12, 24, 0, {int_arg("input_depth", 10)}, core_width},
        {"kalvo", yv12, 64, 0, {int_arg("output_depth", 9)}, "kalvo: Unsupported output depth (9)."},
        {"kalvo", yv12, 64, 0, {int_arg("output_depth", 15)}, "kalvo: Unsupported output depth (15)."},
        {"kalvo_i", yv12, 64, 0, {int_arg("output_depth", 11)}, "kalvo: Unsupported output depth (11)."},
        {"kalvo_i", yv12, 64, 0, {long_arg("output_depth", 11)}, "kalvo: Unsupported output depth (11)."},
        {"kalvo_i", yv12, 128, 0, {int_arg("input_depth", 16), int_arg("output_depth", 13)},
         "kalvo: Unsupported output depth (13)."},
        {"kalvo", yv12, 64, 0, {int_arg("output_depth", 17)}, core_output_depth},
        {"kalvo_i", yv12, 64, 0, {int_arg("output_depth", 4)}, core_output_depth},
        {"kalvo_i", yv12, 64, 0, {int_arg("input_depth", 17)}, core_depth},
        {"kalvo", yv12 | bits_32, 64, 0, {}, core_depth},
        {"kalvo", yv12, 64, 0, {int_arg("range", 32)}, core_range},
        {"kalvo", yv12, 64, 0, {long_arg("range", 32)}, core_range},
        // Thresholds outside 0..65535 are refused naming the value, not cut
        // to their low bits (65600 would otherwise become 64, and -65472
        // also 64).
        {"kalvo", yv12, 64, 0, {int_arg("Y", 65600)}, "kalvo: Argument out of range: Y = 65600"},
        {"kalvo", yv12, 64, 0, {int_arg("Cb", -65472)}, "kalvo: Argument out of range: Cb = -65472"},
        // Real arguments must be finite.
        {"kalvo", yv12, 64, 0, {real_arg("random_param_ref", NAN)},
         "kalvo: Argument random_param_ref must be a finite number, not nan"},
        {"kalvo_i", yv12, 64, 0, {real_arg("random_param_grain", HUGE_VAL)},
         "kalvo: Argument random_param_grain must be a finite number, not inf"},
        {"kalvo_i", yv12, 64, 0, {int_arg("Cr", 70000)}, "kalvo: Argument out of range: Cr = 70000"},
        {"kalvo", yv12, 64, 0, {long_arg("Cr", -1)}, "kalvo: Argument out of range: Cr = -1"},
        // 64-bit integers are read whole: none is cut to 32 bits (range
        // 4294967301 would be 5, -4294967276 would be 20).
        {"kalvo", yv12, 64, 0, {long_arg("range", 4294967301LL)},
         "kalvo: Argument out of range: range = 4294967301"},
        {"kalvo", yv12, 64, 0, {long_arg("range", -4294967276LL)},
         "kalvo: Argument out of range: range = -4294967276"},
        {"velmorande_deband", yv12, 64, 0, {long_arg("seed", 4294967295LL)},
         "kalvo: Argument out of range: seed = 4294967295"},
        {"kalvo_i", yv12, 64, 0, {long_arg("seed", 4294967295LL)},
         "kalvo: Argument out of range: seed = 4294967295"},
        {"kalvo", yv12, 64, 0, {long_arg("opt", 4294967297LL)},
         "kalvo: Argument out of range: opt = 4294967297"},
        {"kalvo", yv12, 64, 0, {long_arg("dither_algo", 4294967299LL)},
         "kalvo: Argument out of range: dither_algo = 4294967299"},
        {"kalvo", yv12, 64, 0, {long_arg("Y", 4294967360LL)},
         "kalvo: Argument out of range: Y = 4294967360"},
        {"kalvo", yv12, 64, 0, {long_arg("output_depth", 4294967304LL)},
         "kalvo: Argument out of range: output_depth = 4294967304"},
        {"kalvo_i", yv12, 64, 0, {long_arg("input_depth", 4294967304LL)},
         "kalvo: Argument out of range: input_depth = 4294967304"},
        {"kalvo_i", yv12, 64, 0, {long_arg("input_depth", -4294967288LL)},
         "kalvo: Argument out of range: input_depth = -4294967288"},
        // A 64-bit value within 32 bits is an integer like any other.
        {"kalvo", yv12, 64, 0, {long_arg("range", 40)}, core_range},
        // dither_algo is checked at every output depth, 16 too.
        {"kalvo", yv12, 64, 0, {int_arg("dither_algo", 77), int_arg("output_depth", 16)}, core_dither},
        {"kalvo", yv12, 64, 0, {int_arg("dither_algo", 77), int_arg("output_depth", 10)}, core_dither},
        // The "_i" names carry samples in bytes: a clip of wider storage is
        // refused naming its depth, before its arguments are read.
        {"kalvo_i", yv12 | bits_16, 64, 0, {int_arg("input_depth", 16)},
         "kalvo: The _i functions need a clip of 8-bit storage; this clip has 16 bits per sample."},
        {"velmorande_deband_i", yv12 | bits_10, 64, 0, {text_arg("preset", "strong")},
         "kalvo: The _i functions need a clip of 8-bit storage; this clip has 10 bits per sample."},
        {"velmorande_deband_i", yv12 | bits_10, 64, 0, {},
         "kalvo: The _i functions need a clip of 8-bit storage; this clip has 10 bits per sample."},
        {"kalvo", yv12, 64, 0, {text_arg("preset", "low"), int_arg("Y", 512)},
         "kalvo: Initialization failed (code: 3). Invalid parameter Y, must be between 0 and 511"},
    };
}

// A call whose frames must equal the library's, run directly on the same
// source planes from `vi` and `params`: a clip of `pixel_type`, `width` by
// 32, of 6 frames, whose samples have `value_bits` bits (0: as the type
// says; in byte pairs above 8 bits).
struct format_case {
    const char* name;
    const char* function;
    int pixel_type;
    int width;
    int value_bits;
    std::vector<script_arg> args;
    _kalvo_video_info_t vi;
    _kalvo_params_t params;
};

inline std::vector<format_case> format_cases() {
    using kalvo_test::default_params;
    using kalvo_test::video;
    std::vector<format_case> cases;
    _kalvo_params_t p = default_params();
    p.output_depth = 8;
    cases.push_back({"8-bit 4:2:0", "kalvo", yv12, 64, 0, {}, video(64, 32, 8, 1, 1, 6), p});
    p.dynamic_grain = true;
    p.seed = 5;
    cases.push_back({"8-bit 4:2:0, dynamic grain", "kalvo", yv12, 64, 0,
                     {bool_arg("dynamic_grain", true), int_arg("seed", 5)}, video(64, 32, 8, 1, 1, 6), p});
    p = default_params();
    p.output_depth = 16;
    p.Y = 100;
    p.sample_mode = 1;
    cases.push_back({"i420 8 to 16 bits", "velmorande_deband", i420, 48, 0,
                     {int_arg("output_depth", 16), int_arg("Y", 100), int_arg("sample_mode", 1)},
                     video(48, 32, 8, 1, 1, 6), p});
    p = default_params();
    p.output_depth = 16;
    p.Y = 40;
    p.random_algo_ref = 2;
    p.random_param_ref = 1.5;
    cases.push_back({"10-bit 4:2:2 to 16, 64-bit values", "velmorande_deband", yv16 | bits_10, 64, 0,
                     {long_arg("output_depth", 16), long_arg("Y", 40), int_arg("random_algo_ref", 2),
                      real_arg("random_param_ref", 1.5)},
                     video(64, 32, 10, 1, 0, 6), p});
    p = default_params();
    p.output_depth = 8;
    p.dither_algo = 2;
    cases.push_back({"yv24 10 to 8 bits", "kalvo", yv24 | bits_10, 40, 0,
                     {int_arg("output_depth", 8), int_arg("dither_algo", 2)}, video(40, 32, 10, 0, 0, 6), p});
    p = default_params();
    p.output_depth = 16;
    p.grainC = 0;
    p.Cb = 0;
    cases.push_back({"yv16 16 bits", "kalvo", yv16 | bits_16, 64, 0, {int_arg("grainC", 0), int_arg("Cb", 0)},
                     video(64, 32, 16, 1, 0, 6), p});
    p = default_params();
    p.output_depth = 8;
    p.grainY = 20;
    p.blur_first = false;
    cases.push_back({"greyscale", "kalvo", y8, 64, 0, {int_arg("grainY", 20), bool_arg("blur_first", false)},
                     video(64, 32, 8, 0, 0, 6), p});
    p = default_params();
    p.output_depth = 16;
    cases.push_back({"16 bits in byte pairs, 4:4:4", "kalvo_i", yv24, 96, 16, {int_arg("input_depth", 16)},
                     video(48, 32, 16, 0, 0, 6), p});
    p.blur_first = false;
    cases.push_back({"16 bits in byte pairs, 4:2:0", "kalvo_i", yv12, 96, 16,
                     {int_arg("input_depth", 16), bool_arg("blur_first", false)}, video(48, 32, 16, 1, 1, 6), p});
    p = default_params();
    p.output_depth = 8;
    cases.push_back({"10 bits in byte pairs to 8", "velmorande_deband_i", yv24, 64, 10,
                     {int_arg("input_depth", 10), int_arg("output_depth", 8)}, video(32, 32, 10, 0, 0, 6), p});
    p = default_params();
    EXPECT_EQ(kalvo_params_fill_preset(&p, "high", INTERFACE_VERSION), RESULT_SUCCESS);
    p.output_depth = 10;
    p.dither_algo = 3;
    cases.push_back({"preset and dither", "kalvo", yv12 | bits_16, 64, 0,
                     {text_arg("preset", "high"), int_arg("output_depth", 10), int_arg("dither_algo", 3)},
                     video(64, 32, 16, 1, 1, 6), p});
    return cases;
}

// The storage of a case's samples: bytes a sample, or 0 for the type's.
inline int value_bytes(const format_case& c) { return c.value_bits == 0 ? 0 : c.value_bits > 8 ? 2 : 1; }

}  // namespace avs_cases
