/*
 * Passes a stream's sizes to the library to make a core, then runs frames through that core plane
 * by plane. create_core and the two checks say why they refuse and return an exit status, while
 * process_planes only returns false and leaves the message to its caller. The checks work on plain
 * numbers and need no core.
 */
#include "tools/deband_filter.h"

#include <cstdio>

#include "tools/exit_status.h"
#include "tools/messages.h"

namespace kalvo_cli {

namespace {

std::string stream_name(const stream_header& header) {
    return "the " + std::to_string(header.width) + "x" + std::to_string(header.height) + " C" +
           header.format.tag + " stream";
}

}  // namespace

// `what` is joined straight onto the words after it, so text that is not empty must bring its own
// trailing space.
int create_core(const stream_header& header, const frame_layout& layout,
                const _kalvo_params_t& params, int64_t num_frames, const std::string& what,
                core_handle& core) {
    const colour_format& f = header.format;
    _kalvo_video_info_t vi;
    // The library is told the layout's sizes, padding included, not the header's.
    vi.width = layout.width;
    vi.height = layout.height;
    vi.chroma_width_subsampling = f.chroma_width_shift;
    vi.chroma_height_subsampling = f.chroma_height_shift;
    vi.pixel_mode = f.depth > 8 ? HIGH_BIT_DEPTH_NATIVE : LOW_BIT_DEPTH;
    vi.depth = f.depth;
    // The record's count is 32 bits wide, so a larger one is clamped: 3000000000 becomes
    // 2147483647.
    vi.num_frames = static_cast<int32_t>(num_frames > INT32_MAX ? INT32_MAX : num_frames);

    char message[512];
    kalvo_core_t* made = nullptr;
    const int code = kalvo_create(&vi, &params, &made, message, sizeof message, INTERFACE_VERSION);
    // The handle takes ownership before the code is looked at, so a core returned beside a failure
    // would still be destroyed.
    core.reset(made);
    if (code == RESULT_SUCCESS) {
        return exit_done;
    }
    if (code == RESULT_OUT_OF_MEMORY) {
        say("not enough memory for " + what + "the filter of a " + std::to_string(header.width) +
            "x" + std::to_string(header.height) + " stream");
    } else {
        say("the library refused " + what + stream_name(header) + ": " + message);
    }
    return exit_refused;
}

bool process_planes(kalvo_core_t* core, const frame_layout& layout, int frame_index,
                    unsigned char* dst, const unsigned char* src) {
    // The first failing plane ends the loop, so `dst` may then hold only some finished planes.
    for (const plane_layout& p : layout.planes) {
        if (kalvo_process_plane(core, frame_index, p.code, dst + p.dst_offset, p.dst_pitch,
                                src + p.src_offset, p.src_pitch) != RESULT_SUCCESS) {
            return false;
        }
    }
    return true;
}

int check_frame_budget(const stream_header& header, int output_depth, uint64_t frame_bytes) {
    if (output_depth < 8 || output_depth > 16 || frame_bytes <= slot_memory_budget) {
        return exit_done;
    }
    char gib[32];
    // For example, 1610612736 bytes print as 1.5.
    std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(frame_bytes) / (1 << 30));
    say("a frame of " + stream_name(header) + " needs " + std::to_string(frame_bytes) + " bytes (" +
        gib + " GiB) of buffers, more than the memory budget of " +
        std::to_string(slot_memory_budget >> 30) + " GiB");
    return exit_bad_input;
}

int check_library_sizes(const stream_header& header, const frame_layout& layout, int output_depth) {
    if (output_depth < 8 || output_depth > 16) {
        say("output depth " + std::to_string(output_depth) + " is not between 8 and 16");
        return exit_refused;
    }
    if (!layout.chroma_fits) {
        say(stream_name(header) + " has chroma planes the library cannot hold");
        return exit_refused;
    }
    return exit_done;
}

}  // namespace kalvo_cli
