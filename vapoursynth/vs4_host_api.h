/*
 * The VapourSynth plug-in interface of API version 4.0, declared by the
 * project itself: the opaque handles, the records, the enumerations with the
 * host's values, the callback types, the plug-in registration table and the
 * VSAPI function table in the host's order.
 *
 * API 4.0 is what every host since R55 offers; later minor versions (4.1,
 * 4.2) only append members to the end of VSAPI, behind the ones declared
 * here, so a plug-in that asks for 4.0 and uses these members works in all of
 * them. A plug-in built with these declarations is binary-compatible with
 * those hosts; builds that find the host's development files use the host's
 * VapourSynth4.h instead.
 */
#ifndef KALVO_VS4_HOST_API_H
#define KALVO_VS4_HOST_API_H

#include <stddef.h>
#include <stdint.h>

/* Puts the major number in the upper 16 bits and the minor in the lower 16, so 4.0 becomes 4 *
   65536 + 0 = 262144 and 4.1 would be 262145. Later versions compare as larger numbers. */
#define VS_MAKE_VERSION(major, minor) (((major) << 16) | (minor))
#define VAPOURSYNTH_API_MAJOR 4
#define VAPOURSYNTH_API_MINOR 0
/* The packed form is what configPlugin takes as apiVersion. In that form a bare 4 would read as
   version 0.4. */
#define VAPOURSYNTH_API_VERSION VS_MAKE_VERSION(VAPOURSYNTH_API_MAJOR, VAPOURSYNTH_API_MINOR)

/* Audio frames hold this many samples per channel, except that the last one may be shorter: 10000
   samples make four frames, three of 3072 and one of 784. */
#define VS_AUDIO_FRAME_SAMPLES 3072

/* The standard call convention on 32-bit Windows, the default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#  define VS_CC __stdcall
#else
#  define VS_CC
#endif

#if defined(__cplusplus)
/* Tells C++ callers that the table's functions do not throw, so errors arrive as return values,
   error slots or map errors. C has no such keyword and sees an empty macro. */
#  define KALVO_VS4_NOEXCEPT noexcept
#else
#  define KALVO_VS4_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles owned by the host. */
typedef struct VSFrame VSFrame;                   /* a counted reference to a frame */
/* The types stay incomplete here, so a plug-in can hold only pointers to them. A node it obtains
   as its own reference goes back through freeNode. */
typedef struct VSNode VSNode;                     /* a counted reference to a clip */
typedef struct VSCore VSCore;
typedef struct VSPlugin VSPlugin;
typedef struct VSPluginFunction VSPluginFunction;
typedef struct VSFunction VSFunction;
typedef struct VSMap VSMap;                       /* argument, result and property maps */
typedef struct VSLogHandle VSLogHandle;
typedef struct VSFrameContext VSFrameContext;     /* one frame request */
typedef struct VSPLUGINAPI VSPLUGINAPI;
/* Named ahead of its body because the callback types below take a pointer to the table, while the
   table's members in turn use those callback types. */
typedef struct VSAPI VSAPI;

/* A zero-filled VSVideoFormat reads as cfUndefined, so a clip must be checked for it before its
   depth or subsampling is used. */
typedef enum VSColorFamily {
    cfUndefined = 0, /* a clip whose frames may differ in format */
    cfGray = 1,
    cfRGB = 2,
    cfYUV = 3
} VSColorFamily;

typedef enum VSSampleType {
    stInteger = 0,
    stFloat = 1
} VSSampleType;

/* The mode chosen at creation decides what locking a filter needs. With fmParallel, several frames
   of one instance may be computed at once, so instance data must be read-only or guarded.
   fmParallelRequests still lets the requesting calls overlap, but runs the arAllFramesReady work
   one frame at a time. */
typedef enum VSFilterMode {
    fmParallel = 0,         /* frames may be requested from several threads at once */
    fmParallelRequests = 1, /* serial processing, requests made ahead */
    fmUnordered = 2,        /* one request at a time, in any order */
    fmFrameState = 3        /* one frame's state at a time */
} VSFilterMode;

/* These are the values getNodeType and getFrameType return. They share the mt prefix with
   VSMessageType but not the meaning: mtVideo and mtInformation are both 1, and an int parameter
   accepts either. */
typedef enum VSMediaType {
    mtVideo = 1,
    mtAudio = 2
} VSMediaType;

/* A video format, held by value. */
typedef struct VSVideoFormat {
    int colorFamily;    /* VSColorFamily */
    int sampleType;     /* VSSampleType */
    /* Differs from the storage size when the depth is not a whole number of bytes: a 10-bit
       integer sample has 10 here and 2 in bytesPerSample. */
    int bitsPerSample;  /* significant bits */
    int bytesPerSample; /* storage: 1, 2 or 4 */
    /* A shift, not a divisor: with 1, a luma width of 1920 gives a chroma width of 1920 >> 1 =
       960, and 0 leaves the width unchanged. */
    int subSamplingW;   /* horizontal chroma shift */
    int subSamplingH;   /* vertical chroma shift */
    /* One for grey and three for RGB and YUV; plane indexes passed to getStride, getReadPtr and
       getWritePtr must stay below it. */
    int numPlanes;
} VSVideoFormat;

typedef struct VSAudioFormat {
    int sampleType;
    int bitsPerSample;
    int bytesPerSample;
    int numChannels;
    /* A bit mask with one bit for each channel present, so the number of set bits has to agree
       with numChannels. */
    uint64_t channelLayout;
} VSAudioFormat;

/* mapGetType reports ptUnset for a key that does not exist; the other values tell which family of
   getters fits the key. */
typedef enum VSPropertyType {
    ptUnset = 0,
    ptInt = 1,
    ptFloat = 2,
    ptData = 3,
    ptFunction = 4,
    ptVideoNode = 5,
    ptAudioNode = 6,
    ptVideoFrame = 7,
    ptAudioFrame = 8
} VSPropertyType;

/* Error codes that the map getters store in their error slot. */
typedef enum VSMapPropertyError {
    peSuccess = 0,
    peUnset = 1, /* no such key */
    peType = 2,  /* the key holds a value of another type */
    /* Reading an array argument with a rising index ends on this code, while a missing key gives
       peUnset. The values are not in written order, so each one must stay explicit. */
    peIndex = 4, /* the index is past the key's last value */
    peError = 3  /* the map holds an error */
} VSMapPropertyError;

/* maReplace discards what the key held before; maAppend adds one more value of the same type
   behind it, which is how a key comes to hold an array. */
typedef enum VSMapAppendMode {
    maReplace = 0,
    maAppend = 1
} VSMapAppendMode;

typedef struct VSCoreInfo {
    const char* versionString;
    int core;
    int api;
    int numThreads;
    int64_t maxFramebufferSize;
    int64_t usedFramebufferSize;
} VSCoreInfo;

/* A clip's description. A format of family cfUndefined, or a width or
 * height of 0, means that the clip's frames may differ in format or size. */
typedef struct VSVideoInfo {
    VSVideoFormat format;
    /* The rate is the fraction fpsNum / fpsDen, so 30000 / 1001 is about 29.97 frames per second.
       Both are 0 for a clip with a variable rate. */
    int64_t fpsNum;
    int64_t fpsDen;
    int width;
    int height;
    int numFrames;
} VSVideoInfo;

typedef struct VSAudioInfo {
    VSAudioFormat format;
    int sampleRate;
    /* Counts samples per channel over the whole clip and needs 64 bits, while numFrames counts the
       blocks of VS_AUDIO_FRAME_SAMPLES that hold them, rounded up. */
    int64_t numSamples;
    int numFrames;
} VSAudioInfo;

/* A filter with sources is normally called twice per output frame: on arInitial it requests input
   and returns null, on arAllFramesReady it fetches the input and returns the result. On arError it
   only releases what it kept in frameData and returns null. */
typedef enum VSActivationReason {
    arInitial = 0,        /* first call for a frame: request the source frames */
    arAllFramesReady = 1, /* every requested source frame is available */
    arError = -1
} VSActivationReason;

typedef enum VSMessageType {
    mtDebug = 0,
    mtInformation = 1,
    mtWarning = 2,
    mtCritical = 3,
    mtFatal = 4
} VSMessageType;

/* Each value is a separate bit, so flags combine with OR: graph inspection with library unloading
   disabled is 1 | 4 = 5. */
typedef enum VSCoreCreationFlags {
    ccfEnableGraphInspection = 1,
    ccfDisableAutoLoading = 2,
    ccfDisableLibraryUnloading = 4
} VSCoreCreationFlags;

typedef enum VSPluginConfigFlags {
    pcModifiable = 1
} VSPluginConfigFlags;

/* Only a hint stored beside the bytes, so that a reader knows whether the data may be shown as
   text. It does not change how the bytes are kept. */
typedef enum VSDataTypeHint {
    dtUnknown = -1,
    dtBinary = 0,
    dtUtf8 = 1
} VSDataTypeHint;

/* Tells the host how source frames will be used, so it can decide about caching. rpNoFrameReuse
   promises that one pass over the output asks for no source frame twice; a false promise costs
   repeated computation. rpGeneral promises nothing. */
typedef enum VSRequestPattern {
    rpGeneral = 0,
    rpNoFrameReuse = 1,
    rpStrictSpatial = 2 /* output frame n needs exactly input frame n */
} VSRequestPattern;

typedef enum VSCacheMode {
    cmAuto = -1,
    cmForceDisable = 0,
    cmForceEnable = 1
} VSCacheMode;

/* The way in for a program that hosts the library rather than being loaded by it. The result is
   null when the requested version is not supported, so it must be checked before use. */
typedef const VSAPI*(VS_CC* VSGetVapourSynthAPI)(int version);

/* Runs when a script calls the function. The arguments in the first map belong to the host; the
   outcome, a result or an error set with mapSetError, goes into the second. The third parameter is
   the functionData given at registration. */
typedef void(VS_CC* VSPublicFunction)(const VSMap* in, VSMap* out, void* userData, VSCore* core,
                                      const VSAPI* vsapi);
/* The entry gets the small registration table, not VSAPI; the full table reaches the plug-in
   later, through its callbacks. */
typedef void(VS_CC* VSInitPlugin)(VSPlugin* plugin, const VSPLUGINAPI* vspapi);
typedef void(VS_CC* VSFreeFunctionData)(void* userData);
/* Here instanceData is the plain pointer given at creation, whereas the API 3 callbacks receive a
   pointer to it. frameData is storage for one frame request and survives between its activations.
   The returned frame reference passes to the host. */
typedef const VSFrame*(VS_CC* VSFilterGetFrame)(int n, int activationReason, void* instanceData,
                                                void** frameData, VSFrameContext* frameCtx,
                                                VSCore* core, const VSAPI* vsapi);
/* Called once when the filter goes away; it must release the instance data together with the node
   references that data holds. */
typedef void(VS_CC* VSFilterFree)(void* instanceData, VSCore* core, const VSAPI* vsapi);
/* On failure the frame is null and errorMsg holds the reason. On success the receiver owns the
   frame reference and must release it with freeFrame. */
typedef void(VS_CC* VSFrameDoneCallback)(void* userData, const VSFrame* f, int n, VSNode* node,
                                         const char* errorMsg);
typedef void(VS_CC* VSLogHandler)(int msgType, const char* msg, void* userData);
typedef void(VS_CC* VSLogHandlerFree)(void* userData);

/* What the host hands to the plug-in entry. */
struct VSPLUGINAPI {
    int(VS_CC* getAPIVersion)(void) KALVO_VS4_NOEXCEPT;
    /* Must be called before the functions are registered, since it gives the plug-in its
       identifier and namespace. */
    int(VS_CC* configPlugin)(const char* identifier, const char* pluginNamespace, const char* name,
                             int pluginVersion, int apiVersion, int flags,
                             VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    /* Both args and returnType are lists of name:type entries closed by semicolons, with :opt
       marking an optional argument. API 4 names a video clip vnode, so a filter taking one clip
       and an optional integer has "clip:vnode;y:int:opt;" and returns "clip:vnode;". */
    int(VS_CC* registerFunction)(const char* name, const char* args, const char* returnType,
                                 VSPublicFunction argsFunc, void* functionData,
                                 VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
};

/* A source clip of a filter and how the filter requests its frames. */
typedef struct VSFilterDependency {
    /* The filter's own node reference, which must stay valid for as long as the filter may request
       frames from it. */
    VSNode* source;
    int requestPattern; /* VSRequestPattern */
} VSFilterDependency;

/* The host's function table of API 4.0, handed to every callback, in the
 * host's order (a member's place is its offset in the table). */
struct VSAPI {
    /* filters and nodes */
    void(VS_CC* createVideoFilter)(VSMap* out, const char* name, const VSVideoInfo* vi,
                                   VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                                   const VSFilterDependency* dependencies, int numDeps,
                                   void* instanceData, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* Hands the new node straight to the caller, while createVideoFilter stores it in the result
       map under "clip". Neither needs an init callback, as the output description is passed in vi. */
    VSNode*(VS_CC* createVideoFilter2)(const char* name, const VSVideoInfo* vi,
                                       VSFilterGetFrame getFrame, VSFilterFree free,
                                       int filterMode, const VSFilterDependency* dependencies,
                                       int numDeps, void* instanceData,
                                       VSCore* core) KALVO_VS4_NOEXCEPT;
    void(VS_CC* createAudioFilter)(VSMap* out, const char* name, const VSAudioInfo* ai,
                                   VSFilterGetFrame getFrame, VSFilterFree free, int filterMode,
                                   const VSFilterDependency* dependencies, int numDeps,
                                   void* instanceData, VSCore* core) KALVO_VS4_NOEXCEPT;
    VSNode*(VS_CC* createAudioFilter2)(const char* name, const VSAudioInfo* ai,
                                       VSFilterGetFrame getFrame, VSFilterFree free,
                                       int filterMode, const VSFilterDependency* dependencies,
                                       int numDeps, void* instanceData,
                                       VSCore* core) KALVO_VS4_NOEXCEPT;
    int(VS_CC* setLinearFilter)(VSNode* node) KALVO_VS4_NOEXCEPT;
    void(VS_CC* setCacheMode)(VSNode* node, int mode) KALVO_VS4_NOEXCEPT;
    void(VS_CC* setCacheOptions)(VSNode* node, int fixedSize, int maxSize,
                                 int maxHistorySize) KALVO_VS4_NOEXCEPT;

    void(VS_CC* freeNode)(VSNode* node) KALVO_VS4_NOEXCEPT;
    VSNode*(VS_CC* addNodeRef)(VSNode* node) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getNodeType)(VSNode* node) KALVO_VS4_NOEXCEPT;
    const VSVideoInfo*(VS_CC* getVideoInfo)(VSNode* node) KALVO_VS4_NOEXCEPT;
    const VSAudioInfo*(VS_CC* getAudioInfo)(VSNode* node) KALVO_VS4_NOEXCEPT;

    /* frames */
    VSFrame*(VS_CC* newVideoFrame)(const VSVideoFormat* format, int width, int height,
                                   const VSFrame* propSrc, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* For each output plane, planeSrc names a frame to take the plane from and planes gives the
       plane index there; a null source leaves that plane to be written. Unchanged planes can thus
       be shared instead of copied. */
    VSFrame*(VS_CC* newVideoFrame2)(const VSVideoFormat* format, int width, int height,
                                    const VSFrame** planeSrc, const int* planes,
                                    const VSFrame* propSrc, VSCore* core) KALVO_VS4_NOEXCEPT;
    VSFrame*(VS_CC* newAudioFrame)(const VSAudioFormat* format, int numSamples,
                                   const VSFrame* propSrc, VSCore* core) KALVO_VS4_NOEXCEPT;
    VSFrame*(VS_CC* newAudioFrame2)(const VSAudioFormat* format, int numSamples,
                                    const VSFrame** channelSrc, const int* channels,
                                    const VSFrame* propSrc, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* Drops one reference; the frame's memory goes only with the last, so each reference obtained
       needs exactly one call. */
    void(VS_CC* freeFrame)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    const VSFrame*(VS_CC* addFrameRef)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    VSFrame*(VS_CC* copyFrame)(const VSFrame* f, VSCore* core) KALVO_VS4_NOEXCEPT;
    const VSMap*(VS_CC* getFramePropertiesRO)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    VSMap*(VS_CC* getFramePropertiesRW)(VSFrame* f) KALVO_VS4_NOEXCEPT;

    /* The distance between rows in bytes, not samples, and often larger than the row because of
       alignment. Row y starts at y * stride from the plane's pointer. */
    ptrdiff_t(VS_CC* getStride)(const VSFrame* f, int plane) KALVO_VS4_NOEXCEPT;
    const uint8_t*(VS_CC* getReadPtr)(const VSFrame* f, int plane) KALVO_VS4_NOEXCEPT;
    uint8_t*(VS_CC* getWritePtr)(VSFrame* f, int plane) KALVO_VS4_NOEXCEPT;

    const VSVideoFormat*(VS_CC* getVideoFrameFormat)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    const VSAudioFormat*(VS_CC* getAudioFrameFormat)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getFrameType)(const VSFrame* f) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getFrameWidth)(const VSFrame* f, int plane) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getFrameHeight)(const VSFrame* f, int plane) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getFrameLength)(const VSFrame* f) KALVO_VS4_NOEXCEPT;

    /* formats */
    int(VS_CC* getVideoFormatName)(const VSVideoFormat* format, char* buffer) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getAudioFormatName)(const VSAudioFormat* format, char* buffer) KALVO_VS4_NOEXCEPT;
    /* Fills the caller's record and returns non-zero when the combination is valid; on 0 the
       record must not be used. API 3's registerFormat returned a pointer instead. */
    int(VS_CC* queryVideoFormat)(VSVideoFormat* format, int colorFamily, int sampleType,
                                 int bitsPerSample, int subSamplingW, int subSamplingH,
                                 VSCore* core) KALVO_VS4_NOEXCEPT;
    int(VS_CC* queryAudioFormat)(VSAudioFormat* format, int sampleType, int bitsPerSample,
                                 uint64_t channelLayout, VSCore* core) KALVO_VS4_NOEXCEPT;
    uint32_t(VS_CC* queryVideoFormatID)(int colorFamily, int sampleType, int bitsPerSample,
                                        int subSamplingW, int subSamplingH,
                                        VSCore* core) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getVideoFormatByID)(VSVideoFormat* format, uint32_t id,
                                   VSCore* core) KALVO_VS4_NOEXCEPT;

    /* frame requests */
    const VSFrame*(VS_CC* getFrame)(int n, VSNode* node, char* errorMsg,
                                    int bufSize) KALVO_VS4_NOEXCEPT;
    /* Returns at once and delivers the frame through the callback, which may run on another
       thread. */
    void(VS_CC* getFrameAsync)(int n, VSNode* node, VSFrameDoneCallback callback,
                               void* userData) KALVO_VS4_NOEXCEPT;
    /* Valid only for frames requested on arInitial, once arAllFramesReady has come. It returns a
       new reference that the filter must free. */
    const VSFrame*(VS_CC* getFrameFilter)(int n, VSNode* node,
                                          VSFrameContext* frameCtx) KALVO_VS4_NOEXCEPT;
    void(VS_CC* requestFrameFilter)(int n, VSNode* node,
                                    VSFrameContext* frameCtx) KALVO_VS4_NOEXCEPT;
    void(VS_CC* releaseFrameEarly)(VSNode* node, int n,
                                   VSFrameContext* frameCtx) KALVO_VS4_NOEXCEPT;
    void(VS_CC* cacheFrame)(const VSFrame* frame, int n,
                            VSFrameContext* frameCtx) KALVO_VS4_NOEXCEPT;
    /* Used in the frame callback just before returning null, so that the requester receives the
       message. */
    void(VS_CC* setFilterError)(const char* errorMessage,
                                VSFrameContext* frameCtx) KALVO_VS4_NOEXCEPT;

    /* functions */
    VSFunction*(VS_CC* createFunction)(VSPublicFunction func, void* userData,
                                       VSFreeFunctionData free, VSCore* core) KALVO_VS4_NOEXCEPT;
    void(VS_CC* freeFunction)(VSFunction* f) KALVO_VS4_NOEXCEPT;
    VSFunction*(VS_CC* addFunctionRef)(VSFunction* f) KALVO_VS4_NOEXCEPT;
    void(VS_CC* callFunction)(VSFunction* func, const VSMap* in, VSMap* out) KALVO_VS4_NOEXCEPT;

    /* maps */
    VSMap*(VS_CC* createMap)(void) KALVO_VS4_NOEXCEPT;
    void(VS_CC* freeMap)(VSMap* map) KALVO_VS4_NOEXCEPT;
    void(VS_CC* clearMap)(VSMap* map) KALVO_VS4_NOEXCEPT;
    void(VS_CC* copyMap)(const VSMap* src, VSMap* dst) KALVO_VS4_NOEXCEPT;

    /* Clears the map and leaves only the error in it, so results stored earlier are lost. */
    void(VS_CC* mapSetError)(VSMap* map, const char* errorMessage) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* mapGetError)(const VSMap* map) KALVO_VS4_NOEXCEPT;

    int(VS_CC* mapNumKeys)(const VSMap* map) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* mapGetKey)(const VSMap* map, int index) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapDeleteKey)(VSMap* map, const char* key) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapNumElements)(const VSMap* map, const char* key) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapGetType)(const VSMap* map, const char* key) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetEmpty)(VSMap* map, const char* key, int type) KALVO_VS4_NOEXCEPT;

    /* With a null error pointer, a failed read is fatal to the process, so an optional key needs a
       real error slot. The slot receives a VSMapPropertyError value. */
    int64_t(VS_CC* mapGetInt)(const VSMap* map, const char* key, int index,
                              int* error) KALVO_VS4_NOEXCEPT;
    /* Clamps to the range of int instead of cutting bits: 3000000000 becomes 2147483647. */
    int(VS_CC* mapGetIntSaturated)(const VSMap* map, const char* key, int index,
                                   int* error) KALVO_VS4_NOEXCEPT;
    const int64_t*(VS_CC* mapGetIntArray)(const VSMap* map, const char* key,
                                          int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetInt)(VSMap* map, const char* key, int64_t i, int append) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetIntArray)(VSMap* map, const char* key, const int64_t* i,
                               int size) KALVO_VS4_NOEXCEPT;

    double(VS_CC* mapGetFloat)(const VSMap* map, const char* key, int index,
                               int* error) KALVO_VS4_NOEXCEPT;
    float(VS_CC* mapGetFloatSaturated)(const VSMap* map, const char* key, int index,
                                       int* error) KALVO_VS4_NOEXCEPT;
    const double*(VS_CC* mapGetFloatArray)(const VSMap* map, const char* key,
                                           int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetFloat)(VSMap* map, const char* key, double d, int append) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetFloatArray)(VSMap* map, const char* key, const double* d,
                                 int size) KALVO_VS4_NOEXCEPT;

    /* The pointer refers to the map's own storage, so the text must be copied if it has to outlive
       the map. Binary data may contain zero bytes, hence the separate mapGetDataSize. */
    const char*(VS_CC* mapGetData)(const VSMap* map, const char* key, int index,
                                   int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapGetDataSize)(const VSMap* map, const char* key, int index,
                               int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapGetDataTypeHint)(const VSMap* map, const char* key, int index,
                                   int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetData)(VSMap* map, const char* key, const char* data, int size, int type,
                           int append) KALVO_VS4_NOEXCEPT;

    VSNode*(VS_CC* mapGetNode)(const VSMap* map, const char* key, int index,
                               int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetNode)(VSMap* map, const char* key, VSNode* node,
                           int append) KALVO_VS4_NOEXCEPT;
    /* Takes over the caller's reference, so it must not be freed afterwards; mapSetNode adds its
       own and leaves the caller's to be freed. */
    int(VS_CC* mapConsumeNode)(VSMap* map, const char* key, VSNode* node,
                               int append) KALVO_VS4_NOEXCEPT;

    const VSFrame*(VS_CC* mapGetFrame)(const VSMap* map, const char* key, int index,
                                       int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetFrame)(VSMap* map, const char* key, const VSFrame* f,
                            int append) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapConsumeFrame)(VSMap* map, const char* key, const VSFrame* f,
                                int append) KALVO_VS4_NOEXCEPT;

    VSFunction*(VS_CC* mapGetFunction)(const VSMap* map, const char* key, int index,
                                       int* error) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapSetFunction)(VSMap* map, const char* key, VSFunction* func,
                               int append) KALVO_VS4_NOEXCEPT;
    int(VS_CC* mapConsumeFunction)(VSMap* map, const char* key, VSFunction* func,
                                   int append) KALVO_VS4_NOEXCEPT;

    /* plug-ins and their functions */
    int(VS_CC* registerFunction)(const char* name, const char* args, const char* returnType,
                                 VSPublicFunction argsFunc, void* functionData,
                                 VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    VSPlugin*(VS_CC* getPluginByID)(const char* identifier, VSCore* core) KALVO_VS4_NOEXCEPT;
    VSPlugin*(VS_CC* getPluginByNamespace)(const char* ns, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* Start with null and pass each result back in to walk the loaded plug-ins; null marks the
       end. */
    VSPlugin*(VS_CC* getNextPlugin)(VSPlugin* plugin, VSCore* core) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginName)(VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginID)(VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginNamespace)(VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    VSPluginFunction*(VS_CC* getNextPluginFunction)(VSPluginFunction* func,
                                                    VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    VSPluginFunction*(VS_CC* getPluginFunctionByName)(const char* name,
                                                      VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginFunctionName)(VSPluginFunction* func) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginFunctionArguments)(VSPluginFunction* func) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginFunctionReturnType)(VSPluginFunction* func) KALVO_VS4_NOEXCEPT;
    const char*(VS_CC* getPluginPath)(const VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getPluginVersion)(const VSPlugin* plugin) KALVO_VS4_NOEXCEPT;
    /* The returned map belongs to the caller and must be freed. A failed call is reported inside
       it, so mapGetError has to be asked before results are read. */
    VSMap*(VS_CC* invoke)(VSPlugin* plugin, const char* name,
                          const VSMap* args) KALVO_VS4_NOEXCEPT;

    /* the core */
    VSCore*(VS_CC* createCore)(int flags) KALVO_VS4_NOEXCEPT;
    void(VS_CC* freeCore)(VSCore* core) KALVO_VS4_NOEXCEPT;
    int64_t(VS_CC* setMaxCacheSize)(int64_t bytes, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* Returns the count in effect; zero or a negative number lets the host choose from the
       processor. */
    int(VS_CC* setThreadCount)(int threads, VSCore* core) KALVO_VS4_NOEXCEPT;
    void(VS_CC* getCoreInfo)(VSCore* core, VSCoreInfo* info) KALVO_VS4_NOEXCEPT;
    int(VS_CC* getAPIVersion)(void) KALVO_VS4_NOEXCEPT;

    /* messages */
    void(VS_CC* logMessage)(int msgType, const char* msg, VSCore* core) KALVO_VS4_NOEXCEPT;
    /* The returned handle is what removeLogHandler needs to take the handler out again. */
    VSLogHandle*(VS_CC* addLogHandler)(VSLogHandler handler, VSLogHandlerFree free,
                                       void* userData, VSCore* core) KALVO_VS4_NOEXCEPT;
    int(VS_CC* removeLogHandler)(VSLogHandle* handle, VSCore* core) KALVO_VS4_NOEXCEPT;
};

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && (defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__))
/* The layout of the 64-bit hosts: each table member is one pointer, at the
 * host's place. */
#  include <cstddef>
/* Seven 4-byte ints with no padding. */
static_assert(sizeof(VSVideoFormat) == 28, "VSVideoFormat");
/* The 28-byte format is padded to 32 so that the 64-bit fpsNum is aligned. Then 8 + 8 + 4 + 4 + 4
   gives 60, rounded up to 64. */
static_assert(sizeof(VSVideoInfo) == 64, "VSVideoInfo");
static_assert(offsetof(VSVideoInfo, fpsNum) == 32, "VSVideoInfo.fpsNum");
static_assert(offsetof(VSVideoInfo, numFrames) == 56, "VSVideoInfo.numFrames");
static_assert(sizeof(VSFilterDependency) == 16, "VSFilterDependency");
static_assert(sizeof(VSPLUGINAPI) == 3 * 8, "VSPLUGINAPI");
/* Ten members stand before getVideoInfo, so its offset is 80 bytes. A member added, dropped or
   moved ahead of it stops the build here, instead of making calls land on the wrong host function. */
static_assert(offsetof(VSAPI, getVideoInfo) == 10 * 8, "VSAPI.getVideoInfo");
static_assert(offsetof(VSAPI, newVideoFrame) == 12 * 8, "VSAPI.newVideoFrame");
static_assert(offsetof(VSAPI, getStride) == 21 * 8, "VSAPI.getStride");
static_assert(offsetof(VSAPI, queryVideoFormat) == 32 * 8, "VSAPI.queryVideoFormat");
static_assert(offsetof(VSAPI, getFrameFilter) == 38 * 8, "VSAPI.getFrameFilter");
static_assert(offsetof(VSAPI, setFilterError) == 42 * 8, "VSAPI.setFilterError");
static_assert(offsetof(VSAPI, mapSetError) == 51 * 8, "VSAPI.mapSetError");
static_assert(offsetof(VSAPI, mapGetInt) == 59 * 8, "VSAPI.mapGetInt");
static_assert(offsetof(VSAPI, mapGetNode) == 73 * 8, "VSAPI.mapGetNode");
static_assert(offsetof(VSAPI, registerFunction) == 82 * 8, "VSAPI.registerFunction");
/* The full count, 848 bytes, also catches a change behind registerFunction, the last member whose
   offset is checked. */
static_assert(sizeof(VSAPI) == 106 * 8, "VSAPI: the members of API 4.0");
#endif

#endif /* KALVO_VS4_HOST_API_H */
