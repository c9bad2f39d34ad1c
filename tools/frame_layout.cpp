/*
 * Works out where each plane of a frame lies in a slot's source and destination buffers, and the
 * sizes the library is told. Luma is padded until the chroma shifts divide it evenly, and chroma
 * sizes follow from the padded luma.
 */
#include "tools/frame_layout.h"

namespace kalvo_cli {

namespace {
// For positive values: round_up(1919, 2) gives 1920, and 1920 stays as it is.
int round_up(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }
}  // namespace

frame_layout make_frame_layout(const stream_header& header, int output_depth) {
    const colour_format& f = header.format;
    frame_layout layout;
    layout.width = header.width;
    layout.height = header.height;
    // Smaller frames keep their size, as padding 15 to 16 would hide from the library that the
    // frame is below its minimum.
    if (layout.width >= 16 && layout.height >= 16) {
        layout.width = round_up(layout.width, 1 << f.chroma_width_shift);
        layout.height = round_up(layout.height, 1 << f.chroma_height_shift);
    }
    layout.in_bytes = f.depth > 8 ? 2 : 1;
    layout.out_bytes = output_depth > 8 ? 2 : 1;
    const std::vector<plane_size> stored = stored_planes(header);
    const kalvo_plane codes[3] = {PLANE_Y, PLANE_CB, PLANE_CR};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        plane_layout p;
        p.code = codes[i];
        p.stored_width = stored[i].width;
        p.stored_height = stored[i].height;
        p.width = i == 0 ? layout.width : layout.width >> f.chroma_width_shift;
        p.height = i == 0 ? layout.height : layout.height >> f.chroma_height_shift;
        // Possible when luma was not padded: 15 >> 1 is 7, too narrow for a stored chroma width of
        // 8.
        if (p.width < p.stored_width || p.height < p.stored_height) {
            layout.chroma_fits = false;
        }
        p.src_pitch = round_up(p.width * layout.in_bytes, static_cast<int>(buffer_alignment));
        p.dst_pitch = round_up(p.width * layout.out_bytes, static_cast<int>(buffer_alignment));
        // The running total is the next plane's offset, and stays a multiple of the alignment
        // because each pitch is one.
        p.src_offset = layout.src_bytes;
        p.dst_offset = layout.dst_bytes;
        layout.src_bytes += static_cast<std::size_t>(p.src_pitch) * static_cast<std::size_t>(p.height);
        layout.dst_bytes += static_cast<std::size_t>(p.dst_pitch) * static_cast<std::size_t>(p.height);
        layout.planes.push_back(p);
    }
    return layout;
}

}  // namespace kalvo_cli
