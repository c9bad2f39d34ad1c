// Parameter strings and presets: the tokenizer shared by
// kalvo_params_fill_by_string and kalvo_params_fill_preset, the setter that
// maps a name and a text value onto a field of the record, and the preset
// lookup (the names, kinds and presets themselves are in core/param_table.h).
//
// Names and values travel as views into the caller's text: they are never
// copied, so a token of any length is handled exactly and without allocation.
// The views are not zero-terminated; everything that reads them stays inside
// their bounds.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/param_table.h"
#include "include/kalvo.h"

namespace kalvo {

enum class parse_mode {
    pairs,  // name=value tokens; the first "=" of a token splits it
    names,  // whole tokens, "=" is an ordinary character; the name is empty
};

// Receives one token. Returns a result code; non-zero stops the parse.
using param_callback = int (*)(void* context, std::string_view name, std::string_view value);

struct parse_status {
    int code;                   // RESULT_SUCCESS or the first non-zero code met
    std::size_t failed_offset;  // where the failing token starts; the text's length on success
};

// Splits the zero-terminated `text` at ",", "/" and ":" and hands the tokens,
// left to right, to `callback`. Tokens applied before a failing one stay
// applied. Reads nothing past the terminating zero.
int parse_param_string(const char* text, parse_mode mode, param_callback callback, void* context);

// The same parse, also telling where the failing token starts.
parse_status parse_param_string_at(const char* text, parse_mode mode, param_callback callback,
                                   void* context);

// Stores `value` into the field called `name` (ASCII case ignored).
// 5: unknown name; 6: value does not parse; 7: value does not fit.
int set_param_by_name(_kalvo_params_t* params, std::string_view name, std::string_view value);

// Applies the preset called `name` (ASCII case ignored) to the record; 5 when
// there is no such preset.
int apply_preset(_kalvo_params_t* params, std::string_view name);

// True when `text` equals one of `words` (ASCII case ignored); the list ends
// with a null entry.
bool value_in_list(std::string_view text, const char* const* words);

// The number readers of parameter values. A value is its whole text, read
// the same way whatever locale the process has set: an optional sign, then
// the number, and no white space anywhere. `consumed` is the number of bytes
// that form the number (0 when there is none).
// They return RESULT_SUCCESS or RESULT_VALUE_OUT_OF_RANGE; whether the whole
// text was used is for the caller to judge.
// Integers: base 10 (core/integer_text.h), the result must fit a signed
// 32-bit integer.
int convert_integer(std::string_view text, int32_t* result, std::size_t* consumed);
// Reals: finite numbers only, decimal or hexadecimal ("0x") with an optional
// exponent ("e" or "p", each with at most one sign of its own); no words
// such as "inf" or "nan". A range error is a number too large for a double
// or a non-zero number so small that it reads as zero.
int convert_real(std::string_view text, double* result, std::size_t* consumed);

}  // namespace kalvo
