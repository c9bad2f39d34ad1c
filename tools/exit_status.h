// The program's exit statuses and what each means, as --help lists them.
#pragma once

namespace kalvo_cli {

// What each means is in exit_status_meanings.
enum exit_status {
    exit_done = 0,
    exit_bad_input = 1,
    exit_bad_usage = 2,
    exit_refused = 3,
    exit_write_failed = 4,
};

struct exit_status_meaning {
    exit_status status;
    const char* meaning;
};

inline constexpr exit_status_meaning exit_status_meanings[] = {
    {exit_done, "done"},
    {exit_bad_input,
     "bad or unreadable input (not YUV4MPEG2, a bad header, a frame cut short), or too little "
     "memory for its frames; every complete frame before the fault is written"},
    {exit_bad_usage, "bad command line: an option, value or operand, named in the message"},
    {exit_refused,
     "the library refused the stream (a frame smaller than 16x16), had too little memory for "
     "it, or could not process a frame"},
    {exit_write_failed, "the output could not be opened or written"},
};

}  // namespace kalvo_cli
