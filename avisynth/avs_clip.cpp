// Clip checks, stream description and output format.
#include "avisynth/avs_clip.h"

namespace kalvo::avisynth {

namespace {

// Sample-size bits of the host's pixel types for the output depths the
// native high-bit-depth formats have; false for any other depth.
bool sample_bits_for_depth(int depth, int* bits) {
    switch (depth) {
        // The codes do not rise with depth: 16 bits is 0x10000 while 10 to 14 run from 0x50000 to
        // 0x70000, hence a table instead of arithmetic.
        case 8: *bits = 0; return true;
        case 10: *bits = 0x50000; return true;
        case 12: *bits = 0x60000; return true;
        case 14: *bits = 0x70000; return true;
        case 16: *bits = 0x10000; return true;
        default: return false;
    }
}

}  // namespace

bool check_clip(const clip_description& clip, bool carried_in_bytes, message* error) {
    if (!clip.is_yuv() || !clip.is_planar()) {
        say(error, "%s: Only planar YUV clips are supported.", "kalvo");
        return false;
    }
    if (clip.is_field_based()) {
        say(error, "%s: Field-based clip is not supported.", "kalvo");
        return false;
    }
    if (carried_in_bytes) {
        // Each row is read and written as bytes: a clip of wider samples
        // would have only half of each row written.
        const int bits = clip.bits_per_component();
        if (bits != 8) {
            say(error,
                "kalvo: The _i functions need a clip of 8-bit storage; this clip has %d bits "
                "per sample.",
                bits);
            return false;
        }
    }
    return true;
}

_kalvo_video_info_t describe_stream(const clip_description& clip, bool carried_in_bytes,
                                    int input_depth, _kalvo_params_t* params) {
    const bool greyscale = is_greyscale_type(clip.pixel_type());
    _kalvo_video_info_t video_info{};
    video_info.height = clip.height();
    video_info.chroma_width_subsampling = greyscale ? 0 : clip.u_width_subsampling();
    video_info.chroma_height_subsampling = greyscale ? 0 : clip.u_height_subsampling();
    video_info.num_frames = clip.num_frames();
    // For the "_i" family check_clip has insisted on 8-bit storage, so the clip cannot tell the
    // real depth and the argument must.
    const int depth = carried_in_bytes ? input_depth : clip.bits_per_component();
    // Written back into the caller's record because set_up_filter later passes this field to
    // output_format_of, which rejects -1.
    if (params->output_depth == -1) params->output_depth = depth;
    // A sample deeper than 8 bits spans two byte-wide pixels: a 3840-wide clip at input depth 16
    // is a 1920-sample stream.
    video_info.width = carried_in_bytes && depth > 8 ? clip.width() >> 1 : clip.width();
    video_info.pixel_mode = depth == 8 ? LOW_BIT_DEPTH : HIGH_BIT_DEPTH_NATIVE;
    video_info.depth = depth;
    return video_info;
}

bool output_format_of(const clip_description& clip, bool carried_in_bytes,
                      const _kalvo_video_info_t& stream, int output_depth, output_format* out,
                      message* error) {
    int sample_bits = 0;
    if (!sample_bits_for_depth(output_depth, &sample_bits)) {
        say(error, "kalvo: Unsupported output depth (%d).", output_depth);
        return false;
    }
    out->width = clip.width();
    out->height = clip.height();
    out->pixel_type = clip.pixel_type();
    if (carried_in_bytes) {
        // Counts from the stream's samples, not the clip's width: 1920 samples give 3840 at output
        // depth 16 and 1920 at depth 8.
        out->width = output_depth > 8 ? stream.width * 2 : stream.width;
    } else {
        // This comparison includes the sample-size bits, so it has to come before they are
        // replaced.
        if (out->pixel_type == pixel_type_i420) out->pixel_type = pixel_type_yv12;
        // Old bits are cleared first, since 0x50000 (10-bit) merged with 0x60000 (12-bit) would
        // read as 0x70000 (14-bit). YV12 at output depth 10 becomes 0xA0050008.
        out->pixel_type = (out->pixel_type & ~sample_bits_mask) | sample_bits;
    }
    return true;
}

}  // namespace kalvo::avisynth
