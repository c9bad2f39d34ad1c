// The frame every vector family shares: the checks at entry, the plane's
// positions and strides, the ordered-dither table of the call, the offset
// cache's look-up and publication, the dispatch over input form, offset
// source and output form, and the walks of the plane: the direct walk
// (dither algorithms 1 and 2: rows, the ordered-dither row, the family's
// pairs of blocks where it has them, then single blocks) and the outer part
// of the error-diffusion walk (the error rows cleared, the error mask, the
// groups of rows), with what every group walk shares: the fill of a group's
// values and the rows each step of the wavefront finds inside the plane. A
// family supplies its per-call values, its block operations and the walk
// of one diffusion group (its steps, transposes and stores); what it must
// provide is checked when its kernel set is built (check_family below).
//
// Included by the instruction-set units, each compiled with its own flags:
// everything here has internal linkage (unnamed namespace) and calls no
// inline template of the standard library, so no copy built for a wider
// instruction set can be merged with another. The family's block operations
// are forced inline (they are the body of the walks' loops); the walks
// themselves are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "include/kalvo.h"
#include "kernels/ordered_dither.h"
#include "kernels/kernel.h"
#include "kernels/offset_cache.h"

namespace kalvo {
namespace {
namespace vframe {

// Everything a row walk needs: positions, strides and where each block's
// offsets come from.
template <typename CallValues>
struct plane_walk {
    const uint8_t* src;
    std::ptrdiff_t src_pitch;
    uint8_t* dst;
    std::ptrdiff_t dst_pitch;
    const ref_info* info;
    std::ptrdiff_t info_stride;
    const int16_t* grain;
    std::ptrdiff_t grain_stride;
    int32_t width;
    int32_t height;
    int32_t blocks;  // per row, ceil(width / 8)
    // The offsets of block (r, b) are at offsets + (r * blocks + b) * per
    // block when offsets_per_block is set (the cached or the building
    // record), else at offsets (the scratch, reused by every block, with
    // room for two blocks).
    int32_t* offsets;
    bool offsets_per_block;
    void* diffusion_storage;  // the error rows (error diffusion only)
    CallValues cv;

    int32_t* block_offsets(int32_t r, int32_t b, int32_t per_block) const {
        return offsets_per_block ? offsets + (static_cast<std::ptrdiff_t>(r) * blocks + b) * per_block : offsets;
    }
};

// --- what a family provides -----------------------------------------------------
//
//   struct family {
//       using call_values = ...;  // with a member `const uint16_t* dither`
//       static void set_call_values(call_values& cv, const process_plane_params& p, bool words);
//       // Error diffusion: the rows of a group; the layout of the call's
//       // error rows (plane_walk::diffusion_storage) and their bytes, all
//       // cleared at the start of a call.
//       static constexpr int32_t diffusion_rows = ...;
//       struct diffusion_layout { ... };
//       static diffusion_layout diffusion_layout_of(void* storage, int32_t width);
//       static std::size_t diffusion_storage_bytes(int32_t width);
//       template <int sample_mode, bool blur_first, bool words, bool compute>
//       struct blocks {
//           using vector = ...;  // the 8 lanes of a block
//           // c0 of block b of row r (before any dither term), the ordered
//           // dither's 8 entries added, the block stored (clamped, converted,
//           // the last block of a row only inside the width).
//           static vector value(const plane_walk<call_values>& w, int32_t r, int32_t b);
//           static vector dithered(vector v, const uint16_t* dither);
//           template <bool word_output>
//           static void store(const plane_walk<call_values>& w, int32_t r, int32_t b, vector v);
//           // When `pairs` is set, the direct walk takes the first
//           // paired_blocks(width) blocks of a row two at a time (b even):
//           // pair_vector, paired_blocks, pair_value, pair_dithered (16
//           // entries) and store_pair, as the single-block ones.
//           static constexpr bool pairs = ...;
//           // Rows r0 .. r0 + diffusion_rows - 1 (those below the height),
//           // the finished cells of the row above r0 in the layout's cells,
//           // which receive those of the row after the group.
//           template <bool word_output>
//           static void diffusion_group(const plane_walk<call_values>& w, int32_t r0,
//                                       const diffusion_layout& storage, uint32_t mask);
//       };
//   };

namespace check {

template <typename T, template <typename> class Op, typename = void>
struct detect : std::false_type {};
template <typename T, template <typename> class Op>
struct detect<T, Op, std::void_t<Op<T>>> : std::true_type {};

template <typename T, template <typename> class Op, typename R>
constexpr bool gives() {
    if constexpr (detect<T, Op>::value) {
        return std::is_same_v<Op<T>, R>;
    } else {
        return false;
    }
}

template <typename F>
using call_values = typename F::call_values;
template <typename F>
using dither_member = decltype(std::declval<typename F::call_values&>().dither);
template <typename F>
using set_call_values =
    decltype(F::set_call_values(std::declval<typename F::call_values&>(), std::declval<const process_plane_params&>(), true));
template <typename F>
using diffusion_rows = std::remove_cv_t<decltype(F::diffusion_rows)>;
template <typename F>
using diffusion_layout_of = decltype(F::diffusion_layout_of(std::declval<void*>(), int32_t{}));
template <typename F>
using diffusion_storage_bytes = decltype(F::diffusion_storage_bytes(int32_t{}));

// The block operations as a chain, value -> dithered -> store (and the same
// for pairs), which the compiler checks without naming the family's vector
// types.
template <typename F>
struct blocks_of {
    template <typename B>
    using walk = plane_walk<typename F::call_values>;
    template <typename B>
    using block_chain =
        decltype(B::template store<false>(std::declval<const walk<B>&>(), int32_t{}, int32_t{},
                                          B::dithered(B::value(std::declval<const walk<B>&>(), int32_t{}, int32_t{}),
                                                      std::declval<const uint16_t*>())),
                 B::template store<true>(std::declval<const walk<B>&>(), int32_t{}, int32_t{},
                                         B::value(std::declval<const walk<B>&>(), int32_t{}, int32_t{})));
    template <typename B>
    using pairs = std::remove_cv_t<decltype(B::pairs)>;
    template <typename B>
    using paired_blocks = decltype(B::paired_blocks(int32_t{}));
    template <typename B>
    using pair_chain = decltype(B::template store_pair<false>(
                                    std::declval<const walk<B>&>(), int32_t{}, int32_t{},
                                    B::pair_dithered(B::pair_value(std::declval<const walk<B>&>(), int32_t{}, int32_t{}),
                                                     std::declval<const uint16_t*>())),
                                B::template store_pair<true>(
                                    std::declval<const walk<B>&>(), int32_t{}, int32_t{},
                                    B::pair_value(std::declval<const walk<B>&>(), int32_t{}, int32_t{})));
    template <typename B>
    using diffusion_group = decltype(B::template diffusion_group<false>(
                                         std::declval<const walk<B>&>(), int32_t{},
                                         std::declval<const typename F::diffusion_layout&>(), uint32_t{}),
                                     B::template diffusion_group<true>(
                                         std::declval<const walk<B>&>(), int32_t{},
                                         std::declval<const typename F::diffusion_layout&>(), uint32_t{}));
};

// The pair operations, required of blocks whose `pairs` is set.
template <typename F, typename B>
constexpr bool pair_operations() {
    using o = blocks_of<F>;
    if constexpr (B::pairs) {
        return gives<B, o::template paired_blocks, int32_t>() && gives<B, o::template pair_chain, void>();
    } else {
        return true;
    }
}

template <typename F, typename B>
constexpr bool block_operations() {
    using o = blocks_of<F>;
    static_assert(gives<B, o::template block_chain, void>(),
                  "blocks: value(walk, r, b), dithered(vector, const uint16_t*) and store<word_output>(walk, r, b, "
                  "vector) of one vector type");
    static_assert(gives<B, o::template pairs, bool>(), "blocks::pairs says whether the family takes pairs");
    static_assert(pair_operations<F, B>(),
                  "blocks with pairs: paired_blocks(width), pair_value, pair_dithered and store_pair of one vector "
                  "type");
    static_assert(gives<B, o::template diffusion_group, void>(),
                  "blocks::diffusion_group<word_output>(walk, r0, const diffusion_layout&, uint32_t mask)");
    return true;
}

}  // namespace check

// The compiler's check of a family (and of its blocks for one sample mode,
// blur_first, input form and offset source), made for every kernel built.
template <typename Family, int sample_mode, bool blur_first, bool words, bool compute>
constexpr bool check_family() {
    static_assert(check::detect<Family, check::call_values>::value, "a family names its call_values");
    static_assert(check::gives<Family, check::dither_member, const uint16_t*>(),
                  "call_values has a member `const uint16_t* dither`");
    static_assert(check::gives<Family, check::set_call_values, void>(),
                  "set_call_values(call_values&, const process_plane_params&, bool words)");
    static_assert(check::gives<Family, check::diffusion_rows, int32_t>(), "diffusion_rows, an int32_t constant");
    static_assert(check::gives<Family, check::diffusion_layout_of, typename Family::diffusion_layout>(),
                  "diffusion_layout_of(void* storage, int32_t width) gives the diffusion_layout");
    static_assert(check::gives<Family, check::diffusion_storage_bytes, std::size_t>(),
                  "diffusion_storage_bytes(int32_t width) gives a std::size_t");
    return check::block_operations<Family,
                                   typename Family::template blocks<sample_mode, blur_first, words, compute>>();
}

// Dither algorithms 1 and 2: every block is finished as it is computed.
// The walks take the plane_walk by value: a local copy, whose members the
// stores to the destination (bytes, which may alias anything) cannot
// change, stays in registers.
template <typename Blocks, bool word_output, bool ordered, typename CallValues>
void walk_direct(const plane_walk<CallValues> walk) {
    const plane_walk<CallValues>& w = walk;
    for (int32_t r = 0; r < w.height; ++r) {
        const uint16_t* dither_row = ordered ? w.cv.dither + ((r & 15) << 4) : nullptr;
        int32_t b = 0;
        if constexpr (Blocks::pairs) {
            const int32_t pairs = Blocks::paired_blocks(w.width);
            for (; b < pairs; b += 2) {
                typename Blocks::pair_vector v = Blocks::pair_value(w, r, b);
                if constexpr (ordered) {
                    v = Blocks::pair_dithered(v, dither_row);
                }
                Blocks::template store_pair<word_output>(w, r, b, v);
            }
        }
        for (; b < w.blocks; ++b) {
            typename Blocks::vector v = Blocks::value(w, r, b);
            if constexpr (ordered) {
                v = Blocks::dithered(v, dither_row + ((b & 1) << 3));
            }
            Blocks::template store<word_output>(w, r, b, v);
        }
    }
}

// --- what the diffusion group walks share -----------------------------------------

// The rows i of a group whose column at step j, j - skew * i, lies inside
// the plane (0 <= j - skew * i < width), of the group's `rows`: first..last,
// empty when first > last. Only the steps near both ends of a group have
// rows outside.
struct row_span {
    int32_t first;
    int32_t last;
};
inline row_span rows_inside(int32_t j, int32_t width, int32_t skew, int32_t rows) {
    return {j < width ? 0 : (j - width) / skew + 1, j / skew < rows - 1 ? j / skew : rows - 1};
}

// The values of rows r0 .. r0 + rows - 1, blocks b0 .. b1 - 1: block b of
// row r0 + i into values + i * row_words + 8 * (b - b0), row by row (one
// memory stream at a time, as the direct walk), the family's pairs first
// where it has them. The first row's values have `cells` (the finished
// cells of the row above, from column 8 * b0) added, when given. The
// family's blocks store values (store_values, store_pair_values) and add
// cells (with_cells, pair_with_cells) at the alignment its walk keeps.
// The walk is taken by value, as by the walks below: the stores of values
// (vector stores, which may alias anything) cannot change a local copy.
template <typename Blocks, typename CallValues>
void fill_group_values(const plane_walk<CallValues> walk, int32_t r0, int32_t rows, int32_t b0, int32_t b1,
                       uint16_t* values, std::ptrdiff_t row_words, const uint16_t* cells) {
    const plane_walk<CallValues>& w = walk;
    for (int32_t i = 0; i < rows; ++i) {
        uint16_t* row = values + i * row_words - 8 * static_cast<std::ptrdiff_t>(b0);
        const uint16_t* add = i == 0 ? cells : nullptr;
        if (add) {
            add -= 8 * static_cast<std::ptrdiff_t>(b0);
        }
        int32_t b = b0;
        if constexpr (Blocks::pairs) {
            const int32_t paired = Blocks::paired_blocks(w.width) < b1 ? Blocks::paired_blocks(w.width) : b1;
            for (; b < paired; b += 2) {
                typename Blocks::pair_vector v = Blocks::pair_value(w, r0 + i, b);
                if (add) {
                    v = Blocks::pair_with_cells(v, add + 8 * b);
                }
                Blocks::store_pair_values(row + 8 * b, v);
            }
        }
        for (; b < b1; ++b) {
            typename Blocks::vector v = Blocks::value(w, r0 + i, b);
            if (add) {
                v = Blocks::with_cells(v, add + 8 * b);
            }
            Blocks::store_values(row + 8 * b, v);
        }
    }
}

// Dither algorithm 3: the error rows come with the call (run() has made
// sure of them), cleared, then the plane is walked a group of the family's
// rows at a time by the family's wavefront.
template <typename Family, typename Blocks, bool word_output>
void walk_diffusion(const plane_walk<typename Family::call_values> walk, int32_t output_depth) {
    const plane_walk<typename Family::call_values>& w = walk;
    const typename Family::diffusion_layout storage = Family::diffusion_layout_of(w.diffusion_storage, w.width);
    std::memset(w.diffusion_storage, 0, Family::diffusion_storage_bytes(w.width));
    // Output depths below 8 never reach a kernel (creation refuses them);
    // the error mask is bounded to that of depth 8 all the same.
    const uint32_t mask = output_depth >= 16 ? 0u : (1u << (16 - (output_depth < 8 ? 8 : output_depth))) - 1u;
    for (int32_t r = 0; r < w.height; r += Family::diffusion_rows) {
        Blocks::template diffusion_group<word_output>(w, r, storage, mask);
    }
}

template <typename Family, int sample_mode, bool blur_first, int dither_algo, bool words, bool compute,
          bool word_output>
void walk(const plane_walk<typename Family::call_values>& w, int32_t output_depth) {
    static_assert(check_family<Family, sample_mode, blur_first, words, compute>(), "the family's operations");
    using blocks = typename Family::template blocks<sample_mode, blur_first, words, compute>;
    if constexpr (dither_algo == 3) {
        walk_diffusion<Family, blocks, word_output>(w, output_depth);
    } else {
        (void)output_depth;
        walk_direct<blocks, word_output, dither_algo == 2>(w);
    }
}

template <typename Family, int sample_mode, bool blur_first, int dither_algo, bool words, bool compute>
void walk_by_output(const plane_walk<typename Family::call_values>& w, bool word_output, int32_t output_depth) {
    if (word_output) {
        walk<Family, sample_mode, blur_first, dither_algo, words, compute, true>(w, output_depth);
    } else {
        walk<Family, sample_mode, blur_first, dither_algo, words, compute, false>(w, output_depth);
    }
}

template <typename Family, int sample_mode, bool blur_first, int dither_algo, bool words>
void walk_by_offsets(const plane_walk<typename Family::call_values>& w, bool compute, bool word_output,
                     int32_t output_depth) {
    if (compute) {
        walk_by_output<Family, sample_mode, blur_first, dither_algo, words, true>(w, word_output, output_depth);
    } else {
        walk_by_output<Family, sample_mode, blur_first, dither_algo, words, false>(w, word_output, output_depth);
    }
}

// One kernel call. Input modes: HIGH_BIT_DEPTH_NATIVE reads one 16-bit word
// per sample, every other mode one byte, as in the reference kernel
// (creation refuses the reserved mode 1).
template <typename Family, int sample_mode, bool blur_first, int dither_algo>
void run(const process_plane_params* params, process_plane_context* context) {
    static_assert(sample_mode == 1 || sample_mode == 2, "sample_mode is 1 or 2");
    static_assert(dither_algo >= 1 && dither_algo <= 3, "the vector kernels dither by algorithm 1, 2 or 3");
    const process_plane_params& p = *params;
    if (p.output_mode != LOW_BIT_DEPTH && p.output_mode != HIGH_BIT_DEPTH_NATIVE) {
        std::abort();
    }
    if (p.plane_width_in_pixels <= 0 || p.plane_height_in_pixels <= 0) {
        return;
    }
    // The core hands every diffusion call its error rows (where it can
    // report a failure); a call without them is an internal error.
    if (dither_algo == 3 && !p.diffusion_storage) {
        std::abort();
    }
    const bool words = p.input_mode == HIGH_BIT_DEPTH_NATIVE;
    const bool word_output = p.output_mode == HIGH_BIT_DEPTH_NATIVE;

    plane_walk<typename Family::call_values> w;
    w.src = p.src_plane_ptr;
    w.src_pitch = p.src_pitch;
    w.dst = p.dst_plane_ptr;
    w.dst_pitch = p.dst_pitch;
    w.info = p.info_ptr_base;
    w.info_stride = p.info_stride;
    w.grain = p.grain_buffer;
    w.grain_stride = p.grain_buffer_stride;
    w.width = p.plane_width_in_pixels;
    w.height = p.plane_height_in_pixels;
    w.blocks = (p.plane_width_in_pixels + 7) / 8;
    w.diffusion_storage = p.diffusion_storage;
    Family::set_call_values(w.cv, p, words);

    alignas(16) uint16_t dither_scaled[16 * 16];
    w.cv.dither = nullptr;
    if constexpr (dither_algo == 2) {
        scale_ordered_dither(p.output_depth, dither_scaled);
        w.cv.dither = dither_scaled;
    }

    // Cache look-up: the published record when it was built for this pitch
    // (and plane shape), else a record of this call's own when the slot is
    // empty, else the scratch, with room for a pair of blocks (a family may
    // compute two at a time).
    const offset_cache_key key = offset_cache_key_of(p, words, sample_mode);
    alignas(16) int32_t scratch[32];
    const offset_cache_use use = offset_cache_acquire(context, key, p.info_stride, scratch);
    w.offsets = use.offsets;
    w.offsets_per_block = use.per_block;

    if (words) {
        walk_by_offsets<Family, sample_mode, blur_first, dither_algo, true>(w, use.compute, word_output,
                                                                            p.output_depth);
    } else {
        walk_by_offsets<Family, sample_mode, blur_first, dither_algo, false>(w, use.compute, word_output,
                                                                             p.output_depth);
    }

    if (use.compute) {
        offset_cache_finish(context, use);
    }
}

// The family's kernel set: run() for every sample mode, blur_first and
// dither form, and the error rows the family needs.
template <typename Family>
struct family_kernels {
    template <int sample_mode, bool blur_first, int dither_algo>
    static constexpr deband_kernel_fn at = &run<Family, sample_mode, blur_first, dither_algo>;
};

template <typename Family>
constexpr kernel_set family_kernel_set(kernel_family family) {
    return make_kernel_set<family_kernels<Family>>(family, &Family::diffusion_storage_bytes);
}

}  // namespace vframe
}  // namespace
}  // namespace kalvo
