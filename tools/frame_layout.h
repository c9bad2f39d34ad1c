// The stream's frame layout: where each plane of a frame lives in a slot's
// buffers, at the sizes the library is handed. The library needs luma sizes
// that are multiples of the chroma factors; odd sizes are padded by
// repeating the last column and row, and the padding is cropped again on
// output. (Frames under 16 samples are left for the library to refuse.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/kalvo.h"
#include "tools/y4m.h"

namespace kalvo_cli {

// Bytes at the end of each buffer beyond the last row, so that a kernel
// walking whole blocks of samples stays inside, and the rows' alignment.
constexpr std::size_t buffer_slack = 128;
constexpr std::size_t buffer_alignment = 64;

struct plane_layout {
    kalvo_plane code = PLANE_Y;
    int stored_width = 0;   // samples per row in the stream
    int stored_height = 0;  // rows in the stream
    int width = 0;          // samples per row handed to the library
    int height = 0;         // rows handed to the library
    int src_pitch = 0;
    int dst_pitch = 0;
    std::size_t src_offset = 0;
    std::size_t dst_offset = 0;
};

struct frame_layout {
    int width = 0;   // the luma sizes handed to the library
    int height = 0;
    int in_bytes = 1;   // bytes per sample read
    int out_bytes = 1;  // bytes per sample written
    std::vector<plane_layout> planes;
    std::size_t src_bytes = 0;  // one frame's source planes
    std::size_t dst_bytes = 0;  // one frame's destination planes
    // Whether every stored chroma plane fits the planes handed to the
    // library (it does not for some odd sizes of small frames).
    bool chroma_fits = true;

    // The buffers of one slot: both frames and their slack.
    uint64_t slot_bytes() const { return src_bytes + dst_bytes + 2 * buffer_slack; }
};

frame_layout make_frame_layout(const stream_header& header, int output_depth);

}  // namespace kalvo_cli
