// The script's arguments into the parameter record and the filter's own
// settings.
#include "avisynth/avs_arguments.h"

#include <string>

#include "core/param_table.h"
#include "platform/platform.h"

namespace kalvo::avisynth {

namespace {

// The number is made into text first, so the format needs no 64-bit length; the temporary string
// lives until say returns.
void say_out_of_range(message* error, const char* name, int64_t value) {
    say(error, "kalvo: Argument out of range: %s = %s", name, std::to_string(value).c_str());
}

}  // namespace

// Arguments the script left out are skipped, so the record must already hold their values. After a
// refusal the parameters stored before it stay changed, so the record is then only partly read.
bool read_params(const arguments& args, _kalvo_params_t* params, message* error) {
    for (const param_info& p : param_table) {
        const int index = p.avs_position;
        if (!args.defined(index)) continue;
        switch (p.kind) {
            case param_kind::integer:
            case param_kind::threshold:
            case param_kind::depth: {
                // The parameter's one rule: stored as it is, never cut to
                // fit (a 64-bit 4294967301 is not a range of 5, a threshold
                // of 65600 not one of 64).
                const int64_t value = args.as_integer(index);
                if (!fits_field(p, value)) {
                    say_out_of_range(error, p.name, value);
                    return false;
                }
                store_argument(*params, p, value);
                break;
            }
            case param_kind::boolean:
                store_integer(*params, p, args.as_bool(index) ? 1 : 0);
                break;
            case param_kind::real: {
                const double value = args.as_float(index);
                // NaN and the infinities are refused before the field is written.
                if (!is_finite_real(value)) {
                    say(error, "kalvo: Argument %s must be a finite number, not %g", p.name, value);
                    return false;
                }
                store_real(*params, p, value);
                break;
            }
        }
    }
    return true;
}

bool read_arguments(const arguments& args, bool carried_in_bytes, script_settings* settings,
                    message* error) {
    // An mt given by the script wins either way; without one the flag is set only where there is
    // more than one processor.
    settings->mt = args.defined(arg_mt) ? args.as_bool(arg_mt) : platform::processor_count() > 1;

    _kalvo_params_t& params = settings->params;
    // The order matters, as each step overwrites the one before: with a preset and range=20, range
    // ends as 20 whatever the preset holds.
    kalvo_params_init_defaults(&params, INTERFACE_VERSION);
    if (args.defined(arg_preset)) {
        const int r = kalvo_params_fill_preset(&params, args.as_string(arg_preset), INTERFACE_VERSION);
        if (r != RESULT_SUCCESS) {
            say(error, "kalvo: Invalid preset (code: %d)", r);
            return false;
        }
    }
    if (!read_params(args, &params, error)) {
        return false;
    }
    // Set before the test, so the plain names end with 8 even when the script passes input_depth.
    settings->input_depth = 8;
    if (carried_in_bytes && args.defined(arg_input_depth)) {
        // A depth, like output_depth: a signed 32-bit value that creation
        // then judges.
        const int64_t depth = args.as_integer(arg_input_depth);
        // Tested before the cast, which would turn 4294967304 into 8; 2147483648 is refused, while
        // 16 passes unchanged.
        if (depth < INT32_MIN || depth > INT32_MAX) {
            say_out_of_range(error, "input_depth", depth);
            return false;
        }
        settings->input_depth = static_cast<int>(depth);
    }
    return true;
}

}  // namespace kalvo::avisynth
