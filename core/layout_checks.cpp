// The records are part of the binary interface: their sizes and field offsets
// must never change.
#include <cstddef>

#include "include/kalvo.h"

// Checks the two records at compile time and adds nothing to the program: a build that lays them
// out differently stops with the name of the field that moved. The size checks catch a field
// appended at the end, the offset checks one that shifts its neighbours, and the last check ties
// both sizes to the version that kalvo_create compares.
static_assert(sizeof(_kalvo_params_t) == 72, "_kalvo_params_t is 72 bytes");
static_assert(offsetof(_kalvo_params_t, range) == 0, "range");
static_assert(offsetof(_kalvo_params_t, Y) == 4, "Y");
static_assert(offsetof(_kalvo_params_t, Cb) == 6, "Cb");
static_assert(offsetof(_kalvo_params_t, Cr) == 8, "Cr");
// Cr ends at byte 10; two padding bytes bring grainY to 12.
static_assert(offsetof(_kalvo_params_t, grainY) == 12, "grainY");
static_assert(offsetof(_kalvo_params_t, grainC) == 16, "grainC");
static_assert(offsetof(_kalvo_params_t, sample_mode) == 20, "sample_mode");
static_assert(offsetof(_kalvo_params_t, seed) == 24, "seed");
static_assert(offsetof(_kalvo_params_t, blur_first) == 28, "blur_first");
static_assert(offsetof(_kalvo_params_t, dynamic_grain) == 29, "dynamic_grain");
// The two bools end at byte 30, and padding fills up to 32.
static_assert(offsetof(_kalvo_params_t, opt) == 32, "opt");
static_assert(offsetof(_kalvo_params_t, dither_algo) == 36, "dither_algo");
static_assert(offsetof(_kalvo_params_t, keep_tv_range) == 40, "keep_tv_range");
static_assert(offsetof(_kalvo_params_t, output_depth) == 44, "output_depth");
static_assert(offsetof(_kalvo_params_t, random_algo_ref) == 48, "random_algo_ref");
static_assert(offsetof(_kalvo_params_t, random_algo_grain) == 52, "random_algo_grain");
static_assert(offsetof(_kalvo_params_t, random_param_ref) == 56, "random_param_ref");
static_assert(offsetof(_kalvo_params_t, random_param_grain) == 64, "random_param_grain");

// Seven 4-byte fields, without padding.
static_assert(sizeof(_kalvo_video_info_t) == 28, "_kalvo_video_info_t is 28 bytes");
static_assert(offsetof(_kalvo_video_info_t, width) == 0, "width");
static_assert(offsetof(_kalvo_video_info_t, height) == 4, "height");
static_assert(offsetof(_kalvo_video_info_t, chroma_width_subsampling) == 8, "cws");
static_assert(offsetof(_kalvo_video_info_t, chroma_height_subsampling) == 12, "chs");
static_assert(offsetof(_kalvo_video_info_t, pixel_mode) == 16, "pixel_mode");
static_assert(offsetof(_kalvo_video_info_t, depth) == 20, "depth");
static_assert(offsetof(_kalvo_video_info_t, num_frames) == 24, "num_frames");

static_assert(sizeof(bool) == 1, "bool fields are one byte");
// With sizes 72 and 28 the value is 0x2481C; a size of 256 or more would spill out of its byte.
static_assert(INTERFACE_VERSION == ((2 << 16) | (sizeof(_kalvo_params_t) << 8) | sizeof(_kalvo_video_info_t)),
              "the interface version carries the record sizes");
