// Parameter strings (name=value pairs) and presets.
#include "core/param_string.h"

#include "core/integer_text.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace kalvo {

namespace {

// Comparing with the character range keeps the answer independent of the process locale, and a
// negative char is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Both pointers must lie in the same text with begin <= end; a negative difference would turn into
// a huge size.
std::string_view view(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The null entry is what stops value_in_list. "1" is matched here as a word, not as a number, so
// "01" or "2" is no boolean.
const char* const true_words[] = {"true", "t", "yes", "y", "1", nullptr};
const char* const false_words[] = {"false", "f", "no", "n", "0", nullptr};

// The context must point to the record being filled, since the cast back from void* is unchecked.
int set_param_callback(void* context, std::string_view name, std::string_view value) {
    return set_param_by_name(static_cast<_kalvo_params_t*>(context), name, value);
}

// In names mode the whole token arrives as the value. Each preset name therefore starts a nested
// parse in pairs mode on the same record.
int preset_callback(void* context, std::string_view /*name*/, std::string_view value) {
    return apply_preset(static_cast<_kalvo_params_t*>(context), value);
}

}  // namespace

bool value_in_list(std::string_view text, const char* const* words) {
    for (; *words; ++words) {
        if (equal_ignoring_ascii_case(text, *words)) {
            return true;
        }
    }
    return false;
}

int convert_integer(std::string_view text, int32_t* result, std::size_t* consumed) {
    const integer_prefix p = read_integer_prefix(text, signed_syntax);
    *result = 0;
    *consumed = p.consumed;
    if (p.status == integer_status::not_a_number) {
        return RESULT_SUCCESS;  // no number: nothing is consumed
    }
    // The bounds are tested before the narrowing cast: "2147483648" is refused here instead of
    // wrapping to a negative number. The consumed count stays set on this path.
    if (p.status == integer_status::out_of_range || p.value < INT32_MIN || p.value > INT32_MAX) {
        return RESULT_VALUE_OUT_OF_RANGE;
    }
    *result = static_cast<int32_t>(p.value);
    return RESULT_SUCCESS;
}

// The end of a run of digits (hexadecimal ones when `hex`) from `p`.
const char* skip_digits(const char* p, const char* end, bool hex) {
    // The end test must come first, because a view has no terminating zero to stop at.
    while (p != end && (hex ? is_hex_digit(*p) : is_digit(*p))) {
        ++p;
    }
    return p;
}

int convert_real(std::string_view text, double* result, std::size_t* consumed) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    *result = 0.0;
    *consumed = 0;
    // The number is read in two steps: first its extent by the grammar
    //   [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]
    //   [sign] 0x (hex [. hex] | . hex) [(p|P) [sign] digits]
    // (an exponent without digits is not part of the number, and "0x"
    // without a hexadecimal digit is the number 0), then its value, by the
    // standard conversion of exactly that extent.
    const char* p = begin;
    bool negative = false;
    // The sign is taken off here because std::from_chars accepts no leading "+"; it is put back on
    // the finished value.
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    bool hex = false;
    // The length tests guard p[2] and p[3]. A bare "0x" stays decimal: only "0" is consumed, and
    // the setter then refuses the leftover "x". The prefix is skipped because std::from_chars does
    // not take it in hex format.
    if (end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        (is_hex_digit(p[2]) || (p[2] == '.' && end - p >= 4 && is_hex_digit(p[3])))) {
        hex = true;
        p += 2;
    }
    const char* const digits = p;
    const char* q = skip_digits(p, end, hex);
    bool any_digit = q != p;
    // Digits on either side of the point are enough: "5." and ".5" are numbers, "." alone is not.
    if (q != end && *q == '.') {
        const char* const fraction = q + 1;
        q = skip_digits(fraction, end, hex);
        any_digit = any_digit || q != fraction;
    }
    if (!any_digit) {
        return RESULT_SUCCESS;  // no number: nothing is consumed
    }
    // "e" is itself a hexadecimal digit, so a hexadecimal exponent needs "p": "0x1e5" is 485, with
    // no exponent.
    if (q != end && ascii_lower(*q) == (hex ? 'p' : 'e')) {
        const char* e = q + 1;
        if (e != end && (*e == '+' || *e == '-')) {
            ++e;
        }
        const char* const exponent_end = skip_digits(e, end, false);
        // For "1e+" q stays at the "e", so one byte is consumed and the rest is left for the
        // caller to judge.
        if (exponent_end != e) {
            q = exponent_end;
        }
    }
    double value = 0.0;
    const std::from_chars_result r = std::from_chars(
        digits, q, value, hex ? std::chars_format::hex : std::chars_format::general);
    *consumed = static_cast<std::size_t>(q - begin);
    if (r.ec == std::errc::result_out_of_range) {
        return RESULT_VALUE_OUT_OF_RANGE;
    }
    if (r.ec != std::errc{} || r.ptr != q) {
        // The grammar above is the conversion's own; a difference would be
        // a fault of the standard library, and is refused, never guessed at.
        *consumed = 0;
        return RESULT_SUCCESS;
    }
    *result = negative ? -value : value;
    return RESULT_SUCCESS;
}

// The checks run in a fixed order: name, empty value, conversion, leftover text, field range. The
// store comes last, so a refused value leaves the field as it was.
int set_param_by_name(_kalvo_params_t* params, std::string_view name, std::string_view value) {
    const param_info* field = find_param(name);
    if (!field) {
        return RESULT_NOT_FOUND;
    }
    // A value is its whole text: an empty one is no number and no word.
    if (value.empty()) {
        return RESULT_INVALID_VALUE;
    }
    std::size_t consumed = 0;
    switch (field->kind) {
        case param_kind::integer:
        case param_kind::threshold:
        case param_kind::depth: {
            // The range error of the conversion (beyond 32 bits) counts
            // before the whole-value test, the parameter's own rule
            // (core/param_table.h) after it.
            int32_t number = 0;
            // So "99999999999x" is out of range, while "12x" is an invalid value.
            if (convert_integer(value, &number, &consumed) != RESULT_SUCCESS) {
                return RESULT_VALUE_OUT_OF_RANGE;
            }
            if (consumed != value.size()) {
                return RESULT_INVALID_VALUE;
            }
            // Without this test a threshold of 65536 would be cut to 0 by the 16-bit store.
            // Creation's narrower bounds are not applied here: "600" is stored for Y although its
            // max is 511.
            if (!fits_field(*field, number)) {
                return RESULT_VALUE_OUT_OF_RANGE;
            }
            store_argument(*params, *field, number);
            return RESULT_SUCCESS;
        }
        case param_kind::real: {
            double number = 0.0;
            if (convert_real(value, &number, &consumed) != RESULT_SUCCESS) {
                return RESULT_VALUE_OUT_OF_RANGE;
            }
            if (consumed != value.size() || !is_finite_real(number)) {
                return RESULT_INVALID_VALUE;
            }
            store_real(*params, *field, number);
            return RESULT_SUCCESS;
        }
        case param_kind::boolean:
            if (value_in_list(value, true_words)) {
                store_integer(*params, *field, 1);
                return RESULT_SUCCESS;
            }
            if (value_in_list(value, false_words)) {
                store_integer(*params, *field, 0);
                return RESULT_SUCCESS;
            }
            return RESULT_INVALID_VALUE;
    }
    return RESULT_INVALID_VALUE;
}

int apply_preset(_kalvo_params_t* params, std::string_view name) {
    // A preset goes through the same setter as a user's string and changes only the fields it
    // names. "low/nograin" thus leaves the thresholds at 32 and both grain strengths at 0.
    for (const preset_entry& entry : preset_table) {
        if (equal_ignoring_ascii_case(name, entry.name)) {
            return parse_param_string(entry.param_string, parse_mode::pairs, set_param_callback,
                                      params);
        }
    }
    return RESULT_NOT_FOUND;
}

// One pass over the text, with the terminating zero treated as a last separator so that the final
// token needs no code of its own. In pairs mode "y=32/cb" delivers ("y", "32"), then fails on "cb"
// with offset 5.
parse_status parse_param_string_at(const char* text, parse_mode mode, param_callback callback,
                                   void* context) {
    const char* token = text;      // start of the current token
    const char* equals = nullptr;  // its first "=" (pairs mode)
    for (const char* p = text;; ++p) {
        const char c = *p;
        // Later "=" characters belong to the value: "a=b=c" gives the name "a" and the value
        // "b=c".
        if (c == '=' && mode == parse_mode::pairs && !equals) {
            // An empty name is refused before the callback sees it.
            if (p == token) {
                return {RESULT_NOT_FOUND, static_cast<std::size_t>(token - text)};
            }
            equals = p;
            continue;
        }
        if (c != '\0' && !is_param_separator(c)) {
            continue;
        }
        // The token [token, p) is complete.
        int code = RESULT_SUCCESS;
        if (mode == parse_mode::pairs) {
            // An empty value, as in "y=", still reaches the callback. Empty tokens, from doubled
            // or trailing separators, are skipped in both modes.
            if (equals) {
                code = callback(context, view(token, equals), view(equals + 1, p));
            } else if (p != token) {
                code = RESULT_MALFORMED_PAIR;
            }
        } else if (p != token) {
            code = callback(context, std::string_view(), view(token, p));
        }
        if (code != RESULT_SUCCESS) {
            return {code, static_cast<std::size_t>(token - text)};
        }
        // Tested only after the token's code, so a failing last token is not reported as success.
        if (c == '\0') {
            return {RESULT_SUCCESS, static_cast<std::size_t>(p - text)};
        }
        token = p + 1;
        // A stale pointer would hide the next token's own "=" and put the end of its name before
        // its start.
        equals = nullptr;
    }
}

int parse_param_string(const char* text, parse_mode mode, param_callback callback, void* context) {
    return parse_param_string_at(text, mode, callback, context).code;
}

}  // namespace kalvo

extern "C" KALVO_API int kalvo_params_fill_preset(_kalvo_params_t* params, const char* preset,
                                                  int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (!params || !preset) {
        return RESULT_INVALID_ARGUMENT;
    }
    return kalvo::parse_param_string(preset, kalvo::parse_mode::names, kalvo::preset_callback,
                                     params);
}

// Only the named fields are written, so the others must already hold values, for instance from
// kalvo_params_init_defaults. After a failure the record may be partly changed.
extern "C" KALVO_API int kalvo_params_fill_by_string(_kalvo_params_t* params,
                                                     const char* param_string,
                                                     int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (!params || !param_string) {
        return RESULT_INVALID_ARGUMENT;
    }
    return kalvo::parse_param_string(param_string, kalvo::parse_mode::pairs,
                                     kalvo::set_param_callback, params);
}
