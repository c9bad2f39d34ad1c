/*
 * The part of the VapourSynth plug-in interface (API version 3) that the
 * kalvo adapter uses, declared with the host's own names and values: the
 * opaque handles, the format and clip descriptions, the callback types, the
 * few constants the adapter compares against and the VSAPI members it calls.
 *
 * This file serves builds on machines without the host's development files,
 * and the unit tests, whose fake host fills the table below. It is NOT a
 * binary replacement for the host's own header: the host's VSAPI table holds
 * many more members, in a fixed order that these declarations do not
 * reproduce, so a plug-in that is loaded by a real host must be built against
 * the host's header (VapourSynth.h, found through pkg-config). That is the
 * build that packagers use; the adapter's source is the same in both.
 */
#ifndef KALVO_VS_HOST_API_H
#define KALVO_VS_HOST_API_H

#include <stdint.h>

/* The host's calling convention for every callback and table member: the
 * standard call convention on 32-bit Windows, the default everywhere else. */
#if defined(_WIN32) && !defined(_WIN64)
#  define VS_CC __stdcall
#else
#  define VS_CC
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles owned by the host. */
typedef struct VSMap VSMap;                   /* argument and result maps */
typedef struct VSNodeRef VSNodeRef;           /* a counted reference to a clip */
typedef struct VSNode VSNode;                 /* the filter node being initialised */
typedef struct VSFrameRef VSFrameRef;         /* a counted reference to a frame */
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSFrameContext VSFrameContext; /* one frame request */
typedef struct VSAPI VSAPI;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1
} VSSampleType;

/* Error codes that the property getters store in their error slot. */
typedef enum VSGetPropErrors {
    peUnset = 1, /* no such key */
    peType = 2   /* the key holds a value of another type */
} VSGetPropErrors;

typedef enum VSActivationReason {
    arInitial = 0,        /* first call for a frame: request the source frames */
    arAllFramesReady = 2  /* every requested source frame is available */
} VSActivationReason;

typedef enum VSFilterMode {
    fmParallel = 100 /* frames may be requested from several threads at once */
} VSFilterMode;

/* A registered video format. The host owns it; the pointer stays valid for
 * the life of the core. Only the members the adapter reads are declared. */
typedef struct VSFormat {
    int colorFamily;
    int sampleType;    /* VSSampleType */
    int bitsPerSample;
    int subSamplingW;  /* horizontal chroma shift */
    int subSamplingH;  /* vertical chroma shift */
    int numPlanes;
} VSFormat;

/* A clip's description. A null format, or a width or height of 0, means
 * that the clip's frames may differ in format or size. */
typedef struct VSVideoInfo {
    const VSFormat* format;
    int64_t fpsNum;
    int64_t fpsDen;
    int width;
    int height;
    int numFrames;
    int flags;
} VSVideoInfo;

typedef void(VS_CC* VSPublicFunction)(const VSMap* in, VSMap* out, void* userData, VSCore* core,
                                      const VSAPI* vsapi);
typedef void(VS_CC* VSRegisterFunction)(const char* name, const char* args,
                                        VSPublicFunction argsFunc, void* functionData,
                                        VSPlugin* plugin);
typedef void(VS_CC* VSConfigPlugin)(const char* identifier, const char* defaultNamespace,
                                    const char* name, int apiVersion, int readonly,
                                    VSPlugin* plugin);
typedef void(VS_CC* VSFilterInit)(VSMap* in, VSMap* out, void** instanceData, VSNode* node,
                                  VSCore* core, const VSAPI* vsapi);
typedef const VSFrameRef*(VS_CC* VSFilterGetFrame)(int n, int activationReason,
                                                   void** instanceData, void** frameData,
                                                   VSFrameContext* frameCtx, VSCore* core,
                                                   const VSAPI* vsapi);
typedef void(VS_CC* VSFilterFree)(void* instanceData, VSCore* core, const VSAPI* vsapi);

/* The host's function table, handed to every callback (members used by the
 * adapter only; see the note at the top of this file). */
struct VSAPI {
    void(VS_CC* freeFrame)(const VSFrameRef* f);
    void(VS_CC* freeNode)(VSNodeRef* node);
    VSFrameRef*(VS_CC* newVideoFrame)(const VSFormat* format, int width, int height,
                                      const VSFrameRef* propSrc, VSCore* core);
    void(VS_CC* createFilter)(const VSMap* in, VSMap* out, const char* name, VSFilterInit init,
                              VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                              int flags, void* instanceData, VSCore* core);
    void(VS_CC* setError)(VSMap* map, const char* errorMessage);
    void(VS_CC* setFilterError)(const char* errorMessage, VSFrameContext* frameCtx);
    const VSFormat*(VS_CC* registerFormat)(int colorFamily, int sampleType, int bitsPerSample,
                                           int subSamplingW, int subSamplingH, VSCore* core);
    const VSFrameRef*(VS_CC* getFrameFilter)(int n, VSNodeRef* node, VSFrameContext* frameCtx);
    void(VS_CC* requestFrameFilter)(int n, VSNodeRef* node, VSFrameContext* frameCtx);
    int(VS_CC* getStride)(const VSFrameRef* f, int plane);
    const uint8_t*(VS_CC* getReadPtr)(const VSFrameRef* f, int plane);
    uint8_t*(VS_CC* getWritePtr)(VSFrameRef* f, int plane);
    const VSVideoInfo*(VS_CC* getVideoInfo)(VSNodeRef* node);
    void(VS_CC* setVideoInfo)(const VSVideoInfo* vi, int numOutputs, VSNode* node);
    int64_t(VS_CC* propGetInt)(const VSMap* map, const char* key, int index, int* error);
    double(VS_CC* propGetFloat)(const VSMap* map, const char* key, int index, int* error);
    const char*(VS_CC* propGetData)(const VSMap* map, const char* key, int index, int* error);
    VSNodeRef*(VS_CC* propGetNode)(const VSMap* map, const char* key, int index, int* error);
};

#ifdef __cplusplus
}
#endif

#endif /* KALVO_VS_HOST_API_H */
