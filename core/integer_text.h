// The one reader of decimal integers: parameter strings, the command line's
// options and the YUV4MPEG2 stream headers all read their numbers with it,
// each naming whether it takes a sign. A number is its whole text: no reader
// takes white space before or after it.
//
// Header only, like core/param_table.h: the command-line program compiles it
// itself, since the library exports nothing but its entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kalvo {

enum class integer_status {
    ok,
    not_a_number,  // no digits where the number should be, or characters after it
    out_of_range,  // a number, but outside the bounds asked for (or beyond 64 bits)
};

// The spellings a reader takes besides the decimal digits.
struct integer_syntax {
    bool sign;  // one "+" or "-" before the digits
};

// A sign and digits, nothing else: parameter strings and the command line's
// options.
inline constexpr integer_syntax signed_syntax{true};
// Digits only: the numbers of a YUV4MPEG2 header.
inline constexpr integer_syntax digits_syntax{false};

struct integer_prefix {
    integer_status status;  // ok, not_a_number (nothing read) or out_of_range (beyond 64 bits)
    int64_t value;          // the number when ok, else 0
    std::size_t consumed;   // bytes that form the number (sign, every digit); 0 for none
};

// Reads the number at the start of `text`. Every digit is consumed, also when
// the number is too large for 64 bits, so that the caller can tell a number
// too large from one followed by other characters.
constexpr integer_prefix read_integer_prefix(std::string_view text, integer_syntax syntax) {
    std::size_t i = 0;
    bool negative = false;
    if (syntax.sign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
        return {integer_status::not_a_number, 0, 0};
    }
    // The magnitude, up to 2^63 (the size of INT64_MIN).
    constexpr uint64_t limit = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    bool too_large = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (magnitude > (limit - digit) / 10) {
            too_large = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (too_large || (!negative && magnitude == limit)) {
        return {integer_status::out_of_range, 0, i};
    }
    const int64_t value = negative ? static_cast<int64_t>(0 - magnitude)
                                   : static_cast<int64_t>(magnitude);
    return {integer_status::ok, value, i};
}

// Reads `text` whole as one number in [min, max]: not_a_number when there
// is none or characters follow it, else out_of_range when it lies outside.
constexpr integer_status read_integer(std::string_view text, integer_syntax syntax, int64_t min,
                                      int64_t max, int64_t* value) {
    const integer_prefix p = read_integer_prefix(text, syntax);
    if (p.status == integer_status::not_a_number || p.consumed != text.size()) {
        return integer_status::not_a_number;
    }
    if (p.status == integer_status::out_of_range || p.value < min || p.value > max) {
        return integer_status::out_of_range;
    }
    *value = p.value;
    return integer_status::ok;
}

}  // namespace kalvo
