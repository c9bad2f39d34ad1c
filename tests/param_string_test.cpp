// Parameter strings and presets through the two fill functions, the tokenizer
// with its failure offsets, the number conversions, and reading numbers under
// a locale with a decimal comma.
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/integer_text.h"
#include "core/param_string.h"
#include "include/kalvo.h"
#include "tests/support.h"

namespace {

using kalvo_test::default_params;

// Every field, doubles in hexadecimal so that -0, NaN and the last bit show.
std::string describe(const _kalvo_params_t& p) {
    // A cut string would drop the last fields from the comparison without a word, so a new field
    // also needs room here; snprintf limits itself to the buffer and its return value is not
    // looked at.
    char buf[512];
    // Records are compared through this text and not with ==, so -0.0 differs from 0.0 and a NaN
    // equals itself. The braces widen the small fields to the type that %u or %d expects, and
    // would refuse to compile if a field grew into a type that has to be narrowed. A field left
    // out here could change without a test noticing.
    std::snprintf(buf, sizeof(buf),
                  "range=%d Y=%u Cb=%u Cr=%u grainY=%d grainC=%d sample_mode=%d seed=%d "
                  "blur_first=%d dynamic_grain=%d opt=%d dither_algo=%d keep_tv_range=%d "
                  "output_depth=%d random_algo_ref=%d random_algo_grain=%d "
                  "random_param_ref=%a random_param_grain=%a",
                  p.range, unsigned{p.Y}, unsigned{p.Cb}, unsigned{p.Cr}, p.grainY, p.grainC,
                  p.sample_mode, p.seed, int{p.blur_first}, int{p.dynamic_grain}, p.opt,
                  p.dither_algo, int{p.keep_tv_range}, p.output_depth, p.random_algo_ref,
                  p.random_algo_grain, p.random_param_ref, p.random_param_grain);
    return buf;
}

// The text in a heap block of exactly its size, so that AddressSanitizer
// catches any read past the terminating zero.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    // One byte more than size() leaves room for the terminating zero and nothing else. The caller
    // owns the block, so it has to keep the pointer, or the temporary, alive for as long as the
    // parser reads the text.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

using edit_fn = void (*)(_kalvo_params_t&);

// One row of the tables below: the input, the code the fill function must return and the edit that
// turns a default record into the expected one. A null edit does not mean failure:
// "blur_first=YES" succeeds and still leaves the record as it was, because the default is already
// true.
struct string_case {
    std::string text;
    int code;
    edit_fn expected;  // what the record looks like afterwards, from the defaults; null: unchanged
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as string_case. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const string_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Runs one row through either fill function, as both have the same signature. Two records start
// from the defaults; the fill function changes one and the row's edit changes the other. Comparing
// the whole records also catches a write to a field that the row never mentions.
void check_case(int (*fill)(_kalvo_params_t*, const char*, int), const string_case& c) {
    _kalvo_params_t actual = default_params();
    _kalvo_params_t expected = default_params();
    if (c.expected) {
        // The edits are lambdas without captures, stored as plain function pointers, so a null one
        // must not be called.
        c.expected(expected);
    }
    // Held in a variable because the text is read by the call and printed again when an
    // expectation fails.
    const auto text = exact_copy(c.text);
    EXPECT_EQ(fill(&actual, text.get(), INTERFACE_VERSION), c.code) << '"' << c.text << '"';
    EXPECT_EQ(describe(actual), describe(expected)) << '"' << c.text << '"';
}

// Pairs are applied from left to right until one fails, and the edit of a failing row lists just
// what was stored before that. In "y=3,=5,range=1" the 3 is stored, "=5" gives RESULT_NOT_FOUND
// and range keeps its default. The order of the checks decides the code: 70000 fits 32 bits, so
// "Y=70000x" is refused for its x, while "Y=99999999999x" is already out of range before the x
// matters.
const string_case pair_cases[] = {
    // Separators and empty tokens.
    {"", RESULT_SUCCESS, nullptr},
    {",/:,,", RESULT_SUCCESS, nullptr},
    {"range=20:y=48,grainc=0", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.range = 20; p.Y = 48; p.grainC = 0; }},
    {"range=5//y=3::", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = 5; p.Y = 3; }},
    {",range=5,", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = 5; }},
    {"range=20,range=21", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = 21; }},
    // Every settable name, in mixed case.
    {"RANGE=3,y=1,CB=2,cR=3,GRAINY=4,grainc=5,SAMPLE_MODE=1,Seed=7,blur_FIRST=0,"
     "Dynamic_Grain=1,OPT=0,dither_ALGO=2,Keep_TV_Range=yes,output_depth=10,"
     "random_algo_ref=2,RANDOM_ALGO_GRAIN=0,Random_Param_Ref=0.5,random_param_GRAIN=2",
     RESULT_SUCCESS,
     [](_kalvo_params_t& p) {
         // The eighteen names in the string are the eighteen fields that describe prints. A new
         // settable field belongs in the string, in this edit and in describe, or its name goes
         // untested.
         p.range = 3; p.Y = 1; p.Cb = 2; p.Cr = 3; p.grainY = 4; p.grainC = 5;
         p.sample_mode = 1; p.seed = 7; p.blur_first = false; p.dynamic_grain = true;
         p.opt = 0; p.dither_algo = 2; p.keep_tv_range = true; p.output_depth = 10;
         p.random_algo_ref = 2; p.random_algo_grain = 0; p.random_param_ref = 0.5;
         p.random_param_grain = 2.0;
     }},
    // Values are stored as they are; ranges are checked at creation.
    {"grainY=99999,range=-3,opt=-100", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.grainY = 99999; p.range = -3; p.opt = -100; }},
    // Tokens without "=", or with nothing before it.
    {"range", RESULT_MALFORMED_PAIR, nullptr},
    {"range,y=3", RESULT_MALFORMED_PAIR, nullptr},
    {"y=3,range", RESULT_MALFORMED_PAIR, [](_kalvo_params_t& p) { p.Y = 3; }},
    {"range:5", RESULT_MALFORMED_PAIR, nullptr},
    {"range/5", RESULT_MALFORMED_PAIR, nullptr},
    {" ", RESULT_MALFORMED_PAIR, nullptr},
    {"=5", RESULT_NOT_FOUND, nullptr},
    {"=", RESULT_NOT_FOUND, nullptr},
    {"y=3,=5,range=1", RESULT_NOT_FOUND, [](_kalvo_params_t& p) { p.Y = 3; }},
    {"==", RESULT_NOT_FOUND, nullptr},
    // A second "=" belongs to the value.
    {"range=5=6", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1=2", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=no=", RESULT_INVALID_VALUE, nullptr},
    // Unknown names, including spaces around a name and host-only arguments.
    {"rangee=1", RESULT_NOT_FOUND, nullptr},
    {" range=5", RESULT_NOT_FOUND, nullptr},
    {"range =5", RESULT_NOT_FOUND, nullptr},
    {"mt=1", RESULT_NOT_FOUND, nullptr},
    {"input_depth=8", RESULT_NOT_FOUND, nullptr},
    {"preset=medium", RESULT_NOT_FOUND, nullptr},
    {"sample-mode=1", RESULT_NOT_FOUND, nullptr},
    // Only A-Z fold: DEL is not "_" with its case bit set.
    {"sample\x7fmode=1", RESULT_NOT_FOUND, nullptr},
    // Empty values are refused for every kind: an empty value is no number.
    {"range=", RESULT_INVALID_VALUE, nullptr},
    {"y=", RESULT_INVALID_VALUE, nullptr},
    {"grainY=", RESULT_INVALID_VALUE, nullptr},
    {"seed=", RESULT_INVALID_VALUE, nullptr},
    {"opt=", RESULT_INVALID_VALUE, nullptr},
    {"output_depth=", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=", RESULT_INVALID_VALUE, nullptr},
    {"random_param_grain=", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=", RESULT_INVALID_VALUE, nullptr},
    {"range=5,y=", RESULT_INVALID_VALUE, [](_kalvo_params_t& p) { p.range = 5; }},
    {"range=,y=3", RESULT_INVALID_VALUE, nullptr},
    // Integers: signs and trailing characters; no white space before or after.
    {"range= 5", RESULT_INVALID_VALUE, nullptr},
    {"range=\t\n\v\f\r 5", RESULT_INVALID_VALUE, nullptr},
    {"range=\n20", RESULT_INVALID_VALUE, nullptr},
    {"range=5 ", RESULT_INVALID_VALUE, nullptr},
    {"range=+5", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = 5; }},
    {"range=-5", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = -5; }},
    {"range=-007", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.range = -7; }},
    {"range= -007", RESULT_INVALID_VALUE, nullptr},
    {"range=+", RESULT_INVALID_VALUE, nullptr},
    {"range=-", RESULT_INVALID_VALUE, nullptr},
    {"range= ", RESULT_INVALID_VALUE, nullptr},
    {"range=+-5", RESULT_INVALID_VALUE, nullptr},
    {"range=- 5", RESULT_INVALID_VALUE, nullptr},
    {"range=0x10", RESULT_INVALID_VALUE, nullptr},
    {"range=5e1", RESULT_INVALID_VALUE, nullptr},
    {"range=abc", RESULT_INVALID_VALUE, nullptr},
    {"opt=1.5", RESULT_INVALID_VALUE, nullptr},
    // The signed 32-bit range, and the range test before the whole-value test.
    {"seed=2147483647", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.seed = INT32_MAX; }},
    {"seed=-2147483648", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.seed = INT32_MIN; }},
    {"seed=2147483648", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"seed=-2147483649", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"seed=99999999999", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"seed=99999999999999999999999", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"seed=99999999999x", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"seed=99999999999 ", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    // A number beyond 32 bits is never cut to its low bits: 4294967301 is
    // not a range of 5, nor -4294967276 one of 20.
    {"range=4294967301", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"range=-4294967276", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"opt=4294967297", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"y=3,dither_algo=4294967299", RESULT_VALUE_OUT_OF_RANGE, [](_kalvo_params_t& p) { p.Y = 3; }},
    {"range=-9223372036854775808", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"range=9223372036854775808", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"Y=4294967360", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    // Thresholds: 0..65535, stored as 16 bits; the whole-value test comes first.
    {"Y=65535", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.Y = 65535; }},
    {"Cb=0", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.Cb = 0; }},
    {"Y=70000", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"Y=-1", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"Cr=65536", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"Y=70000x", RESULT_INVALID_VALUE, nullptr},
    {"Y=99999999999x", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    // Booleans.
    {"blur_first=YES", RESULT_SUCCESS, nullptr},
    {"blur_first=false,blur_first=YES", RESULT_SUCCESS, nullptr},
    {"blur_first=false,blur_first=y", RESULT_SUCCESS, nullptr},
    {"blur_first=false,blur_first=1", RESULT_SUCCESS, nullptr},
    {"dynamic_grain=True", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.dynamic_grain = true; }},
    {"dynamic_grain=T", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.dynamic_grain = true; }},
    {"blur_first=FALSE", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"blur_first=f", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"blur_first=No", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"blur_first=N", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"blur_first=0", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"blur_first=2", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=tru", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=yess", RESULT_INVALID_VALUE, nullptr},
    {"blur_first= no", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=no ", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=on", RESULT_INVALID_VALUE, nullptr},
    {"blur_first=00", RESULT_INVALID_VALUE, nullptr},
    // Reals: the forms the standard conversion reads.
    {"random_param_ref=1.5", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 1.5; }},
    {"random_param_grain=-2.5e-1", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.random_param_grain = -0.25; }},
    {"random_param_grain= -2.5e-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_grain=\t1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=+.5", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 0.5; }},
    {"random_param_ref=5.", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 5.0; }},
    {"random_param_ref=2E3", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 2000.0; }},
    {"random_param_ref=-0", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = -0.0; }},
    {"random_param_ref=0x1.8p1", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 3.0; }},
    {"random_param_ref=-0X.8", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = -0.5; }},
    {"random_param_ref=0xAp-1", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 5.0; }},
    {"random_param_ref=0x1p+1", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 2.0; }},
    {"random_param_ref=-0x1p-1", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = -0.5; }},
    // Only finite numbers: no infinity, no NaN.
    {"random_param_ref=inf", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=-Infinity", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=nan", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=-NaN", RESULT_INVALID_VALUE, nullptr},
    {"random_param_grain=nan(1)", RESULT_INVALID_VALUE, nullptr},
    // An exponent takes one sign (found by the fuzzer: "0x1p+-1" read as 0.5).
    {"random_param_ref=0x1p+-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x1p-+1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x1p+", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1e+-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1e--1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x1.p+-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1.7976931348623157e308", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.random_param_ref = DBL_MAX; }},
    {"random_param_ref=0e-99999", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.random_param_ref = 0.0; }},
    {"random_param_ref=0x1p-1074", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.random_param_ref = std::ldexp(1.0, -1074); }},
    {"random_param_ref=1.5x", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=2 ", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=.", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1e", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1e+", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0xg", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0xinf", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=0x1p", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=+-1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=--1", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=-", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=infinit", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=nan(abc", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=one", RESULT_INVALID_VALUE, nullptr},
    {"random_param_ref=1e400", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"random_param_ref=-1e400", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"random_param_ref=1e400x", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"random_param_ref=1.7976931348623159e308", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"random_param_ref=1e-400", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    {"random_param_ref=0x1p99999", RESULT_VALUE_OUT_OF_RANGE, nullptr},
    // The comma separates, whatever the locale's decimal point.
    {"random_param_ref=1,5", RESULT_MALFORMED_PAIR,
     [](_kalvo_params_t& p) { p.random_param_ref = 1.0; }},
    // A failing pair after applied ones: nothing is rolled back, nothing after it is applied.
    {"range=5/Y=abc", RESULT_INVALID_VALUE, [](_kalvo_params_t& p) { p.range = 5; }},
    {"range=3,Y=10,Cb=oops,Cr=20", RESULT_INVALID_VALUE,
     [](_kalvo_params_t& p) { p.range = 3; p.Y = 10; }},
    {"blur_first=n:Y=70000:Cr=1", RESULT_VALUE_OUT_OF_RANGE,
     [](_kalvo_params_t& p) { p.blur_first = false; }},
    {"seed=1,bogus=2,seed=3", RESULT_NOT_FOUND, [](_kalvo_params_t& p) { p.seed = 1; }},
};

// An empty fixture whose name ties the test to its table. The preset tests need a fixture of their
// own, because GoogleTest runs each TEST_P of a fixture over all the tables instantiated for it.
class FillByString : public testing::TestWithParam<string_case> {};

TEST_P(FillByString, GivesCodeAndRecord) { check_case(kalvo_params_fill_by_string, GetParam()); }

// Each row becomes a test of its own, numbered by its place in the table, so a row inserted in the
// middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Cases, FillByString, testing::ValuesIn(pair_cases));

// Names are applied from left to right and a later one overwrites what an earlier one set, so
// order counts: "medium/nograin" ends with grain 0, "nograin,medium" with grain 48. The names
// nograin, luma and chroma only set some fields to zero and leave the others, which is why
// "veryhigh:luma" keeps Y and grainY at 80. An equals sign has no meaning here, so "medium=1" is
// looked up as one unknown name.
const string_case preset_cases[] = {
    {"", RESULT_SUCCESS, nullptr},
    {"/,:", RESULT_SUCCESS, nullptr},
    {"medium", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"MEDIUM", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"Medium", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"depth", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 0; p.grainY = p.grainC = 0; }},
    {"low", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 32; p.grainY = p.grainC = 32; }},
    {"high", RESULT_SUCCESS, nullptr},  // the defaults already
    {"veryHigh", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 80; p.grainY = p.grainC = 80; }},
    {"nograin", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.grainY = p.grainC = 0; }},
    {"luma", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.Cb = p.Cr = 0; p.grainC = 0; }},
    {"chroma", RESULT_SUCCESS, [](_kalvo_params_t& p) { p.Y = 0; p.grainY = 0; }},
    {"medium/nograin", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 0; }},
    {"nograin,medium", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"veryhigh:luma", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = 80; p.Cb = p.Cr = 0; p.grainY = 80; p.grainC = 0; }},
    {"//low,,", RESULT_SUCCESS,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 32; p.grainY = p.grainC = 32; }},
    {"medium/unknown", RESULT_NOT_FOUND,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"medium:bogus:nograin", RESULT_NOT_FOUND,
     [](_kalvo_params_t& p) { p.Y = p.Cb = p.Cr = 48; p.grainY = p.grainC = 48; }},
    {"medium=1", RESULT_NOT_FOUND, nullptr},
    {"y=0", RESULT_NOT_FOUND, nullptr},
    {" medium", RESULT_NOT_FOUND, nullptr},
    {"medium ", RESULT_NOT_FOUND, nullptr},
    {"med", RESULT_NOT_FOUND, nullptr},
    {"mediums", RESULT_NOT_FOUND, nullptr},
};

// Kept apart from FillByString so that preset names go to the preset function only; check_case
// serves both.
class FillPreset : public testing::TestWithParam<string_case> {};

TEST_P(FillPreset, GivesCodeAndRecord) { check_case(kalvo_params_fill_preset, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, FillPreset, testing::ValuesIn(preset_cases));

// Calls that break two rules at once show which check comes first: null pointers together with
// version 0 must answer with the version code. Only with the right version does a null record or a
// null text give RESULT_INVALID_ARGUMENT.
TEST(FillFunctions, CheckVersionFirstThenPointers) {
    // The list deduces one element type, so this compiles only while both functions have the same
    // signature.
    for (auto fill : {kalvo_params_fill_by_string, kalvo_params_fill_preset}) {
        _kalvo_params_t p = default_params();
        // Taken before the refused calls, to show at the end of the loop that none of them wrote
        // to the record.
        const std::string before = describe(p);
        // The text suits only one of the two functions, which does not matter, since the version
        // is refused before the text could count.
        EXPECT_EQ(fill(&p, "range=1", INTERFACE_VERSION + 1), RESULT_INVALID_INTERFACE_VERSION);
        EXPECT_EQ(fill(&p, "medium", 0), RESULT_INVALID_INTERFACE_VERSION);
        EXPECT_EQ(fill(nullptr, nullptr, 0), RESULT_INVALID_INTERFACE_VERSION);
        EXPECT_EQ(fill(nullptr, "medium", INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(fill(&p, nullptr, INTERFACE_VERSION), RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(describe(p), before);
    }
}

// The tokenizer on its own: what the callback sees, and where a failure is.
struct recorded_token {
    // Copies and not views, so a recorded token stays valid however long the text behind the
    // callback's arguments lives.
    std::string name;
    std::string value;
};

// The state behind the callback's void pointer: it collects what the tokenizer delivers and can
// make one chosen token fail. With the initial SIZE_MAX no token is ever refused.
struct recorder {
    std::vector<recorded_token> tokens;
    std::size_t fail_at = SIZE_MAX;  // the token index that answers 6
};

// The token is recorded before the answer is chosen, so the number of tokens equals the number of
// calls, the refused one included. With fail_at 1 the second call makes the size 2, and 2 - 1
// matches, so that call fails.
int record_token(void* context, std::string_view name, std::string_view value) {
    auto* r = static_cast<recorder*>(context);
    r->tokens.push_back({std::string(name), std::string(value)});
    return r->tokens.size() - 1 == r->fail_at ? RESULT_INVALID_VALUE : RESULT_SUCCESS;
}

// The text holds five separators and four tokens, as the empty one between the two commas is not
// reported. "b==2=" is split at its first equals sign into "b" and "=2=". "c=" arrives with an
// empty value and without an error: refusing empty values is left to the code that converts them.
TEST(ParseParamString, PairsModeSplitsAtTheFirstEquals) {
    recorder r;
    const auto text = exact_copy("a=1,,b==2=/c=:d=x y");
    const kalvo::parse_status s =
        kalvo::parse_param_string_at(text.get(), kalvo::parse_mode::pairs, record_token, &r);
    EXPECT_EQ(s.code, RESULT_SUCCESS);
    // On success the offset is the length of the text, here 19, and so points at the terminating
    // zero.
    EXPECT_EQ(s.failed_offset, std::strlen(text.get()));
    // ASSERT and not EXPECT, because the lines below index the vector and would read past its end
    // if tokens were missing.
    ASSERT_EQ(r.tokens.size(), 4u);
    EXPECT_EQ(r.tokens[0].name, "a");
    EXPECT_EQ(r.tokens[0].value, "1");
    EXPECT_EQ(r.tokens[1].name, "b");
    EXPECT_EQ(r.tokens[1].value, "=2=");
    EXPECT_EQ(r.tokens[2].name, "c");
    EXPECT_EQ(r.tokens[2].value, "");
    EXPECT_EQ(r.tokens[3].name, "d");
    EXPECT_EQ(r.tokens[3].value, "x y");
}

// In names mode the tokenizer does not look for an equals sign, so "a=b" comes through whole as a
// value and "c d" keeps its space. The name is empty for each token, and the separators at both
// ends produce no tokens.
TEST(ParseParamString, NamesModePassesWholeTokensWithAnEmptyName) {
    recorder r;
    const auto text = exact_copy("/a=b,,c d:");
    // This variant returns the code alone; the one ending in _at also gives the offset.
    EXPECT_EQ(kalvo::parse_param_string(text.get(), kalvo::parse_mode::names, record_token, &r),
              RESULT_SUCCESS);
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].name, "");
    EXPECT_EQ(r.tokens[0].value, "a=b");
    EXPECT_EQ(r.tokens[1].name, "");
    EXPECT_EQ(r.tokens[1].value, "c d");
}

// Covers both sources of a failure: the callback refusing a token, and the tokenizer refusing one
// itself for a missing equals sign or an empty name. In the second kind the callback is not called
// for the bad token.
TEST(ParseParamString, StopsAtTheFirstFailureAndTellsWhereItsTokenStarts) {
    struct failure_case {
        const char* text;
        kalvo::parse_mode mode;
        // Index of the token the callback refuses; SIZE_MAX leaves the failure to the tokenizer.
        std::size_t fail_at;
        int code;
        std::size_t offset;
        // Calls of the callback, counting the refused one. It proves that nothing after the
        // failure was delivered.
        std::size_t calls;
    };
    // In "a=1,,=3,c=4" the bad token starts at 5: three characters and two commas come before it,
    // and only "a=1" reached the callback. In "::x" the offset is 2, since it names the start of
    // the token and not the separators before it.
    const failure_case cases[] = {
        {"a=1,b=2,c=3", kalvo::parse_mode::pairs, 1, RESULT_INVALID_VALUE, 4, 2},
        {"a=1,,=3,c=4", kalvo::parse_mode::pairs, SIZE_MAX, RESULT_NOT_FOUND, 5, 1},
        {"a=1/bc/d=4", kalvo::parse_mode::pairs, SIZE_MAX, RESULT_MALFORMED_PAIR, 4, 1},
        {"x:y:z", kalvo::parse_mode::names, 2, RESULT_INVALID_VALUE, 4, 3},
        {"::x", kalvo::parse_mode::names, 0, RESULT_INVALID_VALUE, 2, 1},
    };
    for (const failure_case& c : cases) {
        recorder r;
        r.fail_at = c.fail_at;
        const auto text = exact_copy(c.text);
        const kalvo::parse_status s =
            kalvo::parse_param_string_at(text.get(), c.mode, record_token, &r);
        EXPECT_EQ(s.code, c.code) << c.text;
        EXPECT_EQ(s.failed_offset, c.offset) << c.text;
        EXPECT_EQ(r.tokens.size(), c.calls) << c.text;
    }
}

// Tokens far longer than any buffer are read exactly, without being cut.
TEST(ParamValues, LongValuesAreReadWhole) {
    // A hundred thousand characters, so that a reader with a fixed buffer or a digit counter of
    // small range would show itself.
    const std::string zeros(100000, '0');
    const std::string spaces(100000, ' ');
    const std::string nines(100000, '9');
    // Only the codes are checked in this table; the values follow below. "0." with the zeros and a
    // 1 is 10^-100001, too small for a double and so out of range, whereas "1." with the same tail
    // just rounds to 1. The nines with an x stay out of range, because that test comes before the
    // one for trailing characters.
    const std::pair<std::string, int> cases[] = {
        {"range=" + zeros + "5", RESULT_SUCCESS},
        {"range=" + spaces + "-6", RESULT_INVALID_VALUE},
        {"range=" + nines, RESULT_VALUE_OUT_OF_RANGE},
        {"range=" + nines + "x", RESULT_VALUE_OUT_OF_RANGE},
        {"range=" + zeros + "x", RESULT_INVALID_VALUE},
        {"range=" + spaces, RESULT_INVALID_VALUE},
        {"Y=" + zeros + "65535", RESULT_SUCCESS},
        {"random_param_ref=1." + zeros + "1", RESULT_SUCCESS},
        {"random_param_ref=0." + zeros + "1", RESULT_VALUE_OUT_OF_RANGE},
        {"random_param_ref=" + nines + "." + nines, RESULT_VALUE_OUT_OF_RANGE},
        {"random_param_ref=0.000" + zeros + "15e100004", RESULT_SUCCESS},
        {"blur_first=" + zeros, RESULT_INVALID_VALUE},
        {zeros + "=1", RESULT_NOT_FOUND},
    };
    // The message shows the first 40 characters only, as the whole text would fill the log.
    for (const auto& [text, code] : cases) {
        _kalvo_params_t p = default_params();
        const auto copy = exact_copy(text);
        EXPECT_EQ(kalvo_params_fill_by_string(&p, copy.get(), INTERFACE_VERSION), code)
            << text.substr(0, 40) << "...";
    }
    // A single record serves all the calls below, so a value left by an earlier call also shows
    // whether a later, refused one wrote anything.
    _kalvo_params_t p = default_params();
    // The temporary copy lives until the end of the full expression, so the pointer from get() is
    // valid during the call.
    ASSERT_EQ(kalvo_params_fill_by_string(&p, exact_copy("range=" + zeros + "5").get(),
                                          INTERFACE_VERSION),
              RESULT_SUCCESS);
    EXPECT_EQ(p.range, 5);
    ASSERT_EQ(kalvo_params_fill_by_string(&p, exact_copy("range=" + zeros + "-6").get(),
                                          INTERFACE_VERSION),
              RESULT_INVALID_VALUE);
    // The zeros are read as a number and the "-6" after them is left over, so the value is refused
    // and the 5 from the call before stays.
    EXPECT_EQ(p.range, 5);
    ASSERT_EQ(kalvo_params_fill_by_string(
                  &p, exact_copy("random_param_ref=0.000" + zeros + "15e100004").get(),
                  INTERFACE_VERSION),
              RESULT_SUCCESS);
    // The point is followed by 100003 zeros and then 15, which is 1.5 * 10^-100004; the exponent
    // 100004 brings it back to 1.5. A reader that tested the range or dropped digits before
    // applying the exponent would get zero or an error.
    EXPECT_EQ(p.random_param_ref, 1.5);
    // Rounding that depends on a digit far behind the point: 2^53 + 1 rounds to
    // even, any non-zero digit after it rounds up.
    ASSERT_EQ(kalvo_params_fill_by_string(
                  &p, exact_copy("random_param_grain=9007199254740993." + zeros + "1").get(),
                  INTERFACE_VERSION),
              RESULT_SUCCESS);
    // Doubles of this size are 2 apart, so ...993 lies exactly between ...992 and ...994. The
    // single 1 after a hundred thousand zeros decides for the upper one.
    EXPECT_EQ(p.random_param_grain, 9007199254740994.0);
    ASSERT_EQ(kalvo_params_fill_by_string(
                  &p, exact_copy("random_param_grain=9007199254740993." + zeros).get(),
                  INTERFACE_VERSION),
              RESULT_SUCCESS);
    // With zeros only it is a true tie and goes to the even neighbour, ...992. As the record held
    // ...994 before, this also shows that the second call stored its result.
    EXPECT_EQ(p.random_param_grain, 9007199254740992.0);
    EXPECT_EQ(kalvo_params_fill_preset(&p, exact_copy(zeros).get(), INTERFACE_VERSION),
              RESULT_NOT_FOUND);
}

// The conversions read the longest number at the start of the text and report its length. Stopping
// early is no error for them, and a length of 0 with RESULT_SUCCESS means that no number was
// found, so a caller must compare the length with the whole text before it uses the value.
TEST(ParamValues, ConversionsReportWhatTheyConsumed) {
    struct real_case {
        const char* text;
        int code;
        std::size_t consumed;
    };
    // An incomplete part is given back: "0x" has no hexadecimal digit, so only its "0" counts (1),
    // and "0x1p+-1" has no valid exponent, so "0x1" remains (3). "1e999e" is out of range, yet
    // still reports the 5 characters of "1e999".
    const real_case reals[] = {
        {"1.5e3xyz", RESULT_SUCCESS, 5},   {"  1.5e3xyz", RESULT_SUCCESS, 0},
        {"0x", RESULT_SUCCESS, 1},         {"-0x.p1", RESULT_SUCCESS, 2},
        {"infin", RESULT_SUCCESS, 0},      {"nan(a_1)", RESULT_SUCCESS, 0},
        {"-nan", RESULT_SUCCESS, 0},       {" +", RESULT_SUCCESS, 0},
        {"1e999e", RESULT_VALUE_OUT_OF_RANGE, 5},
        {"0x1p+-1", RESULT_SUCCESS, 3},    {"-0x1.8p+1x", RESULT_SUCCESS, 9},
        {"1e+-1", RESULT_SUCCESS, 1},      {"+.5e-1", RESULT_SUCCESS, 6},
        {"0x1P", RESULT_SUCCESS, 3},       {"-.e1", RESULT_SUCCESS, 0},
    };
    for (const real_case& c : reals) {
        double v = -1.0;
        // A value that no row expects, so a conversion that forgets to set the length is caught.
        std::size_t used = 99;
        EXPECT_EQ(kalvo::convert_real(c.text, &v, &used), c.code) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
    }
    double v = 0.0;
    std::size_t used = 0;
    ASSERT_EQ(kalvo::convert_real("-0x1.8p+1x", &v, &used), RESULT_SUCCESS);
    // Hexadecimal 1.8 is 1.5, and the exponent doubles it: -(1.5 * 2) = -3.
    EXPECT_EQ(v, -3.0);
    int32_t n = 0;
    ASSERT_EQ(kalvo::convert_integer("-12ab", &n, &used), RESULT_SUCCESS);
    EXPECT_EQ(n, -12);
    EXPECT_EQ(used, 3u);
    ASSERT_EQ(kalvo::convert_integer(" -12ab", &n, &used), RESULT_SUCCESS);
    // White space is not skipped, so nothing is consumed, although the code is again
    // RESULT_SUCCESS.
    EXPECT_EQ(used, 0u);
    ASSERT_EQ(kalvo::convert_integer("+ 1", &n, &used), RESULT_SUCCESS);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(kalvo::convert_integer("-2147483649z", &n, &used), RESULT_VALUE_OUT_OF_RANGE);
    // The sign and ten digits, without the z: the length is exact even when the number, one below
    // the smallest 32-bit integer, does not fit.
    EXPECT_EQ(used, 11u);
}

// The one reader of integers, in each of its syntaxes.
TEST(IntegerText, OneReaderForEverySyntax) {
    using kalvo::integer_status;
    // The two syntaxes differ in the sign: "+42" is 42 for the signed one and not a number for the
    // one that takes digits only. Neither skips white space.
    const auto sign = kalvo::signed_syntax;
    const auto digits = kalvo::digits_syntax;
    struct case_t {
        const char* text;
        kalvo::integer_syntax syntax;
        integer_status status;
        // Compared only when the status is ok; the zeros in the other rows are fillers.
        int64_t value;
    } cases[] = {
        {"42", digits, integer_status::ok, 42},
        {"+42", digits, integer_status::not_a_number, 0},
        {" 42", digits, integer_status::not_a_number, 0},
        {"-42", sign, integer_status::ok, -42},
        {"+42", sign, integer_status::ok, 42},
        {" 42", sign, integer_status::not_a_number, 0},
        {" \t-42", sign, integer_status::not_a_number, 0},
        {"\n42", sign, integer_status::not_a_number, 0},
        {"42 ", sign, integer_status::not_a_number, 0},
        {"", sign, integer_status::not_a_number, 0},
        {"", digits, integer_status::not_a_number, 0},
        {"-", sign, integer_status::not_a_number, 0},
        {"4x", sign, integer_status::not_a_number, 0},
        {"9223372036854775807", sign, integer_status::ok, INT64_MAX},
        {"-9223372036854775808", sign, integer_status::ok, INT64_MIN},
        {"9223372036854775808", sign, integer_status::out_of_range, 0},
        {"-9223372036854775809", sign, integer_status::out_of_range, 0},
        {"000000000000000000000000000007", digits, integer_status::ok, 7},
        {"99999999999999999999999999999", digits, integer_status::out_of_range, 0},
        // Bounds asked for.
        {"256", digits, integer_status::ok, 256},
        {"257", digits, integer_status::out_of_range, 0},
        {"-1", sign, integer_status::out_of_range, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t value = 0;
        // The rows carry no bounds of their own, so three texts select them here: "-1" is read
        // with a minimum of 0, and "256" and "257" with a maximum of 256. That makes 256 pass and
        // 257 fail, so the upper bound is included. A new row with one of these texts would get
        // the same bounds.
        const int64_t min = std::string(c.text) == "-1" ? 0 : INT64_MIN;
        const int64_t max = std::string(c.text) == "257" || std::string(c.text) == "256" ? 256 : INT64_MAX;
        EXPECT_EQ(kalvo::read_integer(c.text, c.syntax, min, max, &value), c.status);
        if (c.status == integer_status::ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // The prefix reader consumes every digit, also of a number too large.
    const kalvo::integer_prefix p = kalvo::read_integer_prefix("123456789012345678901x", sign);
    // Twenty-one digits are more than 64 bits can hold, yet the reader goes on to the x. Stopping
    // at the overflow would leave digits behind that look like trailing characters.
    EXPECT_EQ(p.status, integer_status::out_of_range);
    EXPECT_EQ(p.consumed, 21u);
}

// A host that switched the process to a locale with a decimal comma: numbers
// are still read with a point. When no such locale is installed, one is built
// with localedef in the working folder, if the system has its sources.
class DecimalCommaLocale : public testing::Test {
protected:
    void SetUp() override {
        // A null name only asks for the current locale. The result is copied into saved_ at once,
        // because later calls of setlocale may overwrite the string it points to.
        const char* saved = std::setlocale(LC_ALL, nullptr);
        saved_ = saved ? saved : "C";
        // Systems spell the same locale differently, so several names are tried; the first one
        // that brings a decimal comma stays in effect for the test.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8",
                                 "fr_FR.utf8", "German_Germany.1252", "de-DE"}) {
            if (use(name)) {
                return;
            }
        }
        // A folder of its own under the temporary folder, removed again once
        // the locale is loaded.
        std::error_code ec;
        std::random_device random;
        // Two random numbers in the name keep test processes running at the same time out of each
        // other's folder.
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path(ec) /
            ("kalvo-decimal-comma-" + std::to_string(random()) + "-" + std::to_string(random()));
        if (!ec && std::filesystem::create_directories(dir, ec)) {
            // The last part of the output path becomes the name of the locale, and so must match
            // the name passed to use() below; LOCPATH then names the folder above it. All output
            // is discarded, since a failure here only leads to a skipped test.
            const std::string command = "localedef --no-archive -i de_DE -f UTF-8 \"" +
                                        dir.string() + "/de_DE.UTF-8\" >/dev/null 2>&1";
            // Remembered and not returned at once, so that the folder is removed whether or not
            // the locale could be loaded.
            bool ok = false;
            if (std::system(command.c_str()) == 0) {
                static std::string locpath;  // putenv keeps the pointer
                locpath = "LOCPATH=" + dir.string();
                putenv(locpath.data());
                // Has to run while LOCPATH points at the new folder and before that folder is
                // removed.
                ok = use("de_DE.UTF-8");
                // Static for the same reason as locpath: the environment keeps a pointer to these
                // characters after the function returns.
                static char unset[] = "LOCPATH=";
                putenv(unset);
            }
            std::filesystem::remove_all(dir, ec);
            if (ok) {
                return;
            }
        }
        // A skip in SetUp keeps the test body from running, but TearDown is still called.
        GTEST_SKIP() << "no locale with a decimal comma can be had here";
    }
    // The locale belongs to the whole process, so without this the tests that run later would work
    // with a decimal comma.
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

    // Tries one locale and returns true with it still in effect. A locale that exists but has
    // another decimal point is undone before the answer is false, so a failed attempt leaves the
    // saved one active.
    bool use(const char* name) {
        if (!std::setlocale(LC_ALL, name)) {
            return false;
        }
        if (std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            return true;
        }
        std::setlocale(LC_ALL, saved_.c_str());
        return false;
    }

    std::string saved_;
};

TEST_F(DecimalCommaLocale, NumbersStillUseThePoint) {
    // Checks the premise first: strtod follows the locale, and with a decimal point it would stop
    // at the comma and give 1. Without this line the test could pass while proving nothing.
    ASSERT_EQ(std::strtod("1,5", nullptr), 1.5) << "the locale is not in effect";
    _kalvo_params_t p = default_params();
    ASSERT_EQ(kalvo_params_fill_by_string(&p, "random_param_ref=1.5:random_param_grain=-2.5e-1",
                                          INTERFACE_VERSION),
              RESULT_SUCCESS);
    EXPECT_EQ(p.random_param_ref, 1.5);
    EXPECT_EQ(p.random_param_grain, -0.25);
    EXPECT_EQ(kalvo_params_fill_by_string(&p, "random_param_ref=2.5x", INTERFACE_VERSION),
              RESULT_INVALID_VALUE);
    EXPECT_EQ(kalvo_params_fill_by_string(&p, "random_param_ref=1,5", INTERFACE_VERSION),
              RESULT_MALFORMED_PAIR);
    // The comma separates pairs even here: "random_param_ref=1" is applied and the lone "5" is
    // malformed. The result 1 replaces the 1.5 stored earlier, and the refused "2.5x" has left no
    // trace.
    EXPECT_EQ(p.random_param_ref, 1.0);
    EXPECT_EQ(kalvo_params_fill_by_string(&p, "range=12", INTERFACE_VERSION), RESULT_SUCCESS);
    EXPECT_EQ(p.range, 12);
    // No locale's white space either ("\xa0" is one in some).
    EXPECT_EQ(kalvo_params_fill_by_string(&p, "range=\xa0" "13", INTERFACE_VERSION),
              RESULT_INVALID_VALUE);
    // Still the 12 from before, as the byte in front of the digits makes the value invalid. The
    // literal above is in two pieces because a hexadecimal escape would otherwise take the digits
    // 1 and 3 as its own.
    EXPECT_EQ(p.range, 12);
}

// Records filled on several threads at once do not disturb each other.
TEST(ParamStringThreads, RecordsFilledAtOnceStayApart) {
    constexpr int thread_count = 4;
    std::vector<std::thread> threads;
    // One counter per thread, created before the first thread starts, so the vector never moves
    // and no two threads write the same element. The threads only count, and the expectations run
    // on the main thread.
    std::vector<int> failures(thread_count, 0);
    for (int t = 0; t < thread_count; ++t) {
        // The index is captured by value, because the loop changes it while the threads run; the
        // vector is captured by reference and outlives them through the joins below.
        threads.emplace_back([t, &failures] {
            // Each thread has values of its own, so a mix-up shows: thread 2 writes range 2, seed
            // -2 and 0x1p-2, which is 0.25.
            const std::string text = "range=" + std::to_string(t) + ",random_param_ref=0x1p-" +
                                     std::to_string(t) + ",seed=" + std::to_string(-t);
            for (int i = 0; i < 500; ++i) {
                _kalvo_params_t p;
                kalvo_params_init_defaults(&p, INTERFACE_VERSION);
                // The steps run in this order and stop at the first that fails. Odd threads use
                // "medium/nograin" and expect Cb 48, even ones use "luma" and expect Cb 0; both
                // presets set grainC to 0.
                const bool ok =
                    kalvo_params_fill_preset(&p, t % 2 ? "medium/nograin" : "luma",
                                             INTERFACE_VERSION) == RESULT_SUCCESS &&
                    kalvo_params_fill_by_string(&p, text.c_str(), INTERFACE_VERSION) ==
                        RESULT_SUCCESS &&
                    p.range == t && p.seed == -t && p.random_param_ref == std::ldexp(1.0, -t) &&
                    p.grainC == 0 && p.Cb == (t % 2 ? 48 : 0);
                failures[t] += ok ? 0 : 1;
            }
        });
    }
    // Joining comes before the counters are read, and a std::thread destroyed while still joinable
    // would end the program.
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
