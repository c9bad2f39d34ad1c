/*
 * Turns the argument list into a cli_options and that into the parameter records of one or two
 * passes. parse_command_line sorts the arguments and checks the program's own options, but keeps
 * filter values as plain text. build_parameters and build_second_pass_parameters later feed that
 * text to the library's setters, where a bad filter value is refused. Failures travel as false
 * plus a message in error. The option lookup, the ranges in messages and most of the help text
 * come from the same parameter table.
 */
#include "tools/options.h"

#include <cstdio>
#include <iterator>

#include "core/integer_text.h"
#include "core/param_table.h"

namespace kalvo_cli {

namespace {

using kalvo::param_info;
using kalvo::param_kind;
using kalvo::param_table;

// Every field of the parameter record is an option of its table row. Values
// go through the library's own setter under the row's name, so they accept
// the same words as parameter strings.
const param_info* find_parameter_option(const std::string& name) {
    // The name comes without its leading dashes. Null means that no parameter has this option,
    // which callers use to tell filter parameters from the program's own options.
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

std::string range_text(const param_info& p) {
    switch (p.kind) {
        case param_kind::integer:
        case param_kind::threshold:
            return std::to_string(p.min) + " to " + std::to_string(p.max);
        case param_kind::depth:
            return std::to_string(p.min) + " to " + std::to_string(p.max) + ", or -1";
        case param_kind::real:
            return "a real number";
        case param_kind::boolean:
            return "true or false";
    }
    // Reached only by a kind outside the cases above; the switch has no default, so a new kind
    // needs its own case here.
    return "";
}

// The widest lines of --help.
constexpr std::size_t help_width = 85;

// The --preset lines of --help: the preset names fill each line up to the
// width.
std::string preset_help() {
    // The indent of 26 is where the text after "--preset LIST" starts, and equals the 2 + 22 + 2
    // columns help_text gives its option column.
    const std::string indent(26, ' ');
    std::string text;
    std::string line = "  --preset LIST           presets separated by , / or : (";
    const std::size_t count = std::size(kalvo::preset_table);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string word =
            std::string(kalvo::preset_table[i].name) + (i + 1 < count ? "," : ")");
        // The first name follows the opening bracket directly, with no space and no width test.
        if (i == 0) {
            line += word;
        } else if (line.size() + 1 + word.size() <= help_width) {
            // The 1 counts the space before the word: a line of 80 takes a word of 4 with its
            // comma (85), while a word of 5 would make 86 and starts a new line.
            line += " " + word;
        } else {
            text += line + "\n";
            line = indent + word;
        }
    }
    // The line still being filled has not been added by the loop, so it is added here.
    return text + line + "\n";
}

// The preset names, separated by ", ".
std::string preset_names() {
    std::string names;
    for (const kalvo::preset_entry& preset : kalvo::preset_table) {
        names += (names.empty() ? "" : ", ") + std::string(preset.name);
    }
    return names;
}

// Codes without a case of their own become "refused", so callers print the number beside the text
// to keep them apart.
const char* result_text(int code) {
    switch (code) {
        case RESULT_NOT_FOUND:
            return "unknown name";
        case RESULT_INVALID_VALUE:
            return "a value does not parse";
        case RESULT_VALUE_OUT_OF_RANGE:
            return "a value is out of range";
        case RESULT_MALFORMED_PAIR:
            return "a pair has no \"=\"";
        case RESULT_INVALID_ARGUMENT:
            return "invalid argument";
        case RESULT_INVALID_INTERFACE_VERSION:
            return "the library has another interface version";
        default:
            return "refused";
    }
}

// Finds the table row from the option, builds a name=value pair for the library's setter, then
// checks the stored result. The option must begin with "--", as parse_command_line writes it,
// because two characters are cut off unseen. After a failure the record may already hold the
// refused value, so the caller should not go on with it.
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
    // The pair uses the row's record name, not the option's spelling, because the setter looks up
    // the former; messages keep the spelling of the option.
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
    // The setter's success is not enough: a value can be stored and still lie outside what
    // creation accepts, so the stored field is tested too.
    if (!kalvo::value_accepted(params, *p)) {
        error = "value " + s.value + " for " + s.option + " is out of range " + needed;
        return false;
    }
    return true;
}

// Applies a --params (or --second-pass) string pair by pair, so that a value
// outside what creation accepts is refused here, naming the pair's name and
// value as written. The library reads each pair as it would the whole
// string, and its code for the first failing pair is the string's.
bool apply_param_string(const std::string& text, _kalvo_params_t& params, std::string& error,
                        const char* option = "--params") {
    // Each round takes the text from start up to the next separator. In "range=20//y=48" the
    // rounds see "range=20", an empty piece that is skipped, and "y=48". An empty text or a
    // trailing separator ends on an empty piece and succeeds.
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && !kalvo::is_param_separator(text[end])) {
            ++end;
        }
        const std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            // Pairs are written to the record as they are read, so those before a failing pair
            // stay applied when false is returned.
            const int code = kalvo_params_fill_by_string(&params, pair.c_str(), INTERFACE_VERSION);
            // These codes mean the name is known and the pair has its "=".
            if (code == RESULT_SUCCESS || code == RESULT_VALUE_OUT_OF_RANGE ||
                code == RESULT_INVALID_VALUE) {
                const std::size_t equals = pair.find('=');
                const std::string name = pair.substr(0, equals);
                const std::string value = pair.substr(equals + 1);
                // If no row is found, a failing code passes both tests below and gets the general
                // message further down.
                const param_info* p = kalvo::find_param(name);
                if (p && code == RESULT_INVALID_VALUE) {
                    // The brackets join the quote to text first, giving a std::string; option and
                    // the quote are both plain character pointers and could not be added to each
                    // other.
                    error = option + (" \"" + text) + "\" refused: invalid value \"" + value +
                            "\" for " + name + " (" + range_text(*p) + ")";
                    return false;
                }
                // Covers two cases with one message: the setter refused the range, or it stored a
                // value that creation would not accept.
                if (p && (code != RESULT_SUCCESS || !kalvo::value_accepted(params, *p))) {
                    error = option + (" \"" + text) + "\" refused: value " + value + " for " + name +
                            " is out of range (" + range_text(*p) + ")";
                    return false;
                }
            }
            // What is left here are failures that cannot be tied to a table row, such as an
            // unknown name or a pair without "=".
            if (code != RESULT_SUCCESS) {
                error = option + (" \"" + text) + "\" refused: " + result_text(code) + " (code " +
                        std::to_string(code) + ")";
                return false;
            }
        }
        if (end == text.size()) {
            return true;
        }
        start = end + 1;
    }
}

bool needs_value(const std::string& name) {
    const param_info* p = find_parameter_option(name);
    if (p) {
        return p->kind != param_kind::boolean;
    }
    // A program option that takes a value must be listed here as well as in the chain in
    // parse_command_line; otherwise it is refused as unknown before the chain is reached.
    return name == "preset" || name == "params" || name == "threads" || name == "num-frames" ||
           name == "first-frame" || name == "second-pass";
}

}  // namespace

// Walks the arguments once, sorting them into operands, flags, and values kept in command-line
// order, and checks the operands at the end. Everything is gathered in a local cli_options that is
// copied to out only on success, so a failure leaves out unchanged.
bool parse_command_line(const std::vector<std::string>& args, cli_options& out,
                        std::string& error) {
    cli_options o;
    std::vector<std::string> operands;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" stands for a standard stream and so is an operand. The test for an empty
        // argument comes before arg[0] is looked at, and an empty argument counts as an operand
        // too.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        // From here on each argument is an operand, which lets a file name begin with a dash.
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Only a flag is set and the walk goes on, so a bad option after --help is still reported.
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            continue;
        }
        // Short options are matched whole above, so they cannot be joined: "-hV" is refused here.
        if (arg.compare(0, 2, "--") != 0) {
            error = "unknown option " + arg + " (see kalvo --help)";
            return false;
        }
        // The split is at the first "=", so a value may contain more of them. For
        // "--params=range=20" it is at 8, the name is the 6 characters "params" and the value is
        // "range=20".
        const std::size_t eq = arg.find('=');
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string option = "--" + name;
        bool has_value = eq != std::string::npos;
        std::string value = has_value ? arg.substr(eq + 1) : std::string();

        // --no-NAME for the boolean parameters and --no-progress.
        if (name.compare(0, 3, "no-") == 0 && !has_value) {
            const std::string base = name.substr(3);
            const param_info* p = find_parameter_option(base);
            if (p && p->kind == param_kind::boolean) {
                // Stored under the positive name, which apply_setting looks up: "--no-blur-first"
                // becomes "--blur-first" with "false". If both forms are given, the later one wins
                // because settings are applied in order.
                o.settings.push_back({"--" + base, "false"});
                continue;
            }
            if (base == "progress") {
                o.progress = progress_mode::off;
                continue;
            }
        }
        if (name == "progress" && !has_value) {
            o.progress = progress_mode::on;
            continue;
        }

        const param_info* p = find_parameter_option(name);
        // Unknown names are refused before a value is sought, so the message is about the name and
        // not about a missing value.
        if (!p && !needs_value(name)) {
            error = "unknown option " + option + " (see kalvo --help)";
            return false;
        }
        // A bare boolean option means true and leaves the next argument alone, so in "--blur-first
        // INPUT" the file stays an operand. A word such as "no" must be attached with "=".
        if (p && p->kind == param_kind::boolean && !has_value) {
            o.settings.push_back({option, "true"});
            continue;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = "option " + option + " needs a value";
                return false;
            }
            // The next argument is taken as it stands, leading dash or not, so that -1 can be
            // given as a separate word. Advancing i keeps it from being read again as an argument
            // of its own.
            value = args[++i];
        }
        // The value is not checked here; apply_setting hands it to the library once the presets
        // and parameter strings are in place.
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
            // The flag is kept apart from the string because an empty string is a valid request: a
            // second pass with the library's defaults.
            o.second_pass = true;
            o.second_pass_params = value;
        } else if (name == "threads") {
            int64_t n = 0;
            if (!parse_int(value, 1, max_threads, n)) {
                error = "invalid value \"" + value + "\" for --threads (1 to " +
                        std::to_string(max_threads) + ")";
                return false;
            }
            // The cast loses nothing, as the value is at most max_threads.
            o.threads = static_cast<int>(n);
        } else if (name == "num-frames") {
            int64_t n = 0;
            // The lower limit is 1 because 0 in num_frames means that no count was given, which
            // the --first-frame check below relies on.
            if (!parse_int(value, 1, INT32_MAX, n)) {
                error = "invalid value \"" + value + "\" for --num-frames (1 to " +
                        std::to_string(INT32_MAX) + ")";
                return false;
            }
            o.num_frames = n;
        } else if (name == "first-frame") {
            int64_t n = 0;
            // The upper limit is one less than that of --num-frames, so the largest index still
            // lies below the largest count.
            if (!parse_int(value, 0, INT32_MAX - 1, n)) {
                error = "invalid value \"" + value + "\" for --first-frame (0 to " +
                        std::to_string(INT32_MAX - 1) + ")";
                return false;
            }
            o.first_frame = n;
        }
    }
    // Help and version need no files, so the checks are skipped and input and output stay empty.
    if (!o.help && !o.version) {
        if (operands.size() < 2) {
            error = operands.empty() ? "missing INPUT and OUTPUT (usage: kalvo [options] INPUT OUTPUT)"
                                     : "missing OUTPUT (usage: kalvo [options] INPUT OUTPUT)";
            return false;
        }
        if (operands.size() > 2) {
            error = "unexpected argument \"" + operands[2] +
                    "\" (usage: kalvo [options] INPUT OUTPUT)";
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
        // The count is known to be given at this point. A film of 100 frames has the indices 0 to
        // 99, so --first-frame 100 is refused.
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

// Later layers overwrite earlier ones, and the layer counts, not the place on the command line:
// "--range 20" before a --preset still wins over it. Within a layer the command-line order holds.
// On failure the record is left partly filled.
bool build_parameters(const cli_options& options, _kalvo_params_t& params, std::string& error) {
    if (kalvo_params_init_defaults(&params, INTERFACE_VERSION) != RESULT_SUCCESS) {
        error = "the library has another interface version";
        return false;
    }
    // Each --preset value is applied by itself, so the message can quote the one that was refused.
    for (const std::string& preset : options.presets) {
        const int code = kalvo_params_fill_preset(&params, preset.c_str(), INTERFACE_VERSION);
        if (code != RESULT_SUCCESS) {
            error = "--preset \"" + preset + "\" refused: " +
                    (code == RESULT_NOT_FOUND
                         ? "unknown preset name (known: " + preset_names() + ")"
                         : std::string(result_text(code))) +
                    " (code " + std::to_string(code) + ")";
            return false;
        }
    }
    for (const std::string& text : options.param_strings) {
        if (!apply_param_string(text, params, error)) {
            return false;
        }
    }
    // Single options come last, so they override the same field set by a preset or a parameter
    // string.
    for (const parameter_setting& s : options.settings) {
        if (!apply_setting(s, params, error)) {
            return false;
        }
    }
    return true;
}

// Starts from the defaults again, so nothing set for the first pass carries over except the output
// depth. The first record must already be built, since its depth is compared here.
bool build_second_pass_parameters(const cli_options& options, const _kalvo_params_t& first,
                                  _kalvo_params_t& second, std::string& error) {
    if (kalvo_params_init_defaults(&second, INTERFACE_VERSION) != RESULT_SUCCESS) {
        error = "the library has another interface version";
        return false;
    }
    if (!apply_param_string(options.second_pass_params, second, error, "--second-pass")) {
        return false;
    }
    // With depth 10 in the first record and -1 in the second, the second becomes 10. With -1 in
    // the first, the second keeps its own. With 8 and 10 the command is refused, while equal
    // depths pass.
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

// The parameter part is made from the table row by row, so a new row appears without a change
// here. The program options and exit statuses are fixed text and must be kept in step by hand.
std::string help_text() {
    _kalvo_params_t d;
    kalvo_params_init_defaults(&d, INTERFACE_VERSION);
    std::string text =
        "Usage: kalvo [options] INPUT OUTPUT\n"
        "Removes banding from a YUV4MPEG2 stream. INPUT and OUTPUT are files, or - for\n"
        "standard input and output. Reads 4:2:0, 4:2:2, 4:4:4, 4:1:1 and mono at 8 to 16\n"
        "bits and writes the same stream at the output depth.\n"
        "\n"
        "Filter parameters (applied in this order: --preset, --params, the options below):\n";
    text += preset_help();
    text +=
        "  --params STRING         name=value pairs separated by , / or :\n"
        "                          (range=20/y=48/grainy=0/...)\n";
    char line[512];
    for (const param_info& p : param_table) {
        std::string def;
        switch (p.kind) {
            case param_kind::boolean:
                def = kalvo::integer_value(d, p) ? "true" : "false";
                break;
            case param_kind::real:
                std::snprintf(line, sizeof line, "%g", kalvo::real_value(d, p));
                // Copied at once, because the same buffer is used again for the lines below.
                def = line;
                break;
            default:
                def = std::to_string(kalvo::integer_value(d, p));
                break;
        }
        std::string usage = std::string("--") + p.option;
        if (p.kind == param_kind::boolean) {
            usage += ", --no-" + std::string(p.option);
        } else {
            usage += " N";
        }
        // "--range N" has 9 characters and shares its line with the meaning. "--blur-first,
        // --no-blur-first" has 29, so the meaning moves to the next line, where an empty padded
        // field keeps it in the same column.
        if (usage.size() <= 22) {
            std::snprintf(line, sizeof line, "  %-22s  %s\n", usage.c_str(), p.meaning);
        } else {
            std::snprintf(line, sizeof line, "  %s\n  %-22s  %s\n", usage.c_str(), "", p.meaning);
        }
        text += line;
        std::snprintf(line, sizeof line, "  %-22s  %s, default %s\n", "", range_text(p).c_str(),
                      def.c_str());
        text += line;
    }
    // The limit of 256 threads is written out in this text, so a change of max_threads has to be
    // made here too.
    text +=
        "\n"
        "Program options:\n"
        "  --threads N             worker threads (default: one per processor, at most 256);\n"
        "                          the output is the same for every count\n"
        "  --num-frames N          frame count of the stream, which seeds the random tables;\n"
        "                          counted from INPUT when it is a file\n"
        "  --first-frame N         the film's index of INPUT's first frame, for a chunk of a\n"
        "                          film (0 to --num-frames - 1, default 0; needs --num-frames)\n"
        "  --second-pass PARAMS    a second pass over the first's result held at 16 bits, by\n"
        "                          a core made from the defaults (grain too) and the\n"
        "                          parameter string PARAMS alone, for example\n"
        "                          range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7;\n"
        "                          only its output is written, at the output depth\n"
        "  --progress, --no-progress\n"
        "                          progress on standard error (default: when it is a terminal)\n"
        "  -h, --help              this text\n"
        "  -V, --version           the version\n"
        "Boolean options also take a word: --blur-first=no, --dynamic-grain=yes.\n"
        "\n"
        "Exit status: 0 done; 1 bad or unreadable input (the frames before the fault are\n"
        "written); 2 bad command line; 3 the library refused the stream or the parameters;\n"
        "4 the output could not be written.\n";
    return text;
}

}  // namespace kalvo_cli
