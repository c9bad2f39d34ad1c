// The filter of two passes: the first core writes 16 bits into a buffer of
// its own, which the second core reads as it would a 16-bit stream (the
// first's output) and debands into the frame written at the output depth.
// The frames equal those of two programs in a pipe, the first writing 16
// bits; the header written is the input's, changed only for the depth
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "include/kalvo.h"
#include "tools/deband_filter.h"
#include "tools/y4m.h"

namespace kalvo_cli {

// The depth the first of two passes hands to the second.
constexpr int internal_depth = 16;

// Makes both passes for the stream `header`: the first from `first`, the
// second from `second`, which writes its output depth (the input's when it
// is -1), both with their tables drawn for `num_frames` frames. `option`
// names the second pass in messages, `input_name` the input. A refusal is
// said and returns its exit status.
int make_second_pass(const stream_header& header, _kalvo_params_t first, _kalvo_params_t second,
                     int64_t num_frames, const std::string& option, const std::string& input_name,
                     std::unique_ptr<deband_filter>& out);

}  // namespace kalvo_cli
