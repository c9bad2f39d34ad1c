// The filter of one pass: one core from the command line's record, from the
// frames read into the frames written at the output depth.
#pragma once

#include <cstdint>
#include <memory>

#include "include/kalvo.h"
#include "tools/deband_filter.h"
#include "tools/y4m.h"

namespace kalvo_cli {

// Makes the pass for the stream `header`, writing the record's output depth
// (the input's when it is -1), its tables drawn for `num_frames` frames. A
// refusal is said and returns its exit status.
int make_one_pass(const stream_header& header, _kalvo_params_t params, int64_t num_frames,
                  std::unique_ptr<deband_filter>& out);

}  // namespace kalvo_cli
