/*
 * Builds the whole help text as one string and leaves printing it to the caller. help_text joins
 * paragraphs wrapped by hand with entries, and entry alone does the work of columns and line
 * breaks; parameter_entry turns one row of the parameter table into such an entry. Parameters,
 * exit statuses, preset names and the thread limit are taken from their own definitions, so a
 * change there shows up here. The program options are written out by hand, so a new or changed one
 * has to be edited here too.
 */
#include "tools/help_text.h"

#include <vector>

#include "core/param_table.h"
#include "tools/exit_status.h"
#include "tools/options.h"
#include "tools/parameter_text.h"

namespace kalvo_cli {

namespace {

// Where the meanings of the exit statuses start.
constexpr std::size_t exit_status_column = 6;

// One entry: `usage` two spaces in, then each of `lines` from `column`
// on a line of its own, its words wrapped at the width; a usage too wide for
// the column stands on a line of its own.
std::string entry(const std::string& usage, const std::vector<std::string>& lines,
                  std::size_t column = help_column) {
    std::string text = "  " + usage;
    // At least two spaces part the usage from its description. With column 26 a usage of 22
    // characters still fits (2 + 22 + 2 = 26), while the 25 of "--progress, --no-progress" push
    // the description onto the next line.
    if (text.size() + 2 > column) {
        text += "\n" + std::string(column, ' ');
    } else {
        text += std::string(column - text.size(), ' ');
    }
    // Counts the indentation too, so that it compares directly with help_width.
    std::size_t width = column;  // of the line being written
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) {
            text += "\n" + std::string(column, ' ');
            width = column;
        }
        // The first word of a line gets no space before it and is never wrapped, however long,
        // since a break there would only leave an empty line.
        bool first = true;
        std::size_t start = 0;
        const std::string& line = lines[l];
        while (start < line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string::npos) {
                end = line.size();
            }
            const std::string word = line.substr(start, end - start);
            start = end + 1;
            // Two spaces in a row give an empty word; skipping it makes a run of spaces print as
            // one.
            if (word.empty()) {
                continue;
            }
            // The 1 is the space before the word. A line may fill the width exactly: at width 70 a
            // word of 9 stays (80), one of 10 wraps.
            if (!first && width + 1 + word.size() > help_width) {
                text += "\n" + std::string(column, ' ');
                width = column;
            } else if (!first) {
                text += ' ';
                ++width;
            }
            text += word;
            width += word.size();
            first = false;
        }
    }
    return text + "\n";
}

// A parameter as its option and as its name in parameter strings, with the
// values it takes and its default.
std::string parameter_entry(const kalvo::param_info& p) {
    const std::string option = std::string("--") + p.option;
    // The number form adds 8 characters to the option and the name, so the description starts on
    // the same line while the two together have at most 14.
    const std::string usage =
        p.kind == kalvo::param_kind::boolean
            ? option + ", --no-" + p.option + ", " + p.name + "=BOOL"
            : option + " N, " + p.name + "=N";
    return entry(usage, {std::string(p.meaning) + ";", range_text(p) + ", default " + default_text(p)});
}

}  // namespace

std::string help_text() {
    std::string text =
        "Usage: kalvo [options] INPUT OUTPUT\n"
        "Removes banding from a YUV4MPEG2 stream. INPUT and OUTPUT are files, or - for\n"
        "standard input and output. Reads 4:2:0, 4:2:2, 4:4:4, 4:1:1 and mono at 8 to 16\n"
        "bits and writes the same stream at the output depth.\n"
        "\n"
        "Filter parameters (each an option, or NAME=VALUE in --params and --second-pass):\n";
    text += entry("--preset LIST", {"presets separated by , / or :, applied first:",
                                    preset_names()});
    text += entry("--params STRING",
                  {"NAME=VALUE pairs separated by , / or :, applied after the presets and before "
                   "the options, with the names below in any letter case (range=20/y=48/grainy=0)"});
    for (const kalvo::param_info& p : kalvo::param_table) {
        text += parameter_entry(p);
    }
    text +=
        "BOOL is a word such as yes or no, true or false, 1 or 0. A boolean option takes\n"
        "it after an \"=\": --blur-first=no, --dynamic-grain=yes.\n"
        "\n"
        "Program options:\n";
    text += entry("--threads N", {"worker threads, 1 to " + std::to_string(max_threads) +
                                  " (default: one per processor); the output is the same for "
                                  "every count"});
    text += entry("--num-frames N",
                  {"frame count of the stream, which seeds the random tables; counted from INPUT "
                   "when it is a file"});
    text += entry("--first-frame N",
                  {"the film's index of INPUT's first frame, for a chunk of a film (0 to "
                   "--num-frames - 1, default 0; needs --num-frames)"});
    // The sample string is a line of its own and has no spaces, so it cannot be broken: its 50
    // characters end at 76, within the width.
    text += entry("--second-pass PARAMS",
                  {"a second pass over the first's result held at 16 bits, by a core made from "
                   "the defaults (grain too) and the NAME=VALUE pairs PARAMS alone, for example",
                   "range=8:y=32:cb=32:cr=32:grainy=0:grainc=0:seed=7;",
                   "only its output is written, at the output depth, under the input's header"});
    text += entry("--progress, --no-progress",
                  {"progress on standard error (default: when it is a terminal)"});
    text += entry("-h, --help", {"this text"});
    text += entry("-V, --version", {"the version, and the kernel family that runs here"});
    text += "\nExit status:\n";
    // Column 6 leaves room for a status of two digits (2 + 2 + 2); a third digit would move the
    // meaning to the next line.
    for (const exit_status_meaning& s : exit_status_meanings) {
        text += entry(std::to_string(s.status), {s.meaning}, exit_status_column);
    }
    return text;
}

}  // namespace kalvo_cli
