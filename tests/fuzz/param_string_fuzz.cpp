// Fuzzes kalvo_params_fill_by_string and kalvo_params_fill_preset with the
// same text and checks, besides the sanitizers' findings:
// - the code is one the function may return;
// - the internal parse reports the same code and record, and where the
//   failing token starts;
// - a failing text leaves the record exactly as parsing only the tokens
//   before the failing one does, and those tokens succeed;
// - the failing token, applied on its own to that record, fails with the same
//   code and changes nothing;
// - applying the tokens one call at a time, split here independently, gives
//   the same code, the same failing token and the same record;
// - the two number conversions read a text that starts with neither white
//   space nor a word (infinity, NaN) as the C library's strtol and strtod do
//   in the "C" locale (which this program never leaves): the same length,
//   value and range error, except that a non-zero result no larger than the
//   smallest normal double is no range error here (the C library reports one
//   when such a value is inexact); a text that starts with either is no
//   number at all, and every real read is finite.
#include <cerrno>
#include <cfloat>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/integer_text.h"
#include "core/param_string.h"
#include "include/kalvo.h"

namespace {

using fill_fn = int (*)(_kalvo_params_t*, const char*, int);

void require(bool condition, const char* what, const char* text) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\ntext: \"%s\"\n", what, text);
        std::abort();
    }
}

_kalvo_params_t defaults() {
    _kalvo_params_t p;
    kalvo_params_init_defaults(&p, INTERFACE_VERSION);
    return p;
}

bool same(const _kalvo_params_t& a, const _kalvo_params_t& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

bool is_separator(char c) { return c == ',' || c == '/' || c == ':'; }

// [begin, end) of the text in a block of exactly its size plus the zero, so
// that a read past the zero is caught.
std::unique_ptr<char[]> exact_copy(const char* begin, std::size_t size) {
    std::unique_ptr<char[]> copy(new char[size + 1]);
    if (size != 0) {
        std::memcpy(copy.get(), begin, size);
    }
    copy[size] = '\0';
    return copy;
}

int set_callback(void* context, std::string_view name, std::string_view value) {
    return kalvo::set_param_by_name(static_cast<_kalvo_params_t*>(context), name, value);
}

int preset_callback(void* context, std::string_view, std::string_view value) {
    return kalvo::apply_preset(static_cast<_kalvo_params_t*>(context), value);
}

void check(const char* text, std::size_t length, kalvo::parse_mode mode) {
    const bool pairs = mode == kalvo::parse_mode::pairs;
    const fill_fn fill = pairs ? kalvo_params_fill_by_string : kalvo_params_fill_preset;

    _kalvo_params_t whole = defaults();
    const int code = fill(&whole, text, INTERFACE_VERSION);
    if (pairs) {
        require(code == RESULT_SUCCESS || code == RESULT_NOT_FOUND || code == RESULT_INVALID_VALUE ||
                    code == RESULT_VALUE_OUT_OF_RANGE || code == RESULT_MALFORMED_PAIR,
                "fill_by_string code", text);
    } else {
        require(code == RESULT_SUCCESS || code == RESULT_NOT_FOUND, "fill_preset code", text);
    }

    _kalvo_params_t again = defaults();
    const kalvo::parse_status status = kalvo::parse_param_string_at(
        text, mode, pairs ? set_callback : preset_callback, &again);
    require(status.code == code, "internal parse code", text);
    require(same(again, whole), "internal parse record", text);

    if (code == RESULT_SUCCESS) {
        require(status.failed_offset == length, "offset on success", text);
    } else {
        const std::size_t offset = status.failed_offset;
        require(offset < length, "failing token inside the text", text);
        require(offset == 0 || is_separator(text[offset - 1]), "failing token starts a token",
                text);

        // The tokens before the failing one, on their own.
        const auto prefix = exact_copy(text, offset);
        _kalvo_params_t before = defaults();
        require(fill(&before, prefix.get(), INTERFACE_VERSION) == RESULT_SUCCESS,
                "the tokens before the failing one succeed", text);
        require(same(before, whole), "failure leaves the record of the tokens before it", text);

        // The failing token alone changes nothing.
        std::size_t end = offset;
        while (end < length && !is_separator(text[end])) {
            ++end;
        }
        const auto token = exact_copy(text + offset, end - offset);
        _kalvo_params_t after = before;
        require(fill(&after, token.get(), INTERFACE_VERSION) == code,
                "the failing token alone fails alike", text);
        require(same(after, before), "the failing token changes nothing", text);
    }

    // One call per token, split independently of the library's tokenizer.
    _kalvo_params_t stepwise = defaults();
    int step_code = RESULT_SUCCESS;
    std::size_t step_offset = length;
    for (std::size_t start = 0; start <= length;) {
        std::size_t end = start;
        while (end < length && !is_separator(text[end])) {
            ++end;
        }
        const auto token = exact_copy(text + start, end - start);
        step_code = fill(&stepwise, token.get(), INTERFACE_VERSION);
        if (step_code != RESULT_SUCCESS) {
            step_offset = start;
            break;
        }
        start = end + 1;
    }
    require(step_code == code, "token by token: code", text);
    require(step_offset == status.failed_offset, "token by token: failing token", text);
    require(same(stepwise, whole), "token by token: record", text);
}

bool starts_with_space(const char* text) {
    return std::isspace(static_cast<unsigned char>(text[0])) != 0;
}

// Whether the C library's conversions may read `text` the way the library
// does: the library takes no white space before a number, and no infinity or
// NaN (a word, after at most one sign).
bool plain_number_start(const char* text) {
    if (starts_with_space(text)) {
        return false;
    }
    const char c = text[0] == '+' || text[0] == '-' ? text[1] : text[0];
    return c != 'i' && c != 'I' && c != 'n' && c != 'N';
}

void check_conversions(const char* text, std::size_t length) {
    const bool spaced = starts_with_space(text);
    char* end = nullptr;
    errno = 0;
    const long expected_integer = std::strtol(text, &end, 10);
    const bool integer_range = errno == ERANGE || expected_integer < INT32_MIN ||
                               expected_integer > INT32_MAX;
    int32_t integer = 0;
    std::size_t consumed = 0;
    const int integer_code =
        kalvo::convert_integer(std::string_view(text, length), &integer, &consumed);
    if (spaced) {
        require(consumed == 0 && integer_code == RESULT_SUCCESS, "integer: no white space", text);
    } else {
        require(consumed == static_cast<std::size_t>(end - text), "integer: length", text);
        require(integer_code == (integer_range ? RESULT_VALUE_OUT_OF_RANGE : RESULT_SUCCESS),
                "integer: range", text);
        require(integer_range || integer == expected_integer, "integer: value", text);
    }

    // The one reader itself, over the whole 64-bit range.
    errno = 0;
    const long long expected_wide = std::strtoll(text, &end, 10);
    const bool wide_range = errno == ERANGE;
    const kalvo::integer_prefix wide =
        kalvo::read_integer_prefix(std::string_view(text, length), kalvo::signed_syntax);
    if (!spaced) {
        require(wide.consumed == static_cast<std::size_t>(end - text), "wide integer: length",
                text);
        require((wide.status == kalvo::integer_status::out_of_range) == wide_range,
                "wide integer: range", text);
        require(wide.status != kalvo::integer_status::ok || wide.value == expected_wide,
                "wide integer: value", text);
    } else {
        require(wide.consumed == 0, "wide integer: no white space", text);
    }

    double real = 0.0;
    const int real_code = kalvo::convert_real(std::string_view(text, length), &real, &consumed);
    if (!plain_number_start(text)) {
        require(consumed == 0 && real_code == RESULT_SUCCESS, "real: no space, infinity or NaN",
                text);
        return;
    }
    errno = 0;
    const double expected_real = std::strtod(text, &end);
    const bool tiny = expected_real != 0.0 && std::fabs(expected_real) <= DBL_MIN;
    const bool real_range = errno == ERANGE && !tiny;
    require(consumed == static_cast<std::size_t>(end - text), "real: length", text);
    require(real_code == (real_range ? RESULT_VALUE_OUT_OF_RANGE : RESULT_SUCCESS), "real: range",
            text);
    if (!real_range) {
        require(std::isfinite(real), "real: finite", text);
        require(std::memcmp(&real, &expected_real, sizeof(real)) == 0, "real: value", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The text runs to the first zero byte of the input.
    const void* zero = size != 0 ? std::memchr(data, 0, size) : nullptr;
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - data) : size;
    const auto text = exact_copy(reinterpret_cast<const char*>(data), length);
    check(text.get(), length, kalvo::parse_mode::pairs);
    check(text.get(), length, kalvo::parse_mode::names);
    check_conversions(text.get(), length);
    return 0;
}
