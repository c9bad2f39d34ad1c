// The filter the program runs over every frame of a stream: one pass
// (tools/one_pass.h), or two, the first's result held at 16 bits for the
// second (tools/second_pass.h). Here is what both are to the run and what
// they share: a core of the library for a stream, the planes of a frame
// through it, and the checks of a frame's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "include/kalvo.h"
#include "tools/frame_layout.h"
#include "tools/slot_pool.h"
#include "tools/y4m.h"

namespace kalvo_cli {

class deband_filter {
public:
    virtual ~deband_filter() = default;

    // The depth written, and where the planes of a frame read and of a frame
    // written lie in a slot.
    virtual int output_depth() const = 0;
    virtual const frame_layout& read_layout() const = 0;
    virtual const frame_layout& written_layout() const = 0;
    // The buffers of one frame in flight, and a pool of slots that have them.
    virtual uint64_t slot_bytes() const = 0;
    virtual std::unique_ptr<slot_pool> make_slot_pool() const = 0;
    // Debands the frame in `slot` as the film's frame `frame_index`; false
    // when the library fails on a plane.
    virtual bool process(frame_slot& slot, int frame_index) const = 0;
};

struct core_deleter {
    void operator()(kalvo_core_t* core) const { kalvo_destroy(core); }
};
using core_handle = std::unique_ptr<kalvo_core_t, core_deleter>;

// A core for the stream `header` at the sizes of `layout`, its random tables
// drawn for `num_frames` frames. A refusal is said, with `what` before the
// stream's name, and returns its exit status.
int create_core(const stream_header& header, const frame_layout& layout,
                const _kalvo_params_t& params, int64_t num_frames, const std::string& what,
                core_handle& core);

// Runs `core` over every plane of `layout`, from the source planes at `src`
// into the destination planes at `dst`.
bool process_planes(kalvo_core_t* core, const frame_layout& layout, int frame_index,
                    unsigned char* dst, const unsigned char* src);

// Whether a frame of the stream whose buffers take `frame_bytes` fits the
// memory budget; a frame that does not is said, and gives its exit status.
// (An output depth out of range is left for the library to refuse.)
int check_frame_budget(const stream_header& header, int output_depth, uint64_t frame_bytes);

// The checks of what the library was handed that it does not make itself:
// the depth written, and chroma planes of the sizes it is handed.
int check_library_sizes(const stream_header& header, const frame_layout& layout, int output_depth);

}  // namespace kalvo_cli
