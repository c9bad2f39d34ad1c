/*
 * kalvo: video debanding filter, public C interface.
 *
 * A caller fills a parameter record with kalvo_params_init_defaults, changes
 * it by presets, by a name=value string or by writing fields, creates one core
 * per stream with kalvo_create, processes every plane of every frame with
 * kalvo_process_plane and finally destroys the core with kalvo_destroy.
 *
 * Every function that takes a record takes INTERFACE_VERSION as its last
 * argument and refuses to work when the caller's copy differs.
 */
#ifndef KALVO_H
#define KALVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(KALVO_BUILDING_LIBRARY)
#    define KALVO_API __declspec(dllexport)
#  else
#    define KALVO_API __declspec(dllimport)
#  endif
#elif defined(KALVO_BUILDING_LIBRARY)
#  define KALVO_API __attribute__((visibility("default")))
#else
#  define KALVO_API
#endif

#ifdef __cplusplus
#  include <stdbool.h>
extern "C" {
#else
#  include <stdbool.h>
#endif

/* 0x2481C: the bytes 2, 72 and 28, the last two being the record sizes. */
#define INTERFACE_VERSION 149532

/* Result codes. The values 4 and 8 are not assigned. */
#define RESULT_SUCCESS 0
#define RESULT_INVALID_INTERFACE_VERSION 1
#define RESULT_OUT_OF_MEMORY 2
#define RESULT_INVALID_ARGUMENT 3
#define RESULT_NOT_FOUND 5
#define RESULT_INVALID_VALUE 6
#define RESULT_VALUE_OUT_OF_RANGE 7
#define RESULT_MALFORMED_PAIR 9
/* kalvo_process_plane: the source and destination planes share bytes. */
#define RESULT_OVERLAPPING_PLANES 10

/* Plane codes. */
typedef enum kalvo_plane {
    PLANE_Y = 1,
    PLANE_CB = 2,
    PLANE_CR = 4
} kalvo_plane;

/* How a source sample is stored. */
enum kalvo_pixel_mode {
    LOW_BIT_DEPTH = 0,           /* one byte per sample, depth 8 */
    HIGH_BIT_DEPTH_RESERVED = 1, /* no processing defined; refused at creation */
    HIGH_BIT_DEPTH_NATIVE = 2,   /* one 16-bit little-endian word per sample, depth 9..16 */
    PIXEL_MODE_COUNT = 3
};

typedef struct _kalvo_params_t {
    int32_t range;              /* 0..31, default 15 */
    uint16_t Y;                 /* 0..511, default 64 */
    uint16_t Cb;                /* 0..511, default 64 */
    uint16_t Cr;                /* 0..511, default 64 */
    int32_t grainY;             /* 0..4096, default 64 */
    int32_t grainC;             /* 0..4096, default 64 */
    int32_t sample_mode;        /* 1..2, default 2 */
    int32_t seed;               /* any, default 0 */
    bool blur_first;            /* default true */
    bool dynamic_grain;         /* default false */
    int32_t opt;                /* -1..3, default -1 (by processor): the kernel family.
                                   0 the portable reference kernels everywhere.
                                   x86-64: 1 SSE2, 2 SSSE3 (runs the SSE2 kernels),
                                   3 SSE4.1; -1 the best the processor has.
                                   aarch64: -1, 1, 2 and 3 all the NEON kernels.
                                   Other processors: the reference kernels.
                                   A level the processor lacks is never run: it
                                   falls back to the best the processor has.
                                   Every family stores the same samples.
                                   `kalvo --version` names the family -1 picks. */
    int32_t dither_algo;        /* 1..4, default 3 */
    bool keep_tv_range;         /* default false */
    int32_t output_depth;       /* 8..16, or -1 for the input depth (default) */
    int32_t random_algo_ref;    /* 0..2, default 1 */
    int32_t random_algo_grain;  /* 0..2, default 1 */
    double random_param_ref;    /* default 1.0 */
    double random_param_grain;  /* default 1.0 */
} _kalvo_params_t;

typedef struct _kalvo_video_info_t {
    int32_t width;                     /* 16 or more */
    int32_t height;                    /* 16 or more */
    int32_t chroma_width_subsampling;  /* 0..4 */
    int32_t chroma_height_subsampling; /* 0..4 */
    int32_t pixel_mode;                /* enum kalvo_pixel_mode */
    int32_t depth;                     /* 8..16 */
    int32_t num_frames;                /* 1 or more */
} _kalvo_video_info_t;

typedef struct kalvo_core_t kalvo_core_t;

KALVO_API int kalvo_params_init_defaults(_kalvo_params_t* params, int interface_version);

KALVO_API int kalvo_params_fill_preset(_kalvo_params_t* params, const char* preset,
                                       int interface_version);

KALVO_API int kalvo_params_fill_by_string(_kalvo_params_t* params, const char* param_string,
                                          int interface_version);

KALVO_API int kalvo_create(const _kalvo_video_info_t* video_info_in,
                           const _kalvo_params_t* params_in, kalvo_core_t** core_out,
                           char* error_msg, int error_msg_size, int interface_version);

KALVO_API int kalvo_process_plane(kalvo_core_t* core, int frame_index, kalvo_plane plane,
                                  unsigned char* dst_frame_ptr, int dst_pitch,
                                  const unsigned char* src_frame_ptr, int src_pitch);

KALVO_API int kalvo_destroy(kalvo_core_t* core);

/*
 * Writes a user shader for mpv and libplacebo (GLSL hooks on the luma and
 * chroma planes) that debands the core's stream at playback as
 * kalvo_process_plane does: the core's settings, reference distances and
 * grain go into the text, so it fits the core's frame size only (frames of
 * another size pass through it unchanged).
 *
 * *length receives the text's length without its terminating zero. With a
 * null buffer nothing more is done; otherwise the text and a terminating
 * zero are written when buffer_size exceeds the length, and
 * RESULT_INVALID_ARGUMENT is returned (an empty string written) when it does
 * not. RESULT_INVALID_VALUE, with nothing written, for a core that diffuses
 * errors (dither_algo 3 below 16 bits) or has dynamic grain: neither has a
 * shader form. RESULT_INVALID_ARGUMENT for a null core or length.
 */
KALVO_API int kalvo_write_shader(const kalvo_core_t* core, char* buffer, size_t buffer_size,
                                 size_t* length);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_H */
