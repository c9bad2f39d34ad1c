#include "tools/options.h"

#include <algorithm>
#include <iterator>

#include "core/integer_text.h"
#include "core/param_table.h"
#include "tools/parameter_text.h"

namespace kalvo_cli {

namespace {

using kalvo::param_info;
using kalvo::param_kind;
using kalvo::param_table;

// Every field of the parameter record is an option of its table row. Values
// go through the library's own setter under the row's name, so they accept
// the same words as parameter strings.
const param_info* find_parameter_option(const std::string& name) {
    for (const param_info& p : param_table) {
        if (name == p.option) {
            return &p;
        }
    }
    return nullptr;
}

// A decimal integer of optional sign and digits only, in [min, max].
bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    return kalvo::read_integer(text, kalvo::signed_syntax, min, max, &value) ==
           kalvo::integer_status::ok;
}

// The program's options besides the parameters' own: those that take a
// value, and those that take none.
const char* const value_options[] = {"preset",      "params",     "threads",
                                     "num-frames",  "first-frame", "second-pass"};
const char* const flag_options[] = {"progress", "no-progress", "help", "version"};

// Every long option's name, for the nearest one to a name mistyped.
std::vector<const char*> option_names() {
    std::vector<const char*> names;
    for (const param_info& p : param_table) {
        names.push_back(p.option);
    }
    names.insert(names.end(), std::begin(value_options), std::end(value_options));
    names.insert(names.end(), std::begin(flag_options), std::end(flag_options));
    return names;
}

std::vector<const char*> names_of_parameters() {
    std::vector<const char*> names;
    for (const param_info& p : param_table) {
        names.push_back(p.name);
    }
    return names;
}

std::vector<const char*> names_of_presets() {
    std::vector<const char*> names;
    for (const kalvo::preset_entry& preset : kalvo::preset_table) {
        names.push_back(preset.name);
    }
    return names;
}

// Whether `word` is one of the words the boolean parameters take, as the
// library reads them.
bool is_boolean_word(const std::string& word) {
    if (word.find_first_of(",/:=") != std::string::npos) {
        return false;
    }
    for (const param_info& p : param_table) {
        if (p.kind == param_kind::boolean) {
            _kalvo_params_t scratch;
            kalvo_params_init_defaults(&scratch, INTERFACE_VERSION);
            const std::string pair = std::string(p.name) + "=" + word;
            return kalvo_params_fill_by_string(&scratch, pair.c_str(), INTERFACE_VERSION) == RESULT_SUCCESS;
        }
    }
    return false;
}

// Why the library refused the token `pair` of the --params or --second-pass
// (`option`) string, in words that say what to write instead.
std::string pair_refusal(const std::string& pair, int code, const std::string& option) {
    const std::size_t equals = pair.find('=');
    const std::string name = pair.substr(0, equals);
    if (code == RESULT_MALFORMED_PAIR) {
        if (const kalvo::preset_entry* preset = find_preset(pair)) {
            return "\"" + pair + "\" is a preset, not a NAME=VALUE pair (" +
                   (option == "--params" ? "give it to --preset, or write its pairs "
                                         : "--preset sets the first pass only; write its pairs ") +
                   preset->param_string + ")";
        }
        if (const param_info* p = kalvo::find_param(pair)) {
            return "\"" + pair + "\" has no value (write " + p->name + "=" +
                   (p->kind == param_kind::boolean ? "yes" : "N") + ")";
        }
        return "\"" + pair + "\" is not a NAME=VALUE pair";
    }
    if (code == RESULT_NOT_FOUND && name.empty()) {
        return "\"" + pair + "\" has no name before its \"=\"";
    }
    if (code == RESULT_NOT_FOUND) {
        const char* near = nearest_word(name, names_of_parameters());
        return "unknown name \"" + name + "\" (" +
               (near ? "did you mean " + std::string(near) + "?" : "the names: " + parameter_names()) +
               ")";
    }
    if (code == RESULT_INVALID_VALUE) {
        const param_info* p = kalvo::find_param(name);
        return "invalid value \"" + pair.substr(equals + 1) + "\" for " + name +
               (p ? " (" + range_text(*p) + ")" : std::string());
    }
    if (code == RESULT_INVALID_INTERFACE_VERSION) {
        return "the library has another interface version";
    }
    return "refused by the library";
}

bool apply_setting(const parameter_setting& s, _kalvo_params_t& params, std::string& error) {
    const std::string name = s.option.substr(2);
    const param_info* p = find_parameter_option(name);
    if (!p) {
        error = "unknown option " + s.option;
        return false;
    }
    const std::string needed = "(" + range_text(*p) + ")";
    // The separators would start another pair in the parameter string.
    if (s.value.find_first_of(",/:=") != std::string::npos) {
        error = "invalid value \"" + s.value + "\" for " + s.option + " " + needed;
        return false;
    }
    const std::string pair = std::string(p->name) + "=" + s.value;
    const int code = kalvo_params_fill_by_string(&params, pair.c_str(), INTERFACE_VERSION);
    if (code == RESULT_VALUE_OUT_OF_RANGE) {
        error = "value " + s.value + " for " + s.option + " is out of range " + needed;
        return false;
    }
    if (code != RESULT_SUCCESS) {
        error = "invalid value \"" + s.value + "\" for " + s.option + " " + needed;
        return false;
    }
    if (!kalvo::value_accepted(params, *p)) {
        error = "value " + s.value + " for " + s.option + " is out of range " + needed;
        return false;
    }
    return true;
}

// The tokens of a parameter string or preset list, empty ones left out as
// the library skips them.
std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= text.size(); ++end) {
        if (end == text.size() || kalvo::is_param_separator(text[end])) {
            if (end > start) {
                tokens.push_back(text.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    return tokens;
}

// Applies a --params (or --second-pass) string pair by pair, so that a value
// outside what creation accepts is refused here, naming the pair's name and
// value as written. The library reads each pair as it would the whole
// string, and its code for the first failing pair is the string's.
bool apply_param_string(const std::string& text, _kalvo_params_t& params, std::string& error,
                        const char* option = "--params") {
    for (const std::string& pair : tokens_of(text)) {
        const int code = kalvo_params_fill_by_string(&params, pair.c_str(), INTERFACE_VERSION);
        // Either code means the name is known and the pair has its "=".
        if (code == RESULT_SUCCESS || code == RESULT_VALUE_OUT_OF_RANGE) {
            const std::size_t equals = pair.find('=');
            const std::string name = pair.substr(0, equals);
            const param_info* p = kalvo::find_param(name);
            if (p && (code != RESULT_SUCCESS || !kalvo::value_accepted(params, *p))) {
                error = option + (" \"" + text) + "\" refused: value " + pair.substr(equals + 1) +
                        " for " + name + " is out of range (" + range_text(*p) + ")";
                return false;
            }
        }
        if (code != RESULT_SUCCESS) {
            error = option + (" \"" + text) + "\" refused: " + pair_refusal(pair, code, option);
            return false;
        }
    }
    return true;
}

// Applies a --preset list preset by preset, so that a refusal names the one
// refused; the library applies a list the same way, from left to right.
bool apply_presets(const std::string& list, _kalvo_params_t& params, std::string& error) {
    for (const std::string& name : tokens_of(list)) {
        const int code = kalvo_params_fill_preset(&params, name.c_str(), INTERFACE_VERSION);
        if (code == RESULT_SUCCESS) {
            continue;
        }
        error = "--preset \"" + list + "\" refused: ";
        if (code != RESULT_NOT_FOUND) {
            error += "the library has another interface version";
        } else if (name.find('=') != std::string::npos) {
            error += "\"" + name + "\" is a NAME=VALUE pair, not a preset (give it to --params)";
        } else {
            const char* near = nearest_word(name, names_of_presets());
            error += "unknown preset \"" + name + "\" (" +
                     (near ? "did you mean " + std::string(near) + "?" : "the presets: " + preset_names()) +
                     ")";
        }
        return false;
    }
    return true;
}

bool needs_value(const std::string& name) {
    const param_info* p = find_parameter_option(name);
    if (p) {
        return p->kind != param_kind::boolean;
    }
    return std::find(std::begin(value_options), std::end(value_options), name) != std::end(value_options);
}

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, cli_options& out,
                        std::string& error) {
    cli_options o;
    std::vector<std::string> operands;
    bool options_done = false;
    std::string flag_before_operand;  // a boolean flag given bare before an operand
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            error = "unknown option " + arg + " (see kalvo --help)";
            return false;
        }
        const std::size_t eq = arg.find('=');
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string option = "--" + name;
        bool has_value = eq != std::string::npos;
        std::string value = has_value ? arg.substr(eq + 1) : std::string();

        // A flag takes no value of its own: a boolean word right after it
        // was meant as the value of its parameter, written after an "=".
        // (A file of that name is written ./WORD.)
        const std::string next = i + 1 < args.size() ? args[i + 1] : std::string();
        const bool next_is_operand = !next.empty() && next[0] != '-';
        const auto stray_word = [&](const std::string& instead) {
            error = option + " takes no separate value: write " + instead + " (a file called \"" +
                    next + "\" is ./" + next + ")";
            return false;
        };
        const auto bare_flag = [&]() {
            if (next_is_operand && flag_before_operand.empty()) {
                flag_before_operand = option;
            }
        };

        // --no-NAME for the boolean parameters and --no-progress.
        if (name.compare(0, 3, "no-") == 0 && !has_value) {
            const std::string base = name.substr(3);
            const param_info* p = find_parameter_option(base);
            if (p && p->kind == param_kind::boolean) {
                if (next_is_operand && is_boolean_word(next)) {
                    return stray_word("--" + base + "=" + next);
                }
                bare_flag();
                o.settings.push_back({"--" + base, "false"});
                continue;
            }
            if (base == "progress") {
                if (next_is_operand && is_boolean_word(next)) {
                    return stray_word("--progress or --no-progress");
                }
                o.progress = progress_mode::off;
                continue;
            }
        }
        if (name == "progress" && !has_value) {
            if (next_is_operand && is_boolean_word(next)) {
                return stray_word("--progress or --no-progress");
            }
            o.progress = progress_mode::on;
            continue;
        }

        const param_info* p = find_parameter_option(name);
        if (!p && !needs_value(name)) {
            const char* near = nearest_word(name, option_names());
            error = "unknown option " + option + " (" +
                    (near ? "did you mean --" + std::string(near) + "? " : "") + "see kalvo --help)";
            return false;
        }
        if (p && p->kind == param_kind::boolean && !has_value) {
            if (next_is_operand && is_boolean_word(next)) {
                return stray_word(option + "=" + next);
            }
            bare_flag();
            o.settings.push_back({option, "true"});
            continue;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = "option " + option + " needs a value";
                return false;
            }
            value = args[++i];
        }
        if (p) {
            o.settings.push_back({option, value});
        } else if (name == "preset") {
            o.presets.push_back(value);
        } else if (name == "params") {
            o.param_strings.push_back(value);
        } else if (name == "second-pass") {
            // One second pass: a third made banding worse where it was measured.
            if (o.second_pass) {
                error = "--second-pass is given twice (\"" + o.second_pass_params + "\" and \"" +
                        value + "\"): kalvo runs at most two passes";
                return false;
            }
            o.second_pass = true;
            o.second_pass_params = value;
        } else if (name == "threads") {
            int64_t n = 0;
            if (!parse_int(value, 1, max_threads, n)) {
                error = "invalid value \"" + value + "\" for --threads (1 to " +
                        std::to_string(max_threads) + ")";
                return false;
            }
            o.threads = static_cast<int>(n);
        } else if (name == "num-frames") {
            int64_t n = 0;
            if (!parse_int(value, 1, INT32_MAX, n)) {
                error = "invalid value \"" + value + "\" for --num-frames (1 to " +
                        std::to_string(INT32_MAX) + ")";
                return false;
            }
            o.num_frames = n;
        } else if (name == "first-frame") {
            int64_t n = 0;
            if (!parse_int(value, 0, INT32_MAX - 1, n)) {
                error = "invalid value \"" + value + "\" for --first-frame (0 to " +
                        std::to_string(INT32_MAX - 1) + ")";
                return false;
            }
            o.first_frame = n;
        }
    }
    if (!o.help && !o.version) {
        if (operands.size() < 2) {
            error = operands.empty() ? "missing INPUT and OUTPUT (usage: kalvo [options] INPUT OUTPUT)"
                                     : "missing OUTPUT (usage: kalvo [options] INPUT OUTPUT)";
            return false;
        }
        if (operands.size() > 2) {
            error = "unexpected argument \"" + operands[2] +
                    "\" (usage: kalvo [options] INPUT OUTPUT)";
            if (!flag_before_operand.empty()) {
                error += "; " + flag_before_operand + " takes its value after \"=\", as in " +
                         flag_before_operand + "=no";
            }
            return false;
        }
        o.input = operands[0];
        o.output = operands[1];
        // A chunk matches the film only with the film's frame count, and its
        // first frame lies inside the film.
        if (o.first_frame > 0 && o.num_frames == 0) {
            error = "--first-frame " + std::to_string(o.first_frame) +
                    " needs --num-frames N with the frame count of the whole film, which seeds "
                    "the random tables";
            return false;
        }
        if (o.first_frame > 0 && o.first_frame >= o.num_frames) {
            error = "--first-frame " + std::to_string(o.first_frame) +
                    " is not below --num-frames " + std::to_string(o.num_frames) +
                    " (frames of the film count from 0)";
            return false;
        }
    }
    out = o;
    return true;
}

bool build_parameters(const cli_options& options, _kalvo_params_t& params, std::string& error) {
    if (kalvo_params_init_defaults(&params, INTERFACE_VERSION) != RESULT_SUCCESS) {
        error = "the library has another interface version";
        return false;
    }
    for (const std::string& list : options.presets) {
        if (!apply_presets(list, params, error)) {
            return false;
        }
    }
    for (const std::string& text : options.param_strings) {
        if (!apply_param_string(text, params, error)) {
            return false;
        }
    }
    for (const parameter_setting& s : options.settings) {
        if (!apply_setting(s, params, error)) {
            return false;
        }
    }
    return true;
}

bool build_second_pass_parameters(const cli_options& options, const _kalvo_params_t& first,
                                  _kalvo_params_t& second, std::string& error) {
    if (kalvo_params_init_defaults(&second, INTERFACE_VERSION) != RESULT_SUCCESS) {
        error = "the library has another interface version";
        return false;
    }
    if (!apply_param_string(options.second_pass_params, second, error, "--second-pass")) {
        return false;
    }
    if (second.output_depth == -1) {
        second.output_depth = first.output_depth;
    } else if (first.output_depth != -1 && first.output_depth != second.output_depth) {
        error = "--second-pass \"" + options.second_pass_params + "\" writes output_depth=" +
                std::to_string(second.output_depth) + ", but the command line asks for output depth " +
                std::to_string(first.output_depth) +
                " (the first pass hands 16 bits to the second in any case; give the depth written once)";
        return false;
    }
    return true;
}

}  // namespace kalvo_cli
