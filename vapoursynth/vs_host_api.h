/*
 * The VapourSynth plug-in interface of API version 3 (3.6), declared by the
 * project itself: the opaque handles, the records the host and a plug-in
 * exchange, the enumerations with the host's values, the callback types and
 * the complete VSAPI function table in the host's order.
 *
 * A plug-in built with these declarations is binary-compatible with the
 * hosts that speak API 3 (every release up to R72 natively, later releases
 * through their API-3 compatibility layer): the table members sit at the
 * host's offsets and take the host's argument types, so the API-3 entry
 * works in a real host whether it was built against the host's own header or
 * against this one. Builds that find the host's development files use the
 * host's header instead; the adapter's source is the same for both.
 */
#ifndef KALVO_VS_HOST_API_H
#define KALVO_VS_HOST_API_H

#include <stdint.h>

#define VAPOURSYNTH_API_MAJOR 3
#define VAPOURSYNTH_API_MINOR 6
#define VAPOURSYNTH_API_VERSION ((VAPOURSYNTH_API_MAJOR << 16) | (VAPOURSYNTH_API_MINOR))

/* The host's calling convention for every callback and table member: the
 * standard call convention on 32-bit Windows, the default everywhere else. */
#if defined(_WIN32) && !defined(_WIN64)
#  define VS_CC __stdcall
#else
#  define VS_CC
#endif

/* The host declares its table members noexcept in C++; so do these, so that
 * code that fills or calls the table compiles the same against either. */
#if defined(__cplusplus)
#  define KALVO_VS3_NOEXCEPT noexcept
#else
#  define KALVO_VS3_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles owned by the host. */
typedef struct VSFrameRef VSFrameRef;         /* a counted reference to a frame */
typedef struct VSNodeRef VSNodeRef;           /* a counted reference to a clip */
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSNode VSNode;                 /* the filter node being initialised */
typedef struct VSFuncRef VSFuncRef;
typedef struct VSMap VSMap;                   /* argument, result and property maps */
typedef struct VSAPI VSAPI;
typedef struct VSFrameContext VSFrameContext; /* one frame request */

typedef enum VSColorFamily {
    cmGray = 1000000,
    cmRGB = 2000000,
    cmYUV = 3000000,
    cmYCoCg = 4000000,
    cmCompat = 9000000
} VSColorFamily;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1
} VSSampleType;

/* Format identifiers of the preset formats: the family plus 10, then one
 * more for each entry in this order. */
typedef enum VSPresetFormat {
    pfNone = 0,

    pfGray8 = cmGray + 10,
    pfGray16,
    pfGrayH,
    pfGrayS,

    pfYUV420P8 = cmYUV + 10,
    pfYUV422P8,
    pfYUV444P8,
    pfYUV410P8,
    pfYUV411P8,
    pfYUV440P8,
    pfYUV420P9,
    pfYUV422P9,
    pfYUV444P9,
    pfYUV420P10,
    pfYUV422P10,
    pfYUV444P10,
    pfYUV420P16,
    pfYUV422P16,
    pfYUV444P16,
    pfYUV444PH,
    pfYUV444PS,
    pfYUV420P12,
    pfYUV422P12,
    pfYUV444P12,
    pfYUV420P14,
    pfYUV422P14,
    pfYUV444P14,

    pfRGB24 = cmRGB + 10,
    pfRGB27,
    pfRGB30,
    pfRGB48,
    pfRGBH,
    pfRGBS,

    pfCompatBGR32 = cmCompat + 10,
    pfCompatYUY2
} VSPresetFormat;

typedef enum VSFilterMode {
    fmParallel = 100,         /* frames may be requested from several threads at once */
    fmParallelRequests = 200, /* serial processing, requests made ahead */
    fmUnordered = 300,        /* one request at a time, in any order */
    fmSerial = 400            /* one request at a time, in order */
} VSFilterMode;

/* A registered video format. The host owns it; the pointer stays valid for
 * the life of the core. */
typedef struct VSFormat {
    char name[32];
    int id;
    int colorFamily;    /* VSColorFamily */
    int sampleType;     /* VSSampleType */
    int bitsPerSample;  /* significant bits */
    int bytesPerSample; /* storage: 1, 2 or 4 */
    int subSamplingW;   /* horizontal chroma shift */
    int subSamplingH;   /* vertical chroma shift */
    int numPlanes;
} VSFormat;

typedef enum VSNodeFlags {
    nfNoCache = 1,
    nfIsCache = 2,
    nfMakeLinear = 4
} VSNodeFlags;

typedef enum VSPropTypes {
    ptUnset = 'u',
    ptInt = 'i',
    ptFloat = 'f',
    ptData = 's',
    ptNode = 'c',
    ptFrame = 'v',
    ptFunction = 'm'
} VSPropTypes;

/* Error codes that the property getters store in their error slot. */
typedef enum VSGetPropErrors {
    peUnset = 1, /* no such key */
    peType = 2,  /* the key holds a value of another type */
    peIndex = 4  /* the index is past the key's last value */
} VSGetPropErrors;

typedef enum VSPropAppendMode {
    paReplace = 0,
    paAppend = 1,
    paTouch = 2
} VSPropAppendMode;

typedef struct VSCoreInfo {
    const char* versionString;
    int core;
    int api;
    int numThreads;
    int64_t maxFramebufferSize;
    int64_t usedFramebufferSize;
} VSCoreInfo;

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

typedef enum VSActivationReason {
    arInitial = 0,        /* first call for a frame: request the source frames */
    arFrameReady = 1,
    arAllFramesReady = 2, /* every requested source frame is available */
    arError = -1
} VSActivationReason;

typedef enum VSMessageType {
    mtDebug = 0,
    mtWarning = 1,
    mtCritical = 2,
    mtFatal = 3
} VSMessageType;

typedef const VSAPI*(VS_CC* VSGetVapourSynthAPI)(int version);

typedef void(VS_CC* VSPublicFunction)(const VSMap* in, VSMap* out, void* userData, VSCore* core,
                                      const VSAPI* vsapi);
typedef void(VS_CC* VSRegisterFunction)(const char* name, const char* args,
                                        VSPublicFunction argsFunc, void* functionData,
                                        VSPlugin* plugin);
typedef void(VS_CC* VSConfigPlugin)(const char* identifier, const char* defaultNamespace,
                                    const char* name, int apiVersion, int readonly,
                                    VSPlugin* plugin);
typedef void(VS_CC* VSInitPlugin)(VSConfigPlugin configFunc, VSRegisterFunction registerFunc,
                                  VSPlugin* plugin);
typedef void(VS_CC* VSFreeFuncData)(void* userData);
typedef void(VS_CC* VSFilterInit)(VSMap* in, VSMap* out, void** instanceData, VSNode* node,
                                  VSCore* core, const VSAPI* vsapi);
typedef const VSFrameRef*(VS_CC* VSFilterGetFrame)(int n, int activationReason,
                                                   void** instanceData, void** frameData,
                                                   VSFrameContext* frameCtx, VSCore* core,
                                                   const VSAPI* vsapi);
typedef void(VS_CC* VSFilterFree)(void* instanceData, VSCore* core, const VSAPI* vsapi);
typedef void(VS_CC* VSFrameDoneCallback)(void* userData, const VSFrameRef* f, int n,
                                         VSNodeRef* node, const char* errorMsg);
typedef void(VS_CC* VSMessageHandler)(int msgType, const char* msg, void* userData);
typedef void(VS_CC* VSMessageHandlerFree)(void* userData);

/* The host's function table, handed to every callback: every member of API
 * 3.6, in the host's order (a member's place is its offset in the table). */
struct VSAPI {
    VSCore*(VS_CC* createCore)(int threads) KALVO_VS3_NOEXCEPT;
    void(VS_CC* freeCore)(VSCore* core) KALVO_VS3_NOEXCEPT;
    const VSCoreInfo*(VS_CC* getCoreInfo)(VSCore* core) KALVO_VS3_NOEXCEPT;

    const VSFrameRef*(VS_CC* cloneFrameRef)(const VSFrameRef* f) KALVO_VS3_NOEXCEPT;
    VSNodeRef*(VS_CC* cloneNodeRef)(VSNodeRef* node) KALVO_VS3_NOEXCEPT;
    VSFuncRef*(VS_CC* cloneFuncRef)(VSFuncRef* f) KALVO_VS3_NOEXCEPT;

    void(VS_CC* freeFrame)(const VSFrameRef* f) KALVO_VS3_NOEXCEPT;
    void(VS_CC* freeNode)(VSNodeRef* node) KALVO_VS3_NOEXCEPT;
    void(VS_CC* freeFunc)(VSFuncRef* f) KALVO_VS3_NOEXCEPT;

    VSFrameRef*(VS_CC* newVideoFrame)(const VSFormat* format, int width, int height,
                                      const VSFrameRef* propSrc, VSCore* core) KALVO_VS3_NOEXCEPT;
    VSFrameRef*(VS_CC* copyFrame)(const VSFrameRef* f, VSCore* core) KALVO_VS3_NOEXCEPT;
    void(VS_CC* copyFrameProps)(const VSFrameRef* src, VSFrameRef* dst,
                                VSCore* core) KALVO_VS3_NOEXCEPT;

    void(VS_CC* registerFunction)(const char* name, const char* args, VSPublicFunction argsFunc,
                                  void* functionData, VSPlugin* plugin) KALVO_VS3_NOEXCEPT;
    VSPlugin*(VS_CC* getPluginById)(const char* identifier, VSCore* core) KALVO_VS3_NOEXCEPT;
    VSPlugin*(VS_CC* getPluginByNs)(const char* ns, VSCore* core) KALVO_VS3_NOEXCEPT;
    VSMap*(VS_CC* getPlugins)(VSCore* core) KALVO_VS3_NOEXCEPT;
    VSMap*(VS_CC* getFunctions)(VSPlugin* plugin) KALVO_VS3_NOEXCEPT;
    void(VS_CC* createFilter)(const VSMap* in, VSMap* out, const char* name, VSFilterInit init,
                              VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                              int flags, void* instanceData, VSCore* core) KALVO_VS3_NOEXCEPT;
    void(VS_CC* setError)(VSMap* map, const char* errorMessage) KALVO_VS3_NOEXCEPT;
    const char*(VS_CC* getError)(const VSMap* map) KALVO_VS3_NOEXCEPT;
    void(VS_CC* setFilterError)(const char* errorMessage,
                                VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;
    VSMap*(VS_CC* invoke)(VSPlugin* plugin, const char* name,
                          const VSMap* args) KALVO_VS3_NOEXCEPT;

    const VSFormat*(VS_CC* getFormatPreset)(int id, VSCore* core) KALVO_VS3_NOEXCEPT;
    const VSFormat*(VS_CC* registerFormat)(int colorFamily, int sampleType, int bitsPerSample,
                                           int subSamplingW, int subSamplingH,
                                           VSCore* core) KALVO_VS3_NOEXCEPT;

    const VSFrameRef*(VS_CC* getFrame)(int n, VSNodeRef* node, char* errorMsg,
                                       int bufSize) KALVO_VS3_NOEXCEPT;
    void(VS_CC* getFrameAsync)(int n, VSNodeRef* node, VSFrameDoneCallback callback,
                               void* userData) KALVO_VS3_NOEXCEPT;
    const VSFrameRef*(VS_CC* getFrameFilter)(int n, VSNodeRef* node,
                                             VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;
    void(VS_CC* requestFrameFilter)(int n, VSNodeRef* node,
                                    VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;
    void(VS_CC* queryCompletedFrame)(VSNodeRef** node, int* n,
                                     VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;
    void(VS_CC* releaseFrameEarly)(VSNodeRef* node, int n,
                                   VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;

    int(VS_CC* getStride)(const VSFrameRef* f, int plane) KALVO_VS3_NOEXCEPT;
    const uint8_t*(VS_CC* getReadPtr)(const VSFrameRef* f, int plane) KALVO_VS3_NOEXCEPT;
    uint8_t*(VS_CC* getWritePtr)(VSFrameRef* f, int plane) KALVO_VS3_NOEXCEPT;

    VSFuncRef*(VS_CC* createFunc)(VSPublicFunction func, void* userData, VSFreeFuncData free,
                                  VSCore* core, const VSAPI* vsapi) KALVO_VS3_NOEXCEPT;
    void(VS_CC* callFunc)(VSFuncRef* func, const VSMap* in, VSMap* out, VSCore* core,
                          const VSAPI* vsapi) KALVO_VS3_NOEXCEPT;

    VSMap*(VS_CC* createMap)(void) KALVO_VS3_NOEXCEPT;
    void(VS_CC* freeMap)(VSMap* map) KALVO_VS3_NOEXCEPT;
    void(VS_CC* clearMap)(VSMap* map) KALVO_VS3_NOEXCEPT;

    const VSVideoInfo*(VS_CC* getVideoInfo)(VSNodeRef* node) KALVO_VS3_NOEXCEPT;
    void(VS_CC* setVideoInfo)(const VSVideoInfo* vi, int numOutputs,
                              VSNode* node) KALVO_VS3_NOEXCEPT;
    const VSFormat*(VS_CC* getFrameFormat)(const VSFrameRef* f) KALVO_VS3_NOEXCEPT;
    int(VS_CC* getFrameWidth)(const VSFrameRef* f, int plane) KALVO_VS3_NOEXCEPT;
    int(VS_CC* getFrameHeight)(const VSFrameRef* f, int plane) KALVO_VS3_NOEXCEPT;
    const VSMap*(VS_CC* getFramePropsRO)(const VSFrameRef* f) KALVO_VS3_NOEXCEPT;
    VSMap*(VS_CC* getFramePropsRW)(VSFrameRef* f) KALVO_VS3_NOEXCEPT;

    int(VS_CC* propNumKeys)(const VSMap* map) KALVO_VS3_NOEXCEPT;
    const char*(VS_CC* propGetKey)(const VSMap* map, int index) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propNumElements)(const VSMap* map, const char* key) KALVO_VS3_NOEXCEPT;
    char(VS_CC* propGetType)(const VSMap* map, const char* key) KALVO_VS3_NOEXCEPT;

    int64_t(VS_CC* propGetInt)(const VSMap* map, const char* key, int index,
                               int* error) KALVO_VS3_NOEXCEPT;
    double(VS_CC* propGetFloat)(const VSMap* map, const char* key, int index,
                                int* error) KALVO_VS3_NOEXCEPT;
    const char*(VS_CC* propGetData)(const VSMap* map, const char* key, int index,
                                    int* error) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propGetDataSize)(const VSMap* map, const char* key, int index,
                                int* error) KALVO_VS3_NOEXCEPT;
    VSNodeRef*(VS_CC* propGetNode)(const VSMap* map, const char* key, int index,
                                   int* error) KALVO_VS3_NOEXCEPT;
    const VSFrameRef*(VS_CC* propGetFrame)(const VSMap* map, const char* key, int index,
                                           int* error) KALVO_VS3_NOEXCEPT;
    VSFuncRef*(VS_CC* propGetFunc)(const VSMap* map, const char* key, int index,
                                   int* error) KALVO_VS3_NOEXCEPT;

    int(VS_CC* propDeleteKey)(VSMap* map, const char* key) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetInt)(VSMap* map, const char* key, int64_t i,
                           int append) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetFloat)(VSMap* map, const char* key, double d,
                             int append) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetData)(VSMap* map, const char* key, const char* data, int size,
                            int append) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetNode)(VSMap* map, const char* key, VSNodeRef* node,
                            int append) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetFrame)(VSMap* map, const char* key, const VSFrameRef* f,
                             int append) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetFunc)(VSMap* map, const char* key, VSFuncRef* func,
                            int append) KALVO_VS3_NOEXCEPT;

    int64_t(VS_CC* setMaxCacheSize)(int64_t bytes, VSCore* core) KALVO_VS3_NOEXCEPT;
    int(VS_CC* getOutputIndex)(VSFrameContext* frameCtx) KALVO_VS3_NOEXCEPT;
    VSFrameRef*(VS_CC* newVideoFrame2)(const VSFormat* format, int width, int height,
                                       const VSFrameRef** planeSrc, const int* planes,
                                       const VSFrameRef* propSrc,
                                       VSCore* core) KALVO_VS3_NOEXCEPT;
    void(VS_CC* setMessageHandler)(VSMessageHandler handler,
                                   void* userData) KALVO_VS3_NOEXCEPT;
    int(VS_CC* setThreadCount)(int threads, VSCore* core) KALVO_VS3_NOEXCEPT;
    const char*(VS_CC* getPluginPath)(const VSPlugin* plugin) KALVO_VS3_NOEXCEPT;

    /* API 3.1 */
    const int64_t*(VS_CC* propGetIntArray)(const VSMap* map, const char* key,
                                           int* error) KALVO_VS3_NOEXCEPT;
    const double*(VS_CC* propGetFloatArray)(const VSMap* map, const char* key,
                                            int* error) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetIntArray)(VSMap* map, const char* key, const int64_t* i,
                                int size) KALVO_VS3_NOEXCEPT;
    int(VS_CC* propSetFloatArray)(VSMap* map, const char* key, const double* d,
                                  int size) KALVO_VS3_NOEXCEPT;

    /* API 3.4 */
    void(VS_CC* logMessage)(int msgType, const char* msg) KALVO_VS3_NOEXCEPT;

    /* API 3.6 */
    int(VS_CC* addMessageHandler)(VSMessageHandler handler, VSMessageHandlerFree free,
                                  void* userData) KALVO_VS3_NOEXCEPT;
    int(VS_CC* removeMessageHandler)(int id) KALVO_VS3_NOEXCEPT;
    void(VS_CC* getCoreInfo2)(VSCore* core, VSCoreInfo* info) KALVO_VS3_NOEXCEPT;
};

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && (defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__))
/* The layout of the 64-bit hosts: each table member is one pointer, at the
 * host's place. */
#  include <cstddef>
static_assert(sizeof(VSFormat) == 64, "VSFormat");
static_assert(offsetof(VSFormat, colorFamily) == 36, "VSFormat.colorFamily");
static_assert(offsetof(VSFormat, numPlanes) == 60, "VSFormat.numPlanes");
static_assert(sizeof(VSVideoInfo) == 40, "VSVideoInfo");
static_assert(offsetof(VSVideoInfo, width) == 24, "VSVideoInfo.width");
static_assert(offsetof(VSVideoInfo, flags) == 36, "VSVideoInfo.flags");
static_assert(offsetof(VSAPI, freeFrame) == 6 * 8, "VSAPI.freeFrame");
static_assert(offsetof(VSAPI, createFilter) == 17 * 8, "VSAPI.createFilter");
static_assert(offsetof(VSAPI, registerFormat) == 23 * 8, "VSAPI.registerFormat");
static_assert(offsetof(VSAPI, getStride) == 30 * 8, "VSAPI.getStride");
static_assert(offsetof(VSAPI, getVideoInfo) == 38 * 8, "VSAPI.getVideoInfo");
static_assert(offsetof(VSAPI, propGetInt) == 49 * 8, "VSAPI.propGetInt");
static_assert(offsetof(VSAPI, propGetNode) == 53 * 8, "VSAPI.propGetNode");
static_assert(sizeof(VSAPI) == 77 * 8, "VSAPI: the 77 members of API 3.6");
#endif

#endif /* KALVO_VS_HOST_API_H */
