// The command line of kalvo: options, operands, and the parameter record
// they make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/kalvo.h"

namespace kalvo_cli {

// One record parameter given as its own option, in command-line order.
struct parameter_setting {
    std::string option;  // as the user wrote its name, e.g. "--range"
    std::string value;   // text of the value
};

enum class progress_mode { automatic, on, off };

struct cli_options {
    std::string input;
    std::string output;
    std::vector<std::string> presets;        // --preset, in order
    std::vector<std::string> param_strings;  // --params, in order
    std::vector<parameter_setting> settings;
    // --second-pass: a second core, made from this parameter string alone,
    // runs over the first pass's result held at 16 bits.
    bool second_pass = false;
    std::string second_pass_params;
    int threads = 0;         // 0: one per processor
    int64_t num_frames = 0;  // 0: counted from the input
    int64_t first_frame = 0; // the film's index of the stream's first frame
    progress_mode progress = progress_mode::automatic;
    bool help = false;
    bool version = false;
};

// Largest --threads accepted.
constexpr int max_threads = 256;

// Reads the arguments after the program name. On failure returns false and
// a message naming the option and the value.
bool parse_command_line(const std::vector<std::string>& args, cli_options& out,
                        std::string& error);

// Builds the parameter record: the library's defaults, then the presets,
// then the parameter strings, then the single options. On failure returns
// false and a message naming what was refused.
bool build_parameters(const cli_options& options, _kalvo_params_t& params, std::string& error);

// Builds the second pass's record: the library's defaults, then the
// --second-pass string. The depth written is the output_depth of either
// record (-1 in both: the input's); `second.output_depth` is set to it when
// only `first` names it. Two different depths are refused, as is a value the
// library would refuse. (The first pass itself always writes 16 bits.)
bool build_second_pass_parameters(const cli_options& options, const _kalvo_params_t& first,
                                  _kalvo_params_t& second, std::string& error);

}  // namespace kalvo_cli
