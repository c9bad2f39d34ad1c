/*
 * The part of AviSynth's C plug-in interface that the kalvo C binding uses,
 * declared by the project, laid out and called exactly as the host's C
 * interface is (plain C structures and functions, so the same with every
 * compiler that built the host).
 *
 * The plug-in imports none of the host's functions: it looks them up at run
 * time in the host library that has loaded it (c_functions below), so that
 * kalvo.dll also loads where there is no AviSynth.
 */
#ifndef KALVO_AVS_C_API_H
#define KALVO_AVS_C_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define KALVO_AVSC_CC __stdcall
#else
#  define KALVO_AVSC_CC
#endif

extern "C" {

typedef struct AVS_Clip AVS_Clip;
typedef struct AVS_ScriptEnvironment AVS_ScriptEnvironment;
// A frame of the host's; reached only through the host's functions.
typedef struct AVS_VideoFrame AVS_VideoFrame;

// Laid out as the C++ interface's VideoInfo.
typedef struct AVS_VideoInfo {
    int width, height;
    unsigned fps_numerator, fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;
} AVS_VideoInfo;

// A script value, laid out as the C++ interface's AVSValue: 'v' nothing,
// 'c' clip, 'b' bool, 'i' int, 'l' 64-bit int, 'f' float, 'd' double,
// 's' string, 'a' array, 'e' error (a value an apply function returns to
// make the host raise the error's text).
typedef struct AVS_Value AVS_Value;
struct AVS_Value {
    short type;
    short array_size;
    union {
        void* clip;
        char boolean;
        int integer;
        float floating_pt;
        const char* string;
        const AVS_Value* array;
        void* function;
        int64_t longlong;
        double double_pt;
    } d;
};

typedef AVS_Value(KALVO_AVSC_CC* AVS_ApplyFunc)(AVS_ScriptEnvironment* env, AVS_Value args,
                                                 void* user_data);

// A filter made by the host for a C plug-in; the plug-in fills the
// operations it has and keeps its own data in user_data.
typedef struct AVS_FilterInfo AVS_FilterInfo;
struct AVS_FilterInfo {
    AVS_Clip* child;
    AVS_VideoInfo vi;
    AVS_ScriptEnvironment* env;
    AVS_VideoFrame*(KALVO_AVSC_CC* get_frame)(AVS_FilterInfo* fi, int n);
    int(KALVO_AVSC_CC* get_parity)(AVS_FilterInfo* fi, int n);
    int(KALVO_AVSC_CC* get_audio)(AVS_FilterInfo* fi, void* buf, int64_t start, int64_t count);
    int(KALVO_AVSC_CC* set_cache_hints)(AVS_FilterInfo* fi, int cachehints, int frame_range);
    void(KALVO_AVSC_CC* free_filter)(AVS_FilterInfo* fi);
    // Set by an operation that fails; the host raises it.
    const char* error;
    void* user_data;
};

}  // extern "C"

// The host's 64-bit layouts, which a plug-in and its host must share.
static_assert(sizeof(void*) == 8, "the C interface is declared for 64-bit hosts");
static_assert(sizeof(AVS_VideoInfo) == 48 && offsetof(AVS_VideoInfo, num_audio_samples) == 32 &&
                  offsetof(AVS_VideoInfo, image_type) == 44,
              "AVS_VideoInfo as the host lays it out");
static_assert(sizeof(AVS_Value) == 16 && offsetof(AVS_Value, d) == 8,
              "AVS_Value as the host lays it out");

// Value bits of the C interface the binding tests.
enum : int {
    AVSC_CS_YUV = 1 << 29,
    AVSC_CS_PLANAR = static_cast<int>(1u << 31),
    AVSC_IT_FIELDBASED = 1 << 2,
};

namespace kalvo::avisynth {

// The host's C functions the binding calls, found by their names (given
// with each). The last group is optional: absent in older hosts.
struct c_functions {
    // avs_add_function
    int(KALVO_AVSC_CC* add_function)(AVS_ScriptEnvironment* env, const char* name, const char* params,
                                     AVS_ApplyFunc apply, void* user_data);
    // avs_take_clip, avs_release_clip, avs_get_video_info
    AVS_Clip*(KALVO_AVSC_CC* take_clip)(AVS_Value value, AVS_ScriptEnvironment* env);
    void(KALVO_AVSC_CC* release_clip)(AVS_Clip* clip);
    const AVS_VideoInfo*(KALVO_AVSC_CC* get_video_info)(AVS_Clip* clip);
    // avs_new_c_filter, avs_set_to_clip
    AVS_Clip*(KALVO_AVSC_CC* new_c_filter)(AVS_ScriptEnvironment* env, AVS_FilterInfo** fi,
                                           AVS_Value child, int store_child);
    void(KALVO_AVSC_CC* set_to_clip)(AVS_Value* value, AVS_Clip* clip);
    // avs_get_frame, avs_release_video_frame, avs_new_video_frame_a
    AVS_VideoFrame*(KALVO_AVSC_CC* get_frame)(AVS_Clip* clip, int n);
    void(KALVO_AVSC_CC* release_video_frame)(AVS_VideoFrame* frame);
    AVS_VideoFrame*(KALVO_AVSC_CC* new_video_frame_a)(AVS_ScriptEnvironment* env,
                                                      const AVS_VideoInfo* vi, int align);
    // avs_get_pitch_p, avs_get_read_ptr_p, avs_get_write_ptr_p
    int(KALVO_AVSC_CC* get_pitch_p)(const AVS_VideoFrame* frame, int plane);
    const unsigned char*(KALVO_AVSC_CC* get_read_ptr_p)(const AVS_VideoFrame* frame, int plane);
    unsigned char*(KALVO_AVSC_CC* get_write_ptr_p)(const AVS_VideoFrame* frame, int plane);
    // avs_get_plane_width_subsampling, avs_get_plane_height_subsampling
    int(KALVO_AVSC_CC* get_plane_width_subsampling)(const AVS_VideoInfo* vi, int plane);
    int(KALVO_AVSC_CC* get_plane_height_subsampling)(const AVS_VideoInfo* vi, int plane);
    // avs_save_string
    char*(KALVO_AVSC_CC* save_string)(AVS_ScriptEnvironment* env, const char* s, int length);

    // Optional. avs_bits_per_component (8 without it), avs_check_version,
    // avs_new_video_frame_p_a (frame properties, interface 8 and later).
    int(KALVO_AVSC_CC* bits_per_component)(const AVS_VideoInfo* vi);
    int(KALVO_AVSC_CC* check_version)(AVS_ScriptEnvironment* env, int version);
    AVS_VideoFrame*(KALVO_AVSC_CC* new_video_frame_p_a)(AVS_ScriptEnvironment* env,
                                                        const AVS_VideoInfo* vi,
                                                        const AVS_VideoFrame* prop_src, int align);
};

// Test hook: the C binding calls these functions instead of looking the
// host's up (null: look them up again). Not exported.
void use_c_functions(const c_functions* functions);

}  // namespace kalvo::avisynth

#endif /* KALVO_AVS_C_API_H */
