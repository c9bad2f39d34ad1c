// One run of the kalvo program: read a YUV4MPEG2 stream, deband every frame
// through the library on worker threads, and write the stream in order.
#pragma once

#include <string>
#include <vector>

#include "tools/exit_status.h"

namespace kalvo_cli {

// Runs the program with the arguments after its name; returns the exit status.
int run_kalvo(const std::vector<std::string>& args);

}  // namespace kalvo_cli
