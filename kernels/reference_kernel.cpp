// The reference kernel: for every sample, the references named by the plane's
// reference table, the blending decision by the threshold, then the output
// stage (grain, dither, clamp, conversion, store).
#include "kernels/reference_kernel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "include/kalvo.h"
#include "kernels/averages.h"
#include "kernels/output_stage.h"

namespace kalvo {

namespace {

// A source sample widened to the internal 16-bit scale: a byte shifted left
// by 8, or a 16-bit word bounded to the largest value of input_depth bits and
// shifted left by 16 - input_depth. A word with bits above its depth thus
// counts as the brightest sample of that depth, in the blending as in the
// output, in every kernel.
template <bool words>
struct source_reader {
    static constexpr std::ptrdiff_t bytes_per_sample = words ? 2 : 1;
    int shift;
    int32_t largest;  // 2^input_depth - 1 (words)

    int32_t operator()(const uint8_t* p) const {
        if constexpr (words) {
            uint16_t word;
            std::memcpy(&word, p, sizeof(word));
            const int32_t w = word;
            return (w > largest ? largest : w) << shift;
        } else {
            return static_cast<int32_t>(*p) << shift;
        }
    }
};

inline int32_t abs_diff(int32_t a, int32_t b) { return a > b ? a - b : b - a; }

// The blending decision for the sample at `s` (widened value `src`), with the
// reference distances of its table entry. Offsets are shifted arithmetically
// by the subsampling (horizontal parts by width_subsampling, vertical parts
// by height_subsampling) and follow the signed source pitch.
template <int sample_mode, bool blur_first, bool words>
inline int32_t blend(const uint8_t* s, int32_t src, ref_info info, std::ptrdiff_t pitch, int ws, int hs,
                     int32_t threshold, source_reader<words> widen) {
    constexpr std::ptrdiff_t b = source_reader<words>::bytes_per_sample;
    const int ref1 = info.ref1;
    if constexpr (sample_mode == 1) {
        const std::ptrdiff_t v = static_cast<std::ptrdiff_t>(ref1 >> hs) * pitch;
        const int32_t down = widen(s + v);
        const int32_t up = widen(s - v);
        if constexpr (blur_first) {
            const int32_t a = pair_average(down, up);
            return abs_diff(a, src) < threshold ? a : src;
        } else {
            return abs_diff(down, src) < threshold && abs_diff(up, src) < threshold ? pair_average(down, up)
                                                                                     : src;
        }
    } else {
        const int ref2 = info.ref2;
        const std::ptrdiff_t x1 = ref1 >> ws;
        const std::ptrdiff_t y1 = ref1 >> hs;
        const std::ptrdiff_t x2 = ref2 >> ws;
        const std::ptrdiff_t y2 = ref2 >> hs;
        const std::ptrdiff_t off_p = y2 * pitch + x1 * b;  // x1 right, y2 down
        const std::ptrdiff_t off_q = x2 * b - y1 * pitch;  // x2 right, y1 up
        const int32_t p = widen(s + off_p);
        const int32_t q = widen(s + off_q);
        const int32_t p2 = widen(s - off_p);
        const int32_t q2 = widen(s - off_q);
        if constexpr (blur_first) {
            const int32_t a = quad_average(p, q, p2, q2);
            return abs_diff(a, src) < threshold ? a : src;
        } else {
            return abs_diff(p, src) < threshold && abs_diff(q, src) < threshold &&
                           abs_diff(p2, src) < threshold && abs_diff(q2, src) < threshold
                       ? quad_average(p, q, p2, q2)
                       : src;
        }
    }
}

// Output stages by dither algorithm. Each takes v = sel + grain for column c
// of the current row and returns the converted value to store.

// Algorithms 1 and 4: clamp, then truncate.
struct truncating_output {
    int32_t pixel_min, pixel_max;
    int shift;

    void begin_row(int32_t) {}
    int32_t operator()(int32_t v, int32_t) const {
        return convert_to_output(clamp_to_range(v, pixel_min, pixel_max), shift);
    }
    void end_row() {}
};

// Algorithm 2: the matrix term is added before the clamp.
struct ordered_output {
    int32_t pixel_min, pixel_max;
    int shift;
    int32_t output_depth;
    int32_t row = 0;

    void begin_row(int32_t r) { row = r; }
    int32_t operator()(int32_t v, int32_t c) const {
        const int32_t d = ordered_dither_term(row, c, output_depth);
        return convert_to_output(clamp_to_range(v + d, pixel_min, pixel_max), shift);
    }
    void end_row() {}
};

// Algorithm 3: Floyd-Steinberg; the error is taken from t before the range
// clamp, so a value above pixel_max still passes on its dropped bits.
struct diffusion_output {
    int32_t pixel_min, pixel_max;
    int shift;
    error_diffusion_buffer* buffer;

    void begin_row(int32_t) {}
    int32_t operator()(int32_t v, int32_t) const {
        const int32_t t = buffer->diffuse(limit_to_16_bits(v));
        return convert_to_output(clamp_to_range(t, pixel_min, pixel_max), shift);
    }
    void end_row() { buffer->next_row(); }
};

template <int sample_mode, bool blur_first, bool words, bool word_output, typename Output>
void walk_plane(const process_plane_params& p, Output output) {
    const source_reader<words> widen{words ? INTERNAL_BIT_DEPTH - p.input_depth : 8,
                                     words ? (1 << p.input_depth) - 1 : 255};
    constexpr std::ptrdiff_t src_step = source_reader<words>::bytes_per_sample;
    constexpr std::ptrdiff_t dst_step = word_output ? 2 : 1;
    const std::ptrdiff_t src_pitch = p.src_pitch;
    const std::ptrdiff_t dst_pitch = p.dst_pitch;
    const int ws = p.width_subsampling;
    const int hs = p.height_subsampling;
    const int32_t threshold = p.threshold;
    const int32_t width = p.plane_width_in_pixels;

    for (int32_t r = 0; r < p.plane_height_in_pixels; ++r) {
        const uint8_t* s = p.src_plane_ptr + r * src_pitch;
        uint8_t* d = p.dst_plane_ptr + r * dst_pitch;
        const ref_info* info = p.info_ptr_base + static_cast<std::ptrdiff_t>(r) * p.info_stride;
        const int16_t* grain = p.grain_buffer + static_cast<std::ptrdiff_t>(r) * p.grain_buffer_stride;
        output.begin_row(r);
        for (int32_t c = 0; c < width; ++c) {
            const int32_t src = widen(s);
            const int32_t sel =
                blend<sample_mode, blur_first, words>(s, src, info[c], src_pitch, ws, hs, threshold, widen);
            const int32_t value = output(sel + grain[c], c);
            if constexpr (word_output) {
                store_16(d, value);
            } else {
                store_8(d, value);
            }
            s += src_step;
            d += dst_step;
        }
        output.end_row();
    }
}

template <int sample_mode, bool blur_first, typename Output>
void walk_plane_by_mode(const process_plane_params& p, Output output) {
    const bool words = p.input_mode == HIGH_BIT_DEPTH_NATIVE;
    const bool word_output = p.output_mode == HIGH_BIT_DEPTH_NATIVE;
    if (words) {
        if (word_output) {
            walk_plane<sample_mode, blur_first, true, true>(p, output);
        } else {
            walk_plane<sample_mode, blur_first, true, false>(p, output);
        }
    } else {
        if (word_output) {
            walk_plane<sample_mode, blur_first, false, true>(p, output);
        } else {
            walk_plane<sample_mode, blur_first, false, false>(p, output);
        }
    }
}

}  // namespace

// Input modes: HIGH_BIT_DEPTH_NATIVE reads one 16-bit word per sample, every
// other mode one byte. Creation refuses the reserved mode 1, so only modes 0
// and 2 reach a kernel. Output depths outside 8..16 are refused at creation
// as well; the output stage is defined for 8..16 only.
template <int sample_mode, bool blur_first, int dither_algo>
void deband_reference_kernel(const process_plane_params* params, process_plane_context* context) {
    static_assert(sample_mode == 1 || sample_mode == 2, "sample_mode is 1 or 2");
    static_assert(dither_algo >= 1 && dither_algo <= 4, "dither_algo is 1..4");
    (void)context;  // the reference kernels cache nothing
    const process_plane_params& p = *params;
    // The plane entry only ever passes 0 or 2; anything else is an internal
    // error, and nothing is read or written.
    if (p.output_mode != LOW_BIT_DEPTH && p.output_mode != HIGH_BIT_DEPTH_NATIVE) {
        std::abort();
    }
    if (p.plane_width_in_pixels <= 0 || p.plane_height_in_pixels <= 0) {
        return;
    }
    const int shift = INTERNAL_BIT_DEPTH - p.output_depth;
    if constexpr (dither_algo == 2) {
        walk_plane_by_mode<sample_mode, blur_first>(
            p, ordered_output{p.pixel_min, p.pixel_max, shift, p.output_depth});
    } else if constexpr (dither_algo == 3) {
        // The core hands every diffusion call its error rows; a call without
        // them is an internal error.
        if (!p.diffusion_storage) {
            std::abort();
        }
        error_diffusion_buffer buffer(p.plane_width_in_pixels, p.output_depth,
                                      static_cast<uint16_t*>(p.diffusion_storage));
        walk_plane_by_mode<sample_mode, blur_first>(p, diffusion_output{p.pixel_min, p.pixel_max, shift, &buffer});
    } else {
        walk_plane_by_mode<sample_mode, blur_first>(p, truncating_output{p.pixel_min, p.pixel_max, shift});
    }
}

namespace {

struct reference_kernels {
    template <int sample_mode, bool blur_first, int dither_algo>
    static constexpr deband_kernel_fn at = &deband_reference_kernel<sample_mode, blur_first, dither_algo>;
};

}  // namespace

extern const kernel_set reference_kernel_set =
    make_kernel_set<reference_kernels>(kernel_family::reference, &error_diffusion_buffer::storage_bytes);

}  // namespace kalvo
