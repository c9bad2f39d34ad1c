// The parameter table against every list made from it: the record's fields,
// the defaults, the parameter strings, the bounds creation checks and both
// hosts' argument lists and their reading. A row whose list disagrees fails
// here, named.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avisynth/avs_filter.h"
#include "core/param_table.h"
#include "include/kalvo.h"
#include "tests/support.h"
#include "vapoursynth/vs_filter.h"

namespace {

using kalvo::param_info;
using kalvo::param_kind;
using kalvo::param_table;

// Where a row's field lies in the record and how many bytes it has.
struct field_place {
    std::size_t offset;
    std::size_t size;
};

// Finds which of the row's member pointers is set and applies it to a record that exists only to
// have an address. The address difference gives the offset. The last line applies the real pointer
// without a test, so a row must have one of the four set.
field_place place_of(const param_info& p) {
    static _kalvo_params_t record;
    // The widths are passed as literals rather than taken with sizeof, so the coverage test counts
    // the bytes each kind is meant to take.
    const auto at = [](const void* field, std::size_t size) {
        return field_place{static_cast<std::size_t>(static_cast<const unsigned char*>(field) -
                                                    reinterpret_cast<unsigned char*>(&record)),
                           size};
    };
    const kalvo::param_field& f = p.field;
    if (f.integer) return at(&(record.*f.integer), 4);
    if (f.threshold) return at(&(record.*f.threshold), 2);
    if (f.boolean) return at(&(record.*f.boolean), 1);
    return at(&(record.*f.real), 8);
}

// A value of the row's kind other than its default, as text and as the
// number it stores.
struct sample_value {
    std::string text;
    double number;
};

// Gives the tests a value whose effect on the record can be seen, since storing the default again
// would change nothing. Text goes into parameter strings, the number into with_field and the host
// arguments.
sample_value other_value(const param_info& p) {
    switch (p.kind) {
        case param_kind::boolean:
            return p.default_value != 0 ? sample_value{"0", 0} : sample_value{"1", 1};
        case param_kind::real:
            // Differs from the default of any real row, because the header test requires those
            // defaults to be whole numbers.
            return {"0.5", 0.5};
        default:
            // Inside the bounds and not the default.
            return p.default_value == p.max ? sample_value{std::to_string(p.min), double(p.min)}
                                            : sample_value{std::to_string(p.max), double(p.max)};
    }
}

// Widens either kind to double so that one comparison with default_value serves all rows. A double
// holds every 32-bit integer exactly, so no precision is lost.
double value_of(const _kalvo_params_t& record, const param_info& p) {
    return p.kind == param_kind::real ? kalvo::real_value(record, p)
                                      : static_cast<double>(kalvo::integer_value(record, p));
}

// The record with only the row's field changed to `number`.
_kalvo_params_t with_field(const _kalvo_params_t& record, const param_info& p, double number) {
    _kalvo_params_t changed = record;
    if (p.kind == param_kind::real) {
        kalvo::store_real(changed, p, number);
    } else {
        // The number must lie within int32_t, because converting a double outside that range is
        // undefined behaviour.
        kalvo::store_integer(changed, p, static_cast<int32_t>(number));
    }
    return changed;
}

// The local record starts uninitialised, so the init call has to write all of it, padding
// included, for same_record to give a stable answer.
_kalvo_params_t defaults() {
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    return p;
}

// Compares raw bytes, so a stray write to a neighbouring field or to padding also counts as a
// difference. Both records must therefore start from fully written memory.
bool same_record(const _kalvo_params_t& a, const _kalvo_params_t& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(ParamTable, DescribesEveryFieldOfTheRecordOnce) {
    // Each byte of a field belongs to one row; what no row covers is
    // padding, which is zero after the defaults.
    std::vector<int> owners(sizeof(_kalvo_params_t), 0);
    // Counts the owners of each byte. Two rows naming the same 4-byte field would give those bytes
    // a count of 2, and the covered total would also drop by 4.
    for (const param_info& p : param_table) {
        const field_place f = place_of(p);
        for (std::size_t i = 0; i < f.size; ++i) ++owners[f.offset + i];
    }
    std::size_t covered = 0;
    for (int n : owners) {
        EXPECT_LE(n, 1);
        covered += n ? 1 : 0;
    }
    // 18 fields: ten of 4 bytes, three of 2, three of 1, two of 8.
    EXPECT_EQ(kalvo::param_count, 18u);
    // 40 + 6 + 3 + 16 = 65 bytes. A new row changes both this sum and the row count above.
    EXPECT_EQ(covered, 10u * 4 + 3 * 2 + 3 * 1 + 2 * 8);
    // Names, options and host names are unique.
    for (const param_info& a : param_table) {
        for (const param_info& b : param_table) {
            // Skips by address, not by name, so a row entered twice in the table is still compared
            // with its copy and reported.
            if (&a == &b) continue;
            // Names that differ only in letter case count as duplicates here, while option and
            // vs_name are compared exactly.
            EXPECT_FALSE(kalvo::equal_ignoring_ascii_case(a.name, b.name)) << a.name;
            EXPECT_STRNE(a.option, b.option);
            EXPECT_STRNE(a.vs_name, b.vs_name);
            EXPECT_NE(a.avs_position, b.avs_position) << a.name;
        }
    }
}

TEST(ParamTable, DefaultsAreTheRowsDefaults) {
    const _kalvo_params_t d = defaults();
    for (const param_info& p : param_table) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(value_of(d, p), p.default_value);
        // Every default is a value creation takes.
        EXPECT_TRUE(kalvo::value_accepted(d, p));
    }
}

TEST(ParamTable, ParameterStringsSetTheRowsFieldAndNothingElse) {
    for (const param_info& p : param_table) {
        SCOPED_TRACE(p.name);
        const sample_value v = other_value(p);
        const _kalvo_params_t expected = with_field(defaults(), p, v.number);
        // A key may be the row's own name or its VapourSynth name. Each try starts from a fresh
        // default record, so a key that has no effect can't pass on what the previous one stored.
        for (const std::string& name : {std::string(p.name), std::string(p.vs_name)}) {
            _kalvo_params_t record = defaults();
            const std::string pair = name + "=" + v.text;
            ASSERT_EQ(kalvo_params_fill_by_string(&record, pair.c_str(), INTERFACE_VERSION),
                      RESULT_SUCCESS)
                << pair;
            EXPECT_TRUE(same_record(record, expected)) << pair;
        }
        // The kind decides what a value must look like.
        _kalvo_params_t record = defaults();
        // The word "yes" is a valid boolean but not a number, so the same text must succeed for
        // boolean rows and give RESULT_INVALID_VALUE for the others.
        const std::string word = std::string(p.name) + "=yes";
        EXPECT_EQ(kalvo_params_fill_by_string(&record, word.c_str(), INTERFACE_VERSION),
                  p.kind == param_kind::boolean ? RESULT_SUCCESS : RESULT_INVALID_VALUE);
    }
}

TEST(ParamTable, CreationChecksEveryRowsBounds) {
    const _kalvo_video_info_t vi = kalvo_test::video(32, 32);
    for (const param_info& p : param_table) {
        // Rows that span all of int32_t have no storable value outside their bounds, so there is
        // nothing to reject. Booleans and reals are not tested against integer bounds here.
        if (p.kind == param_kind::boolean || p.kind == param_kind::real ||
            (p.min == INT32_MIN && p.max == INT32_MAX)) {
            continue;
        }
        SCOPED_TRACE(p.name);
        const std::string message = "Invalid parameter " + std::string(p.name) +
                                    ", must be between " + std::to_string(p.min) + " and " +
                                    std::to_string(p.max);
        // A threshold of -1 is stored as 65535, outside as well.
        for (const int64_t value : {int64_t{p.min} - 1, int64_t{p.max} + 1, int64_t{p.min},
                                    int64_t{p.max}}) {
            const bool inside = value >= p.min && value <= p.max;
            const _kalvo_params_t record = with_field(defaults(), p, static_cast<double>(value));
            kalvo_core_t* core = nullptr;
            // Starts zeroed, so an accepted record that leaves the buffer alone compares equal to
            // the empty string.
            char text[200] = {};
            const int r = kalvo_create(&vi, &record, &core, text, sizeof(text), INTERFACE_VERSION);
            EXPECT_EQ(r, inside ? RESULT_SUCCESS : RESULT_INVALID_ARGUMENT) << value;
            EXPECT_EQ(std::string(text), inside ? std::string() : message) << value;
            // Runs after rejected creations too. The pointer starts as null, so it is never passed
            // on uninitialised.
            kalvo_destroy(core);
        }
    }
}

// The public header tells C callers each field's bounds and default in the
// field's comment.
TEST(ParamTable, PublicHeaderCommentsGiveTheRowsBoundsAndDefaults) {
    const std::string path = std::string(KALVO_SOURCE_ROOT) + "/include/kalvo.h";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // Skips instead of failing, so the test binary can run where the source tree is absent.
    if (!file) GTEST_SKIP() << "the sources are not readable here: " << path;
    std::string header;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) {
        header.append(buffer, n);
    }
    std::fclose(file);
    for (const param_info& p : param_table) {
        SCOPED_TRACE(p.name);
        // The leading space and the semicolon keep a short name from matching the end of a longer
        // one: " Y;" is not found in " grainY;".
        const std::size_t at = header.find(" " + std::string(p.name) + ";");
        ASSERT_NE(at, std::string::npos);
        const std::size_t open = header.find("/* ", at);
        // Cuts out the text between the comment marks. With the opening mark at 100 and the
        // closing one at 120, it takes 17 characters from 103.
        const std::string comment = header.substr(open + 3, header.find(" */", open) - open - 3);
        // Goes through an integer because to_string on a double would give "0.000000" instead of
        // "0".
        const std::string def = std::to_string(static_cast<int64_t>(p.default_value));
        std::string expected;
        switch (p.kind) {
            case param_kind::boolean:
                expected = p.default_value != 0 ? "default true" : "default false";
                break;
            case param_kind::real:
                expected = "default " + def + ".0";
                // Makes sure the integer conversion above dropped no fraction, since the expected
                // text always ends in ".0".
                EXPECT_EQ(p.default_value, static_cast<double>(static_cast<int64_t>(p.default_value)));
                break;
            case param_kind::depth:
                // For a depth, -1 is written apart from the range and must be the default, which
                // the comment marks with "(default)" instead of a "default" number.
                expected = std::to_string(p.min) + ".." + std::to_string(p.max) + ", or -1";
                EXPECT_EQ(p.default_value, -1);
                EXPECT_NE(comment.find("(default)"), std::string::npos) << comment;
                break;
            default:
                // A row without real limits reads "any, default 0" when its default is 0, others
                // read like "0..10, default 0".
                expected = (p.min == INT32_MIN && p.max == INT32_MAX
                                ? std::string("any")
                                : std::to_string(p.min) + ".." + std::to_string(p.max)) +
                           ", default " + def;
                break;
        }
        // Only the start has to match, so a header comment may go on with free text.
        EXPECT_EQ(comment.substr(0, expected.size()), expected) << comment;
    }
}

// --- AviSynth -------------------------------------------------------------------

// One argument of an AviSynth argument string: its name ("" for the clip)
// and type letter.
struct avs_argument {
    std::string name;
    char type;
};

// Turns "c[range]i" into an unnamed 'c' and a "range" of type 'i'. Each bracket must be closed and
// followed by a type letter. A type is one character, so a repeat sign such as '+' would be split
// off as an argument of its own.
std::vector<avs_argument> split_avs(const std::string& text) {
    std::vector<avs_argument> out;
    for (std::size_t i = 0; i < text.size();) {
        std::string name;
        if (text[i] == '[') {
            const std::size_t close = text.find(']', i);
            name = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        out.push_back({name, text[i]});
        ++i;
    }
    return out;
}

// Arguments of which only one position is defined.
class one_avs_argument final : public kalvo::avisynth::arguments {
public:
    one_avs_argument(int index, double value) : index_(index), value_(value) {}
    bool defined(int index) const override { return index == index_; }
    int64_t as_integer(int) const override { return static_cast<int64_t>(value_); }
    bool as_bool(int) const override { return value_ != 0; }
    double as_float(int) const override { return value_; }
    const char* as_string(int) const override { return ""; }

private:
    int index_;
    double value_;
};

TEST(ParamTable, AviSynthArgumentsFollowTheRows) {
    const std::vector<avs_argument> args = split_avs(kalvo::avisynth::argument_string);
    // Must stop the test on a mismatch, because the rows' positions index this list below.
    ASSERT_EQ(args.size(), static_cast<std::size_t>(kalvo::avisynth::argument_count));
    for (const param_info& p : param_table) {
        SCOPED_TRACE(p.name);
        const avs_argument& a = args[static_cast<std::size_t>(p.avs_position)];
        EXPECT_EQ(a.name, p.name);
        // Each integer kind, thresholds and depths included, is passed as 'i'.
        const char type = p.kind == param_kind::boolean ? 'b' : p.kind == param_kind::real ? 'f' : 'i';
        EXPECT_EQ(a.type, type);
        // The argument at the row's position reaches the row's field alone.
        const sample_value v = other_value(p);
        _kalvo_params_t record = defaults();
        kalvo::avisynth::message error;
        EXPECT_TRUE(kalvo::avisynth::read_params(one_avs_argument(p.avs_position, v.number),
                                                 &record, &error));
        EXPECT_TRUE(same_record(record, with_field(defaults(), p, v.number)));
    }
    // The host's own arguments keep their places.
    EXPECT_EQ(args[kalvo::avisynth::arg_clip].type, 'c');
    EXPECT_EQ(args[kalvo::avisynth::arg_mt].name, "mt");
    EXPECT_EQ(args[kalvo::avisynth::arg_input_depth].name, "input_depth");
    EXPECT_EQ(args[kalvo::avisynth::arg_preset].name, "preset");
    // The string scripts depend on.
    EXPECT_STREQ(kalvo::avisynth::argument_string,
                 "c[range]i[Y]i[Cb]i[Cr]i[grainY]i[grainC]i[sample_mode]i[seed]i[blur_first]b"
                 "[dynamic_grain]b[opt]i[mt]b[dither_algo]i[keep_tv_range]b[input_depth]i"
                 "[output_depth]i[random_algo_ref]i[random_algo_grain]i[random_param_ref]f"
                 "[random_param_grain]f[preset]s");
}

// --- VapourSynth ----------------------------------------------------------------

// Arguments of which only one name is set.
class one_vs_argument final : public kalvo_vs::argument_source {
public:
    one_vs_argument(std::string name, double value) : name_(std::move(name)), value_(value) {}
    int64_t get_int(const char* name, int* error) const override {
        *error = name_ == name ? 0 : kalvo_vs::error_unset;
        return static_cast<int64_t>(value_);
    }
    double get_float(const char* name, int* error) const override {
        *error = name_ == name ? 0 : kalvo_vs::error_unset;
        return value_;
    }
    // Strings are never set, so the preset stays out of the result.
    const char* get_data(const char*, int* error) const override {
        *error = kalvo_vs::error_unset;
        return nullptr;
    }

private:
    std::string name_;
    double value_;
};

TEST(ParamTable, VapourSynthArgumentsFollowTheRows) {
    for (const char* text : {kalvo_vs::deband_args_api3, kalvo_vs::deband_args_api4}) {
        const std::string all = text;
        std::vector<std::string> entries;
        // Every entry, the last included, must end in ';'. Without it find returns npos, and end +
        // 1 wraps to 0 and starts over.
        for (std::size_t i = 0; i < all.size();) {
            const std::size_t end = all.find(';', i);
            entries.push_back(all.substr(i, end - i));
            i = end + 1;
        }
        // The rows plus the clip in front and the preset at the end: 18 + 2 = 20.
        ASSERT_EQ(entries.size(), kalvo::param_count + 2);
        EXPECT_EQ(entries.front().rfind("clip:", 0), 0u);
        EXPECT_EQ(entries.back(), "preset:data:opt");
        for (std::size_t i = 0; i < kalvo::param_count; ++i) {
            const param_info& p = param_table[i];
            // Entries follow table order, shifted by one for the clip, whereas AviSynth places
            // come from avs_position. Booleans are declared as int here.
            EXPECT_EQ(entries[i + 1], std::string(p.vs_name) +
                                          (p.kind == param_kind::real ? ":float:opt" : ":int:opt"));
        }
    }
    kalvo_vs::clip_description clip{};
    clip.has_format = true;
    clip.integer_samples = true;
    clip.bits_per_sample = 8;
    clip.subsampling_w = clip.subsampling_h = 1;
    clip.width = clip.height = 32;
    clip.num_frames = 4;
    for (const param_info& p : param_table) {
        SCOPED_TRACE(p.vs_name);
        const sample_value v = other_value(p);
        // Left uninitialised on purpose of the comparison below: prepare_stream has to fill the
        // whole record itself, starting from the defaults.
        _kalvo_params_t record;
        _kalvo_video_info_t vi;
        char message[kalvo_vs::message_size] = {};
        ASSERT_TRUE(kalvo_vs::prepare_stream(clip, one_vs_argument(p.vs_name, v.number), &record,
                                             &vi, message))
            << message;
        // The output depth defaults to the clip's.
        _kalvo_params_t expected = with_field(defaults(), p, v.number);
        // Becomes 8, the clip's bit depth, for rows other than output_depth. That row's own sample
        // is not -1, so it must come through unchanged.
        if (expected.output_depth == -1) expected.output_depth = 8;
        EXPECT_TRUE(same_record(record, expected));
    }
}

}  // namespace
