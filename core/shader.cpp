// The playback shader: a user shader for mpv and libplacebo that debands a
// stream as the core does, written from the core's own settings and tables.
//
// Each sample is computed on its own, so the arithmetic of the kernels maps
// to GLSL integer operations one for one: the widening to the internal
// scale, the reference positions, the rounded averages, the threshold tests,
// the grain, the ordered-dither term, the clamp and the truncating
// conversion. The reference distances and grain values are drawn on the CPU
// (the value sampler scales in double precision), so they travel in the
// shader as integer textures of the plane's size, one 32-bit texel a sample:
// ref1 in bits 0..7, ref2 in bits 8..15, the grain value in bits 16..31.
// Cb and Cr share their references and their grain table, so one texture
// serves both chroma planes. The dither matrix is the kernels' own table.
//
// What has no per-sample form is refused: error diffusion carries the error
// of each sample to the next along the row, and dynamic grain needs the
// frame's index, which a player does not hand a shader faithfully.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "core/core.h"
#include "kernels/ordered_dither.h"
#include "kernels/output_stage.h"

namespace {

void append_int(std::string& text, int64_t value) { text += std::to_string(value); }

// One texture of `rows` rows of `width` texels, each the reference entry of
// a position with the grain value of the same position, in hexadecimal
// bytes on one line (as mpv's own renderer requires).
void append_table(std::string& text, const char* name, const kalvo::ref_info* refs,
                  const int16_t* grain, int32_t width, int32_t rows, int32_t stride) {
    static const char digits[] = "0123456789abcdef";
    text += "//!TEXTURE ";
    text += name;
    text += "\n//!SIZE ";
    append_int(text, width);
    text += " ";
    append_int(text, rows);
    text += "\n//!FORMAT r32u\n//!FILTER NEAREST\n";
    const std::size_t row_digits = static_cast<std::size_t>(width) * 8;
    std::size_t at = text.size();
    text.resize(at + row_digits * static_cast<std::size_t>(rows));
    for (int32_t r = 0; r < rows; ++r) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(r) * stride;
        for (int32_t c = 0; c < width; ++c) {
            const kalvo::ref_info& e = refs[row + c];
            const auto g = static_cast<uint16_t>(grain[row + c]);
            const uint8_t bytes[4] = {static_cast<uint8_t>(e.ref1), static_cast<uint8_t>(e.ref2),
                                      static_cast<uint8_t>(g & 0xFF), static_cast<uint8_t>(g >> 8)};
            for (const uint8_t b : bytes) {
                text[at++] = digits[b >> 4];
                text[at++] = digits[b & 15];
            }
        }
    }
    text += "\n\n";
}

// What one hook needs to know of its plane, or planes: the chroma hook
// works on Cb and Cr together, as the players hand them over in one texture.
struct hook_plane {
    const char* hook;     // LUMA or CHROMA
    const char* table;    // the texture's name
    int channels;         // 1 or 2
    int width_shift;      // subsampling of the reference distances
    int height_shift;
    int32_t width;
    int32_t height;
    int32_t pixel_min;
    int32_t pixel_max;
    int32_t threshold[2];
    bool copied[2];       // the plane leaves the core unchanged
};

const char* const hook_body = R"(
// The sample of channel k at position p, widened to the internal scale.
// The texture holds the stored sample itself, in a byte at 8 bits and in the
// low bits of a 16-bit word above; HOOKED_mul is the player's own scaling,
// left out here and put back on the result, so the player's view of a
// level does not enter the arithmetic.
int widened(ivec2 p, int k) {
    float x = texelFetch(HOOKED_raw, p, 0)[k] * RAW_MAX;
    return int(x + 0.5) << (16 - INPUT_DEPTH);
}

int pair_average(int a, int b) { return (a + b + 1) >> 1; }

int quad_average(int p, int q, int p2, int q2) {
    int t = (p + q + 1) >> 1;
    t = max(t - 1, 0);
    int u = (p2 + q2 + 1) >> 1;
    return (t + u + 1) >> 1;
}

vec4 hook() {
    ivec2 pos = ivec2(HOOKED_pos * HOOKED_size);
    uint entry = texelFetch(TABLE, pos, 0).x;
    int ref1 = int(entry & 0xFFu);
    int ref2 = int((entry >> 8) & 0xFFu);
    int grain = int(entry) >> 16;
    // Sample mode 1: the samples ref1 rows down and up. Sample mode 2: p at
    // (x1 right, y2 down), q at (x2 right, y1 up), and their opposites.
    ivec2 off_p = SAMPLE_MODE == 1 ? ivec2(0, ref1 >> HEIGHT_SHIFT)
                                   : ivec2(ref1 >> WIDTH_SHIFT, ref2 >> HEIGHT_SHIFT);
    ivec2 off_q = ivec2(ref2 >> WIDTH_SHIFT, -(ref1 >> HEIGHT_SHIFT));
    vec4 result = texelFetch(HOOKED_raw, pos, 0) * HOOKED_mul;
    for (int k = 0; k < CHANNELS; ++k) {
        if (COPIED[k]) {
            continue;
        }
        int threshold = THRESHOLD[k];
        int src = widened(pos, k);
        int sel = src;
        if (SAMPLE_MODE == 1) {
            int down = widened(pos + off_p, k);
            int up = widened(pos - off_p, k);
            int a = pair_average(down, up);
            if (BLUR_FIRST) {
                sel = abs(a - src) < threshold ? a : src;
            } else {
                sel = abs(down - src) < threshold && abs(up - src) < threshold ? a : src;
            }
        } else {
            int p = widened(pos + off_p, k);
            int q = widened(pos + off_q, k);
            int p2 = widened(pos - off_p, k);
            int q2 = widened(pos - off_q, k);
            int a = quad_average(p, q, p2, q2);
            if (BLUR_FIRST) {
                sel = abs(a - src) < threshold ? a : src;
            } else {
                sel = abs(p - src) < threshold && abs(q - src) < threshold &&
                      abs(p2 - src) < threshold && abs(q2 - src) < threshold ? a : src;
            }
        }
        int v = sel + grain;
        if (ORDERED_DITHER) {
            v += DITHER_MATRIX[(pos.y & 15) * 16 + (pos.x & 15)] >> (OUTPUT_DEPTH - 8);
        }
        int level = clamp(v, PIXEL_MIN, PIXEL_MAX) >> (16 - OUTPUT_DEPTH);
        // In steps of the input depth, as the plane was stored; a deeper
        // result keeps its fraction of a step.
        result[k] = float(level) * OUTPUT_SCALE / RAW_MAX * HOOKED_mul;
    }
    return result;
}
)";

void append_hook(std::string& text, const hook_plane& h, const kalvo_core_t& core) {
    const _kalvo_params_t& p = core.params;
    const int input_depth = core.video_info.depth;
    text += "//!HOOK ";
    text += h.hook;
    text += "\n//!BIND HOOKED\n//!BIND ";
    text += h.table;
    // A shader written for another frame size leaves the video alone.
    text += "\n//!WHEN HOOKED.w ";
    append_int(text, h.width);
    text += " = HOOKED.h ";
    append_int(text, h.height);
    text += " = *\n//!DESC kalvo deband ";
    text += h.channels == 1 ? "luma" : "chroma";
    text += "\n\n#define TABLE ";
    text += h.table;
    text += "\nconst int CHANNELS = ";
    append_int(text, h.channels);
    text += ";\nconst int INPUT_DEPTH = ";
    append_int(text, input_depth);
    // The largest value of the texture's element: a byte, or a 16-bit word.
    text += ";\nconst float RAW_MAX = ";
    text += input_depth > 8 ? "65535.0" : "255.0";
    text += ";\nconst int OUTPUT_DEPTH = ";
    append_int(text, p.output_depth);
    text += ";\nconst float OUTPUT_SCALE = ";
    // 2^(input depth - output depth), exact in a float.
    const int scale_shift = input_depth - p.output_depth;
    text += scale_shift >= 0 ? std::to_string(1 << scale_shift) + ".0"
                             : "1.0 / " + std::to_string(1 << -scale_shift) + ".0";
    text += ";\nconst int SAMPLE_MODE = ";
    append_int(text, p.sample_mode);
    text += ";\nconst bool BLUR_FIRST = ";
    text += p.blur_first ? "true" : "false";
    text += ";\nconst bool ORDERED_DITHER = ";
    text += p.dither_algo == 2 ? "true" : "false";
    text += ";\nconst int WIDTH_SHIFT = ";
    append_int(text, h.width_shift);
    text += ";\nconst int HEIGHT_SHIFT = ";
    append_int(text, h.height_shift);
    text += ";\nconst int PIXEL_MIN = ";
    append_int(text, h.pixel_min);
    text += ";\nconst int PIXEL_MAX = ";
    append_int(text, h.pixel_max);
    text += ";\nconst int THRESHOLD[2] = int[2](";
    append_int(text, h.threshold[0]);
    text += ", ";
    append_int(text, h.threshold[1]);
    text += ");\nconst bool COPIED[2] = bool[2](";
    text += h.copied[0] ? "true" : "false";
    text += ", ";
    text += h.copied[1] ? "true" : "false";
    text += ");\nconst int DITHER_MATRIX[256] = int[256](";
    for (int i = 0; i < 256; ++i) {
        text += i % 16 == 0 ? "\n    " : " ";
        append_int(text, kalvo::ordered_dither_matrix.entries[i / 16][i % 16]);
        if (i != 255) {
            text += ",";
        }
    }
    text += ");\n";
    text += hook_body;
    text += "\n";
}

// The plane leaves the core unchanged: same depth, no threshold, no grain.
bool plane_copied(const kalvo_core_t& core, int32_t threshold, int32_t grain) {
    return core.video_info.depth == core.params.output_depth && threshold == 0 && grain == 0;
}

std::string shader_text(const kalvo_core_t& core) {
    const _kalvo_params_t& p = core.params;
    const _kalvo_video_info_t& vi = core.video_info;
    const bool tv = p.keep_tv_range;
    hook_plane luma{"LUMA", "KALVO_LUMA", 1, 0, 0, vi.width, vi.height, tv ? 0x1000 : 0,
                    tv ? 0xEB00 : 0xFFFF, {p.Y, 0}, {plane_copied(core, p.Y, p.grainY), true}};
    hook_plane chroma{"CHROMA", "KALVO_CHROMA", 2,
                      vi.chroma_width_subsampling, vi.chroma_height_subsampling,
                      core.chroma_width(), core.chroma_height(), tv ? 0x1000 : 0,
                      tv ? 0xF000 : 0xFFFF, {p.Cb, p.Cr},
                      {plane_copied(core, p.Cb, p.grainC), plane_copied(core, p.Cr, p.grainC)}};

    std::string text =
        "// kalvo deband for mpv and libplacebo, written by kalvo for a " +
        std::to_string(vi.width) + "x" + std::to_string(vi.height) + " stream at " +
        std::to_string(vi.depth) + " bits, chroma subsampled by " +
        std::to_string(1 << vi.chroma_width_subsampling) + "x" +
        std::to_string(1 << vi.chroma_height_subsampling) + "; frames of another size pass through.\n\n";
    append_hook(text, luma, core);
    append_hook(text, chroma, core);
    append_table(text, luma.table, core.ref_info_y, core.grain_luma, luma.width, luma.height,
                 core.ref_stride_luma());
    append_table(text, chroma.table, core.ref_info_cb, core.grain_chroma, chroma.width,
                 chroma.height, core.ref_stride_chroma());
    return text;
}

}  // namespace

extern "C" {

KALVO_API int kalvo_write_shader(const kalvo_core_t* core, char* buffer, size_t buffer_size,
                                 size_t* length) {
    if (!core || !length) {
        return RESULT_INVALID_ARGUMENT;
    }
    *length = 0;
    if (buffer && buffer_size > 0) {
        buffer[0] = '\0';
    }
    if (core->params.dither_algo == 3 || core->params.dynamic_grain) {
        return RESULT_INVALID_VALUE;
    }
    std::string text;
    try {
        text = shader_text(*core);
    } catch (const std::bad_alloc&) {
        return RESULT_OUT_OF_MEMORY;
    }
    *length = text.size();
    if (!buffer) {
        return RESULT_SUCCESS;
    }
    if (buffer_size <= text.size()) {
        return RESULT_INVALID_ARGUMENT;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    return RESULT_SUCCESS;
}

}  // extern "C"
