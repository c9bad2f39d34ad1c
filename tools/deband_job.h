// One run of the kalvo program: read a YUV4MPEG2 stream, deband every frame
// through the library on worker threads, and write the stream in order.
#pragma once

#include <string>
#include <vector>

namespace kalvo_cli {

// Exit statuses of the program.
enum exit_status {
    exit_done = 0,
    exit_bad_input = 1,      // not y4m, bad header, truncated or damaged frame, read error
    exit_bad_usage = 2,      // bad option or value
    exit_refused = 3,        // the library refused the stream or the parameters
    exit_write_failed = 4,   // the output could not be opened or written
};

// Runs the program with the arguments after its name; returns the exit status.
int run_kalvo(const std::vector<std::string>& args);

}  // namespace kalvo_cli
