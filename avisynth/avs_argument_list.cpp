// The argument string of the four script functions, built at compile time
// from the parameter table and the host's own arguments, with a check that
// every position holds exactly one argument.
#include "avisynth/avs_argument_list.h"

#include <array>
#include <cstddef>

#include "core/param_table.h"

namespace kalvo::avisynth {

namespace {

using kalvo::param_info;
using kalvo::param_kind;
using kalvo::param_table;

// An argument that is not a parameter of the record.
struct host_argument {
    int position;
    const char* name;  // empty for the clip, which has no name
    char type;
};

constexpr host_argument host_arguments[] = {
    {arg_clip, "", 'c'},
    {arg_mt, "mt", 'b'},
    {arg_input_depth, "input_depth", 'i'},
    {arg_preset, "preset", 's'},
};

constexpr char type_letter(param_kind kind) {
    return kind == param_kind::boolean ? 'b' : kind == param_kind::real ? 'f' : 'i';
}

constexpr std::size_t text_length(const char* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// The name and type letter of the argument at `position`; false when no
// argument has it.
constexpr bool argument_at(int position, const char** name, char* type) {
    for (const param_info& p : param_table) {
        if (p.avs_position == position) {
            *name = p.name;
            *type = type_letter(p.kind);
            return true;
        }
    }
    for (const host_argument& a : host_arguments) {
        if (a.position == position) {
            *name = a.name;
            *type = a.type;
            return true;
        }
    }
    return false;
}

// Every position from 0 to argument_count - 1 holds exactly one argument.
constexpr bool positions_are_complete() {
    int taken[argument_count] = {};
    for (const param_info& p : param_table) {
        if (p.avs_position < 0 || p.avs_position >= argument_count) return false;
        ++taken[p.avs_position];
    }
    for (const host_argument& a : host_arguments) {
        if (a.position < 0 || a.position >= argument_count) return false;
        ++taken[a.position];
    }
    for (int t : taken) {
        if (t != 1) return false;
    }
    return true;
}
static_assert(positions_are_complete(), "every argument position holds exactly one argument");

// "[name]t" for each argument in position order; the clip is "c" alone.
constexpr std::size_t argument_text_length() {
    std::size_t n = 0;
    for (int i = 0; i < argument_count; ++i) {
        const char* name = "";
        char type = 0;
        argument_at(i, &name, &type);
        const std::size_t length = text_length(name);
        n += length ? length + 3 : 1;
    }
    return n;
}

constexpr std::array<char, argument_text_length() + 1> make_argument_text() {
    std::array<char, argument_text_length() + 1> text{};
    std::size_t n = 0;
    for (int i = 0; i < argument_count; ++i) {
        const char* name = "";
        char type = 0;
        argument_at(i, &name, &type);
        if (*name) {
            text[n++] = '[';
            while (*name) text[n++] = *name++;
            text[n++] = ']';
        }
        text[n++] = type;
    }
    text[n] = '\0';
    return text;
}

constexpr std::array<char, argument_text_length() + 1> argument_text = make_argument_text();

}  // namespace

const char* const argument_string = argument_text.data();

}  // namespace kalvo::avisynth
