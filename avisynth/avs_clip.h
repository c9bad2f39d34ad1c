// The clip checks, the stream's description for the core and the output
// clip's format, for both families of names.
#pragma once

#include "avisynth/avs_message.h"
#include "include/kalvo.h"

namespace kalvo::avisynth {

// The source clip's description, as the host classifies it. The chroma
// subsampling is asked only of clips with chroma planes.
class clip_description {
public:
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int pixel_type() const = 0;
    virtual int num_frames() const = 0;
    virtual bool is_yuv() const = 0;
    virtual bool is_planar() const = 0;
    virtual bool is_field_based() const = 0;
    virtual int u_width_subsampling() const = 0;
    virtual int u_height_subsampling() const = 0;
    virtual int bits_per_component() const = 0;

protected:
    ~clip_description() = default;
};

// Pixel-type values of the host that the filter computes with.
enum : int {
    sample_bits_mask = 0x70000,
    pixel_type_yv12 = static_cast<int>(0xA0000008u),
    pixel_type_i420 = static_cast<int>(0xA0000010u),
    pixel_type_y8 = static_cast<int>(0xE0000000u),
};

// True for every greyscale pixel type, whatever its sample size.
inline bool is_greyscale_type(int pixel_type) {
    return (pixel_type & ~sample_bits_mask) == pixel_type_y8;
}

// Planar YUV, not field-based; for the "_i" names (`carried_in_bytes`) also
// 8-bit storage, since their samples are carried in bytes. False with the
// message otherwise.
bool check_clip(const clip_description& clip, bool carried_in_bytes, message* error);

// The stream the core sees. `input_depth` is the "_i" names' argument; the
// other names take the clip's own depth. An output depth of -1 in `params`
// becomes the input's.
_kalvo_video_info_t describe_stream(const clip_description& clip, bool carried_in_bytes,
                                    int input_depth, _kalvo_params_t* params);

struct output_format {
    int width = 0;
    int height = 0;
    int pixel_type = 0;
};

// The output clip for the core's stream and output depth; false with
// "kalvo: Unsupported output depth (%d)." for a depth the host's formats
// lack.
bool output_format_of(const clip_description& clip, bool carried_in_bytes,
                      const _kalvo_video_info_t& stream, int output_depth, output_format* out,
                      message* error);

}  // namespace kalvo::avisynth
