// The parameters of the record, described once. Each row holds what every
// list of parameters is made from: the defaults, the parameter strings' names
// and kinds, creation's range checks, the command line's options and --help,
// and the AviSynth and VapourSynth argument lists. A parameter is added here
// and nowhere else.
//
// Header only: the command-line program and the host adapters compile it
// themselves, since the library exports nothing but its entry points (the
// program may include it and core/integer_text.h, nothing else of core/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "include/kalvo.h"

namespace kalvo {

enum class param_kind {
    integer,    // int32_t
    threshold,  // uint16_t; a parameter string's value must lie in 0..65535
    boolean,    // bool
    real,       // double
    depth,      // int32_t output depth; -1 stands for the input's depth
};

// The field a row describes, as a pointer to the member of its own type.
struct param_field {
    constexpr param_field(int32_t _kalvo_params_t::*f) : integer(f) {}
    constexpr param_field(uint16_t _kalvo_params_t::*f) : threshold(f) {}
    constexpr param_field(bool _kalvo_params_t::*f) : boolean(f) {}
    constexpr param_field(double _kalvo_params_t::*f) : real(f) {}

    int32_t _kalvo_params_t::*integer = nullptr;
    uint16_t _kalvo_params_t::*threshold = nullptr;
    bool _kalvo_params_t::*boolean = nullptr;
    double _kalvo_params_t::*real = nullptr;
};

struct param_info {
    const char* name;      // the field's name: parameter strings, creation's messages, AviSynth
    const char* option;    // the command-line option, without "--"
    const char* vs_name;   // the VapourSynth argument
    int avs_position;      // place in the AviSynth argument list (0 is the clip)
    param_kind kind;
    // Integers, thresholds and depths: the values creation accepts (a depth
    // once -1 is resolved; the whole 32-bit range for a value creation takes
    // as it is). Booleans 0 and 1; reals have none.
    int32_t min;
    int32_t max;
    double default_value;
    param_field field;
    const char* meaning;  // what it does, in --help; never beginning with "-", which help2man takes for the option
};

// The rows in the record's order, which is also the order of the parameter
// strings' names, of the checks at creation (the output depth last, as it
// depends on the stream), of the command line's options and of the
// VapourSynth arguments.
inline constexpr param_info param_table[] = {
    // name, option, VapourSynth name, AviSynth position,
    //   kind, min, max, default,
    //   field, meaning
    {"range", "range", "range", 1,
     param_kind::integer, 0, 31, 15,
     &_kalvo_params_t::range, "largest distance of the reference samples, in samples"},
    {"Y", "y", "y", 2,
     param_kind::threshold, 0, 511, 64,
     &_kalvo_params_t::Y, "threshold of the luma plane"},
    {"Cb", "cb", "cb", 3,
     param_kind::threshold, 0, 511, 64,
     &_kalvo_params_t::Cb, "threshold of the Cb plane"},
    {"Cr", "cr", "cr", 4,
     param_kind::threshold, 0, 511, 64,
     &_kalvo_params_t::Cr, "threshold of the Cr plane"},
    {"grainY", "grain-y", "grainy", 5,
     param_kind::integer, 0, 4096, 64,
     &_kalvo_params_t::grainY, "grain strength of the luma plane"},
    {"grainC", "grain-c", "grainc", 6,
     param_kind::integer, 0, 4096, 64,
     &_kalvo_params_t::grainC, "grain strength of both chroma planes"},
    {"sample_mode", "sample-mode", "sample_mode", 7,
     param_kind::integer, 1, 2, 2,
     &_kalvo_params_t::sample_mode, "1: two references (one column), 2: four (both axes)"},
    {"seed", "seed", "seed", 8,
     param_kind::integer, INT32_MIN, INT32_MAX, 0,
     &_kalvo_params_t::seed, "seed of the random tables"},
    {"blur_first", "blur-first", "blur_first", 9,
     param_kind::boolean, 0, 1, 1,
     &_kalvo_params_t::blur_first, "compare the references' average, not each reference"},
    {"dynamic_grain", "dynamic-grain", "dynamic_grain", 10,
     param_kind::boolean, 0, 1, 0,
     &_kalvo_params_t::dynamic_grain, "move the grain pattern from frame to frame"},
    {"opt", "opt", "opt", 11,
     param_kind::integer, -1, 3, -1,
     &_kalvo_params_t::opt, "kernel family: -1 by processor, 0 portable, 1-3 vector (SSE or NEON)"},
    {"dither_algo", "dither-algo", "dither_algo", 13,
     param_kind::integer, 1, 4, 3,
     &_kalvo_params_t::dither_algo, "1 truncate, 2 ordered, 3 error diffusion, 4 as 1"},
    {"keep_tv_range", "keep-tv-range", "keep_tv_range", 14,
     param_kind::boolean, 0, 1, 0,
     &_kalvo_params_t::keep_tv_range, "clamp the results to the TV range of each plane"},
    {"output_depth", "output-depth", "output_depth", 16,
     param_kind::depth, 8, 16, -1,
     &_kalvo_params_t::output_depth, "bits per output sample; -1: the input's depth"},
    {"random_algo_ref", "random-algo-ref", "random_algo_ref", 17,
     param_kind::integer, 0, 2, 1,
     &_kalvo_params_t::random_algo_ref, "reference generator: 0 xorshift, 1 LCG, 2 Gaussian"},
    {"random_algo_grain", "random-algo-grain", "random_algo_grain", 18,
     param_kind::integer, 0, 2, 1,
     &_kalvo_params_t::random_algo_grain, "grain generator: 0 xorshift, 1 LCG, 2 Gaussian"},
    {"random_param_ref", "random-param-ref", "random_param_ref", 19,
     param_kind::real, 0, 0, 1.0,
     &_kalvo_params_t::random_param_ref, "deviation of the Gaussian reference generator"},
    {"random_param_grain", "random-param-grain", "random_param_grain", 20,
     param_kind::real, 0, 0, 1.0,
     &_kalvo_params_t::random_param_grain, "deviation of the Gaussian grain generator"},
};

inline constexpr std::size_t param_count = sizeof(param_table) / sizeof(param_table[0]);

// True for the kinds stored as integers (booleans as 0 and 1).
constexpr bool is_integer_kind(param_kind kind) { return kind != param_kind::real; }

// Every row's field is of its kind's type.
constexpr bool param_table_is_consistent() {
    for (const param_info& p : param_table) {
        const param_field& f = p.field;
        const bool typed = (p.kind == param_kind::integer || p.kind == param_kind::depth)
                               ? f.integer != nullptr
                           : p.kind == param_kind::threshold ? f.threshold != nullptr
                           : p.kind == param_kind::boolean   ? f.boolean != nullptr
                                                             : f.real != nullptr;
        if (!typed || p.min > p.max) return false;
    }
    return true;
}
static_assert(param_table_is_consistent(), "a row's field is not of its kind's type");

// The field's value; booleans read as 0 and 1. Not for reals.
constexpr int64_t integer_value(const _kalvo_params_t& params, const param_info& p) {
    const param_field& f = p.field;
    if (f.integer) return params.*f.integer;
    if (f.threshold) return params.*f.threshold;
    if (f.boolean) return params.*f.boolean ? 1 : 0;
    return 0;
}

constexpr double real_value(const _kalvo_params_t& params, const param_info& p) {
    return p.field.real ? params.*p.field.real : 0.0;
}

// Stores an integer of the field's range (a threshold 0..65535; a boolean
// true for non-zero). Not for reals.
constexpr void store_integer(_kalvo_params_t& params, const param_info& p, int32_t value) {
    const param_field& f = p.field;
    if (f.integer) params.*f.integer = value;
    if (f.threshold) params.*f.threshold = static_cast<uint16_t>(value);
    if (f.boolean) params.*f.boolean = value != 0;
}

// The one rule of an integer given for a parameter, whatever way it comes
// in (the command line, a parameter string, a VapourSynth or AviSynth script,
// 32 or 64 bits wide): it is stored in its field as it is, or refused with a
// message naming the value; it is never cut to fit. Integers and depths take
// the signed 32-bit range, thresholds 0..65535, booleans any value (non-zero
// is true). Whether creation then accepts the stored value is min..max.
constexpr int64_t field_min(const param_info& p) {
    return p.kind == param_kind::threshold ? 0
           : p.kind == param_kind::boolean ? INT64_MIN
                                           : INT32_MIN;
}
constexpr int64_t field_max(const param_info& p) {
    return p.kind == param_kind::threshold ? 65535
           : p.kind == param_kind::boolean ? INT64_MAX
                                           : INT32_MAX;
}
constexpr bool fits_field(const param_info& p, int64_t value) {
    return p.kind != param_kind::real && value >= field_min(p) && value <= field_max(p);
}

// Stores an integer for which fits_field holds.
constexpr void store_argument(_kalvo_params_t& params, const param_info& p, int64_t value) {
    store_integer(params, p, p.kind == param_kind::boolean ? (value != 0 ? 1 : 0)
                                                           : static_cast<int32_t>(value));
}

// The one rule of a real given for a parameter, whatever way it comes in:
// a finite number. NaN and the infinities are refused.
constexpr bool is_finite_real(double value) {
    return value >= -std::numeric_limits<double>::max() &&
           value <= std::numeric_limits<double>::max();
}

constexpr void store_real(_kalvo_params_t& params, const param_info& p, double value) {
    if (p.field.real) params.*p.field.real = value;
}

// Whether creation takes the field's value: integers, thresholds and depths
// within their bounds (a depth also -1, before it is resolved); every boolean;
// every finite real.
constexpr bool value_accepted(const _kalvo_params_t& params, const param_info& p) {
    if (p.kind == param_kind::boolean) return true;
    if (p.kind == param_kind::real) return is_finite_real(real_value(params, p));
    const int64_t v = integer_value(params, p);
    return (v >= p.min && v <= p.max) || (p.kind == param_kind::depth && v == -1);
}

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when both texts are equal once the letters A-Z are taken as a-z.
constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// The row whose name matches (ASCII case ignored), or null.
constexpr const param_info* find_param(std::string_view name) {
    for (const param_info& p : param_table) {
        if (equal_ignoring_ascii_case(name, p.name)) return &p;
    }
    return nullptr;
}

// The characters that separate the tokens of parameter strings and preset
// lists.
constexpr bool is_param_separator(char c) { return c == ',' || c == '/' || c == ':'; }

struct preset_entry {
    const char* name;
    const char* param_string;
};

// The presets, looked up in this order.
inline constexpr preset_entry preset_table[] = {
    {"depth", "y=0/cb=0/cr=0/grainy=0/grainc=0"},
    {"low", "y=32/cb=32/cr=32/grainy=32/grainc=32"},
    {"medium", "y=48/cb=48/cr=48/grainy=48/grainc=48"},
    {"high", "y=64/cb=64/cr=64/grainy=64/grainc=64"},
    {"veryhigh", "y=80/cb=80/cr=80/grainy=80/grainc=80"},
    {"nograin", "grainy=0/grainc=0"},
    {"luma", "cb=0/cr=0/grainc=0"},
    {"chroma", "y=0/grainy=0"},
};

}  // namespace kalvo
