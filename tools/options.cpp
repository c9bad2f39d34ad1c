#include "tools/options.h"

#include <cstdio>
#include <cstring>

namespace kalvo_cli {

namespace {

enum class value_kind { integer, threshold, real, boolean, depth };

// Every field of the parameter record as an option. The record name is the
// one parameter strings use, so values go through the library's own setter
// and accept the same words.
struct parameter_option {
    const char* option;  // without the leading "--"
    const char* name;    // name in parameter strings
    value_kind kind;
    int min;
    int max;
    const char* meaning;
};

constexpr parameter_option parameter_options[] = {
    {"range", "range", value_kind::integer, 0, 31,
     "largest distance of the reference samples, in samples"},
    {"y", "Y", value_kind::threshold, 0, 511, "threshold of the luma plane"},
    {"cb", "Cb", value_kind::threshold, 0, 511, "threshold of the Cb plane"},
    {"cr", "Cr", value_kind::threshold, 0, 511, "threshold of the Cr plane"},
    {"grain-y", "grainY", value_kind::integer, 0, 4096, "grain strength of the luma plane"},
    {"grain-c", "grainC", value_kind::integer, 0, 4096, "grain strength of both chroma planes"},
    {"sample-mode", "sample_mode", value_kind::integer, 1, 2,
     "1: two references (one column), 2: four (both axes)"},
    {"seed", "seed", value_kind::integer, INT32_MIN, INT32_MAX,
     "seed of the random tables"},
    {"blur-first", "blur_first", value_kind::boolean, 0, 1,
     "compare the references' average, not each reference"},
    {"dynamic-grain", "dynamic_grain", value_kind::boolean, 0, 1,
     "move the grain pattern from frame to frame"},
    {"opt", "opt", value_kind::integer, -1, 3,
     "-1 by processor, 0 portable, 1-3 vector (SSE or NEON)"},
    {"dither-algo", "dither_algo", value_kind::integer, 1, 4,
     "1 truncate, 2 ordered, 3 error diffusion, 4 as 1"},
    {"keep-tv-range", "keep_tv_range", value_kind::boolean, 0, 1,
     "clamp the results to the TV range of each plane"},
    {"output-depth", "output_depth", value_kind::depth, 8, 16,
     "bits per output sample; -1: the input's depth"},
    {"random-algo-ref", "random_algo_ref", value_kind::integer, 0, 2,
     "reference generator: 0 xorshift, 1 LCG, 2 Gaussian"},
    {"random-algo-grain", "random_algo_grain", value_kind::integer, 0, 2,
     "grain generator: 0 xorshift, 1 LCG, 2 Gaussian"},
    {"random-param-ref", "random_param_ref", value_kind::real, 0, 0,
     "deviation of the Gaussian reference generator"},
    {"random-param-grain", "random_param_grain", value_kind::real, 0, 0,
     "deviation of the Gaussian grain generator"},
};

const parameter_option* find_parameter_option(const std::string& name) {
    for (const parameter_option& p : parameter_options) {
        if (name == p.option) {
            return &p;
        }
    }
    return nullptr;
}

// A decimal integer of optional sign and digits only, in [min, max].
bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size() || text.size() - i > 18) {
        return false;
    }
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    value = negative ? -v : v;
    return value >= min && value <= max;
}

int64_t read_field(const _kalvo_params_t& p, const char* name) {
    const std::string n = name;
    if (n == "range") return p.range;
    if (n == "Y") return p.Y;
    if (n == "Cb") return p.Cb;
    if (n == "Cr") return p.Cr;
    if (n == "grainY") return p.grainY;
    if (n == "grainC") return p.grainC;
    if (n == "sample_mode") return p.sample_mode;
    if (n == "seed") return p.seed;
    if (n == "blur_first") return p.blur_first;
    if (n == "dynamic_grain") return p.dynamic_grain;
    if (n == "opt") return p.opt;
    if (n == "dither_algo") return p.dither_algo;
    if (n == "keep_tv_range") return p.keep_tv_range;
    if (n == "output_depth") return p.output_depth;
    if (n == "random_algo_ref") return p.random_algo_ref;
    if (n == "random_algo_grain") return p.random_algo_grain;
    return 0;
}

std::string range_text(const parameter_option& p) {
    switch (p.kind) {
        case value_kind::integer:
        case value_kind::threshold:
            if (p.min == INT32_MIN) {
                return "any 32-bit integer";
            }
            return std::to_string(p.min) + " to " + std::to_string(p.max);
        case value_kind::depth:
            return "8 to 16, or -1";
        case value_kind::real:
            return "a real number";
        case value_kind::boolean:
            return "true or false";
    }
    return "";
}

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

bool apply_setting(const parameter_setting& s, _kalvo_params_t& params, std::string& error) {
    const std::string name = s.option.substr(2);
    const parameter_option* p = find_parameter_option(name);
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
    if (p->kind == value_kind::integer || p->kind == value_kind::threshold ||
        p->kind == value_kind::depth) {
        const int64_t v = read_field(params, p->name);
        const bool inside = (v >= p->min && v <= p->max) || (p->kind == value_kind::depth && v == -1);
        if (!inside) {
            error = "value " + s.value + " for " + s.option + " is out of range " + needed;
            return false;
        }
    }
    return true;
}

bool needs_value(const std::string& name) {
    const parameter_option* p = find_parameter_option(name);
    if (p) {
        return p->kind != value_kind::boolean;
    }
    return name == "preset" || name == "params" || name == "threads" || name == "num-frames" ||
           name == "first-frame";
}

}  // namespace

bool parse_command_line(const std::vector<std::string>& args, cli_options& out,
                        std::string& error) {
    cli_options o;
    std::vector<std::string> operands;
    bool options_done = false;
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

        // --no-NAME for the boolean parameters and --no-progress.
        if (name.compare(0, 3, "no-") == 0 && !has_value) {
            const std::string base = name.substr(3);
            const parameter_option* p = find_parameter_option(base);
            if (p && p->kind == value_kind::boolean) {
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

        const parameter_option* p = find_parameter_option(name);
        if (!p && !needs_value(name)) {
            error = "unknown option " + option + " (see kalvo --help)";
            return false;
        }
        if (p && p->kind == value_kind::boolean && !has_value) {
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
    for (const std::string& preset : options.presets) {
        const int code = kalvo_params_fill_preset(&params, preset.c_str(), INTERFACE_VERSION);
        if (code != RESULT_SUCCESS) {
            error = "--preset \"" + preset + "\" refused: " +
                    (code == RESULT_NOT_FOUND ? std::string("unknown preset name (known: depth, low, "
                                                            "medium, high, veryhigh, nograin, luma, "
                                                            "chroma)")
                                              : std::string(result_text(code))) +
                    " (code " + std::to_string(code) + ")";
            return false;
        }
    }
    for (const std::string& text : options.param_strings) {
        const int code = kalvo_params_fill_by_string(&params, text.c_str(), INTERFACE_VERSION);
        if (code != RESULT_SUCCESS) {
            error = "--params \"" + text + "\" refused: " + result_text(code) + " (code " +
                    std::to_string(code) + ")";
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

std::string help_text() {
    _kalvo_params_t d;
    kalvo_params_init_defaults(&d, INTERFACE_VERSION);
    std::string text =
        "Usage: kalvo [options] INPUT OUTPUT\n"
        "Removes banding from a YUV4MPEG2 stream. INPUT and OUTPUT are files, or - for\n"
        "standard input and output. Reads 4:2:0, 4:2:2, 4:4:4, 4:1:1 and mono at 8 to 16\n"
        "bits and writes the same stream at the output depth.\n"
        "\n"
        "Filter parameters (applied in this order: --preset, --params, the options below):\n"
        "  --preset LIST           presets separated by , / or : (depth, low, medium, high,\n"
        "                          veryhigh, nograin, luma, chroma)\n"
        "  --params STRING         name=value pairs separated by , / or :\n"
        "                          (range=20/y=48/grainy=0/...)\n";
    char line[512];
    for (const parameter_option& p : parameter_options) {
        std::string def;
        switch (p.kind) {
            case value_kind::boolean:
                def = read_field(d, p.name) ? "true" : "false";
                break;
            case value_kind::real:
                std::snprintf(line, sizeof line, "%g",
                              std::strcmp(p.name, "random_param_ref") == 0 ? d.random_param_ref
                                                                          : d.random_param_grain);
                def = line;
                break;
            default:
                def = std::to_string(read_field(d, p.name));
                break;
        }
        std::string usage = std::string("--") + p.option;
        if (p.kind == value_kind::boolean) {
            usage += ", --no-" + std::string(p.option);
        } else {
            usage += " N";
        }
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
    text +=
        "\n"
        "Program options:\n"
        "  --threads N             worker threads (default: one per processor, at most 256);\n"
        "                          the output is the same for every count\n"
        "  --num-frames N          frame count of the stream, which seeds the random tables;\n"
        "                          counted from INPUT when it is a file\n"
        "  --first-frame N         the film's index of INPUT's first frame, for a chunk of a\n"
        "                          film (0 to --num-frames - 1, default 0; needs --num-frames)\n"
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
