// The reading of the script's arguments: every parameter argument into the
// record under its parameter's one rule (core/param_table.h), and the host's
// own arguments (mt, input_depth, preset).
#pragma once

#include <cstdint>

#include "avisynth/avs_argument_list.h"
#include "avisynth/avs_message.h"
#include "include/kalvo.h"

namespace kalvo::avisynth {

// The script's arguments, by position, as the host has checked their types.
// An integer is read whole: 64 bits where the host has 64-bit integers.
class arguments {
public:
    virtual bool defined(int index) const = 0;
    virtual int64_t as_integer(int index) const = 0;
    virtual bool as_bool(int index) const = 0;
    virtual double as_float(int index) const = 0;
    virtual const char* as_string(int index) const = 0;

protected:
    ~arguments() = default;
};

// Copies every defined parameter argument into the record, in the table's
// order. An integer that its field cannot hold as it is stops the reading:
// false, with "kalvo: Argument out of range: NAME = VALUE".
bool read_params(const arguments& args, _kalvo_params_t* params, message* error);

// What a script call asks of the filter: the record (defaults, then the
// preset, then the parameter arguments), the worker flag and, for the "_i"
// names, the input depth (8 when not given).
struct script_settings {
    _kalvo_params_t params{};
    bool mt = false;
    int input_depth = 8;
};

// Reads the arguments in that order; input_depth only for the "_i" names
// (`carried_in_bytes`), the others ignore it. False with the message on the
// first refusal: "kalvo: Invalid preset (code: %d)" or an integer out of
// range.
bool read_arguments(const arguments& args, bool carried_in_bytes, script_settings* settings,
                    message* error);

}  // namespace kalvo::avisynth
