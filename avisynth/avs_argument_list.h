// The argument list of the four script functions: the clip, the parameters
// of core/param_table.h at their rows' positions, and the host's own
// arguments (mt, input_depth, preset).
#pragma once

namespace kalvo::avisynth {

// The argument string of all four functions, registered as it stands.
extern const char* const argument_string;

// Positions of the arguments that are not parameters of the record; each
// parameter's position is its row's.
enum argument_index {
    arg_clip = 0,
    arg_mt = 12,
    arg_input_depth = 15,
    arg_preset = 21,
    argument_count = 22,
};

}  // namespace kalvo::avisynth
