/*
 * The part of the AviSynth C++ plug-in interface that the kalvo adapter uses,
 * declared with the host's own names and laid out exactly as the host lays it
 * out, so that a build without the host's development files loads and runs
 * in a real host of the same compiler (AviSynth+ on Linux and every other
 * GCC-built AviSynth+: the linkage table holds pointers to member functions,
 * whose size and calling are the compiler's).
 *
 * Binary facts this file keeps:
 *   - AVS_Linkage: an int with the bytes the host filled, then one pointer to
 *     a member function per entry, in the host's order; the entries the
 *     adapter does not call are present as slots of the same size, so every
 *     entry it calls sits at the host's offset (checked below);
 *   - VideoInfo: the host's fields in the host's order (48 bytes);
 *   - VideoFrame: opaque; every operation goes through the table;
 *   - PClip, PVideoFrame: one pointer; construction, assignment and
 *     destruction go through the table (the host counts the references);
 *   - AVSValue: type, array size and an 8-byte value (16 bytes); every
 *     operation goes through the table (the host owns strings and arrays);
 *   - IClip: the host's virtual operations in the host's order, then the
 *     host's reference count;
 *   - IScriptEnvironment: the host's virtual operations in the host's order,
 *     up to the last one the adapter calls (copyFrameProps);
 *   - GenericVideoFilter: IClip, then `child`, then `vi`.
 * An operation whose entry lies past the end of an older host's table does
 * nothing or gives a default, as the host's own header does; the default of
 * BitsPerComponent is 8.
 *
 * The data members are public here: a host of the project's own (the unit
 * tests' fake host) implements the table and needs them. A plug-in leaves
 * them alone.
 */
#ifndef KALVO_AVS_HOST_API_H
#define KALVO_AVS_HOST_API_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The host's calling conventions; they mean nothing outside 32-bit Windows.
#if !defined(_WIN32)
#  ifndef __stdcall
#    define __stdcall
#  endif
#  ifndef __cdecl
#    define __cdecl
#  endif
#endif

typedef unsigned char BYTE;

enum { AVISYNTH_INTERFACE_VERSION = 6 };

// Plane codes of VideoFrame's accessors.
enum { PLANAR_Y = 1 << 0, PLANAR_U = 1 << 1, PLANAR_V = 1 << 2 };

class IClip;
class PClip;
class VideoFrame;
class PVideoFrame;
class AVSValue;
class IScriptEnvironment;
struct VideoInfo;
struct AVS_Linkage;
struct AVSMap;

// The host's linkage table. The plug-in defines this pointer and stores the
// table handed to AvisynthPluginInit3 in it before it registers anything.
extern const AVS_Linkage* AVS_linkage;

// The error the host throws from ThrowError and CheckVersion.
class AvisynthError {
public:
    const char* const msg;
    AvisynthError(const char* message) : msg(message) {}
    AvisynthError& operator=(const AvisynthError&) = delete;
};

// --- clip description -----------------------------------------------------------

struct VideoInfo {
    int width;
    int height;
    unsigned fps_numerator;
    unsigned fps_denominator;
    int num_frames;
    int pixel_type;
    int audio_samples_per_second;
    int sample_type;
    int64_t num_audio_samples;
    int nchannels;
    int image_type;

    enum {
        // Bits 16 to 18 of a pixel type give the size of a sample.
        CS_Sample_Bits_Mask = 0x70000,
        CS_Sample_Bits_8 = 0,
        CS_Sample_Bits_10 = 0x50000,
        CS_Sample_Bits_12 = 0x60000,
        CS_Sample_Bits_14 = 0x70000,
        CS_Sample_Bits_16 = 0x10000,
        // Planar 4:2:0 with 8-bit samples, in the two plane orders.
        CS_YV12 = static_cast<int>(0xA0000008u),
        CS_I420 = static_cast<int>(0xA0000010u),
        // Greyscale (a luma plane only) with 8-bit samples; with other
        // sample-size bits, the greyscale types of more bits.
        CS_Y8 = static_cast<int>(0xE0000000u),
    };

    bool IsYUV() const;
    bool IsPlanar() const;
    bool IsFieldBased() const;
    bool IsY8() const;
    // The shift of a plane's width or height against the luma plane's.
    int GetPlaneWidthSubsampling(int plane) const;
    int GetPlaneHeightSubsampling(int plane) const;
    // Bits per sample; 8 when the host's table has no entry for it.
    int BitsPerComponent() const;
};
static_assert(sizeof(VideoInfo) == 48, "VideoInfo is laid out as the host's");
static_assert(offsetof(VideoInfo, num_audio_samples) == 32, "VideoInfo is laid out as the host's");

// --- frames -------------------------------------------------------------------

// A frame made and freed by the host; the plug-in reaches it only through
// PVideoFrame references and the table.
class VideoFrame {
public:
    int GetPitch(int plane = 0) const;
    const BYTE* GetReadPtr(int plane = 0) const;
    // Null when the frame is shared by more than one reference.
    BYTE* GetWritePtr(int plane = 0) const;

protected:
    VideoFrame() = default;
    ~VideoFrame() = default;
};

class PVideoFrame {
public:
    PVideoFrame();
    PVideoFrame(const PVideoFrame& x);
    PVideoFrame(VideoFrame* x);
    void operator=(VideoFrame* x);
    void operator=(const PVideoFrame& x);
    ~PVideoFrame();

    VideoFrame* operator->() const { return p; }
    operator void*() const { return p; }
    bool operator!() const { return !p; }

    VideoFrame* p;
};
static_assert(sizeof(PVideoFrame) == sizeof(void*), "a frame reference is one pointer");

// --- clips ----------------------------------------------------------------------

class IClip {
public:
    IClip() : refcnt(0) {}
    IClip(const IClip&) = delete;
    IClip& operator=(const IClip&) = delete;

    virtual int __stdcall GetVersion() { return AVISYNTH_INTERFACE_VERSION; }
    virtual PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) = 0;
    virtual bool __stdcall GetParity(int n) = 0;
    virtual void __stdcall GetAudio(void* buf, int64_t start, int64_t count,
                                    IScriptEnvironment* env) = 0;
    virtual int __stdcall SetCacheHints(int cachehints, int frame_range) = 0;
    virtual const VideoInfo& __stdcall GetVideoInfo() = 0;
    virtual ~IClip() {}

    // Counted by the host, through PClip and AVSValue.
    volatile long refcnt;
};
static_assert(sizeof(IClip) == 2 * sizeof(void*), "IClip is laid out as the host's");

class PClip {
public:
    PClip();
    PClip(const PClip& x);
    PClip(IClip* x);
    void operator=(IClip* x);
    void operator=(const PClip& x);
    ~PClip();

    IClip* operator->() const { return p; }
    operator void*() const { return p; }
    bool operator!() const { return !p; }

    IClip* p;
};
static_assert(sizeof(PClip) == sizeof(void*), "a clip reference is one pointer");

// --- script values -----------------------------------------------------------------

// A script value: nothing ('v'), a clip ('c'), a bool ('b'), an int ('i'), a
// float ('f'), a string ('s'), an array ('a'), and in later hosts 64-bit
// integers ('l') and doubles ('d'). The host makes, copies and frees them.
class AVSValue {
public:
    AVSValue();
    AVSValue(IClip* c);
    AVSValue(const PClip& c);
    AVSValue(bool b);
    AVSValue(int i);
    AVSValue(float f);
    AVSValue(double f);
    AVSValue(const char* s);
    AVSValue(const AVSValue* a, int size);
    AVSValue(const AVSValue& v);
    ~AVSValue();
    AVSValue& operator=(const AVSValue& v);

    bool Defined() const;
    bool IsClip() const;
    bool IsBool() const;
    bool IsInt() const;
    bool IsFloat() const;
    bool IsString() const;
    bool IsArray() const;

    PClip AsClip() const;
    bool AsBool() const;
    int AsInt() const;
    const char* AsString() const;
    double AsFloat() const;
    bool AsBool(bool def) const;
    int AsInt(int def) const;
    int64_t AsLong() const;  // the whole integer; AsInt where the host has no 64-bit integers
    double AsDblDef(double def) const;
    const char* AsString(const char* def) const;

    int ArraySize() const;
    const AVSValue& operator[](int index) const;

    short type;
    short array_size;
    union {
        IClip* clip;
        bool boolean;
        int integer;
        float floating_pt;
        const char* string;
        const AVSValue* array;
        int64_t longlong;
        double double_pt;
    };
};
static_assert(sizeof(AVSValue) == 16, "AVSValue is laid out as the host's");

// --- the linkage table -------------------------------------------------------------

// An entry of the table that the adapter never calls: a pointer to a member
// function like every other entry, so of the same size.
class avs_unused_entry_class;
typedef void (avs_unused_entry_class::*avs_unused_entry)();

struct AVS_Linkage {
    // Bytes of the table that the host filled; entries past it are absent.
    int Size;

    // VideoInfo
    avs_unused_entry HasVideo, HasAudio, IsRGB, IsRGB24, IsRGB32;
    bool (VideoInfo::*IsYUV)() const;
    avs_unused_entry IsYUY2, IsYV24, IsYV16, IsYV12, IsYV411;
    bool (VideoInfo::*IsY8)() const;
    avs_unused_entry IsColorSpace, Is;
    bool (VideoInfo::*IsPlanar)() const;
    bool (VideoInfo::*IsFieldBased)() const;
    avs_unused_entry IsParityKnown, IsBFF, IsTFF, IsVPlaneFirst, BytesFromPixels, RowSize, BMPSize,
        AudioSamplesFromFrames, FramesFromAudioSamples, AudioSamplesFromBytes, BytesFromAudioSamples,
        AudioChannels, SampleType, IsSampleType, SamplesPerSecond, BytesPerAudioSample,
        SetFieldBased, Set, Clear;
    int (VideoInfo::*GetPlaneWidthSubsampling)(int plane) const;
    int (VideoInfo::*GetPlaneHeightSubsampling)(int plane) const;
    avs_unused_entry BitsPerPixel, BytesPerChannelSample, SetFPS, MulDivFPS, IsSameColorspace;

    // VideoFrameBuffer
    avs_unused_entry VFBGetReadPtr, VFBGetWritePtr, GetDataSize, GetSequenceNumber, GetRefcount;

    // VideoFrame
    int (VideoFrame::*GetPitch)(int plane) const;
    avs_unused_entry GetRowSize, GetHeight, GetFrameBuffer, GetOffset;
    const BYTE* (VideoFrame::*VFGetReadPtr)(int plane) const;
    avs_unused_entry IsWritable;
    BYTE* (VideoFrame::*VFGetWritePtr)(int plane) const;
    avs_unused_entry VideoFrame_DESTRUCTOR;

    // PClip
    void (PClip::*PClip_CONSTRUCTOR0)();
    void (PClip::*PClip_CONSTRUCTOR1)(const PClip& x);
    void (PClip::*PClip_CONSTRUCTOR2)(IClip* x);
    void (PClip::*PClip_OPERATOR_ASSIGN0)(IClip* x);
    void (PClip::*PClip_OPERATOR_ASSIGN1)(const PClip& x);
    void (PClip::*PClip_DESTRUCTOR)();

    // PVideoFrame
    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR0)();
    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR1)(const PVideoFrame& x);
    void (PVideoFrame::*PVideoFrame_CONSTRUCTOR2)(VideoFrame* x);
    void (PVideoFrame::*PVideoFrame_OPERATOR_ASSIGN0)(VideoFrame* x);
    void (PVideoFrame::*PVideoFrame_OPERATOR_ASSIGN1)(const PVideoFrame& x);
    void (PVideoFrame::*PVideoFrame_DESTRUCTOR)();

    // AVSValue
    void (AVSValue::*AVSValue_CONSTRUCTOR0)();
    void (AVSValue::*AVSValue_CONSTRUCTOR1)(IClip* c);
    void (AVSValue::*AVSValue_CONSTRUCTOR2)(const PClip& c);
    void (AVSValue::*AVSValue_CONSTRUCTOR3)(bool b);
    void (AVSValue::*AVSValue_CONSTRUCTOR4)(int i);
    void (AVSValue::*AVSValue_CONSTRUCTOR5)(float f);
    void (AVSValue::*AVSValue_CONSTRUCTOR6)(double f);
    void (AVSValue::*AVSValue_CONSTRUCTOR7)(const char* s);
    void (AVSValue::*AVSValue_CONSTRUCTOR8)(const AVSValue* a, int size);
    void (AVSValue::*AVSValue_CONSTRUCTOR9)(const AVSValue& v);
    void (AVSValue::*AVSValue_DESTRUCTOR)();
    AVSValue& (AVSValue::*AVSValue_OPERATOR_ASSIGN)(const AVSValue& v);
    const AVSValue& (AVSValue::*AVSValue_OPERATOR_INDEX)(int index) const;
    bool (AVSValue::*Defined)() const;
    bool (AVSValue::*IsClip)() const;
    bool (AVSValue::*IsBool)() const;
    bool (AVSValue::*IsInt)() const;
    bool (AVSValue::*IsFloat)() const;
    bool (AVSValue::*IsString)() const;
    bool (AVSValue::*IsArray)() const;
    PClip (AVSValue::*AsClip)() const;
    bool (AVSValue::*AsBool1)() const;
    int (AVSValue::*AsInt1)() const;
    const char* (AVSValue::*AsString1)() const;
    double (AVSValue::*AsFloat1)() const;
    bool (AVSValue::*AsBool2)(bool def) const;
    int (AVSValue::*AsInt2)(int def) const;
    double (AVSValue::*AsDblDef)(double def) const;
    avs_unused_entry AsFloat2;
    const char* (AVSValue::*AsString2)(const char* def) const;
    int (AVSValue::*ArraySize)() const;
    avs_unused_entry IsLongStrict, IsFloatfStrict;
    int64_t (AVSValue::*AsLong1)() const;  // interface 11: 64-bit script integers
    avs_unused_entry AsLong2, AVSValue_CONSTRUCTOR12;

    avs_unused_entry reserved[27];

    // VideoInfo, entries of interface 7 and later
    avs_unused_entry NumComponents, ComponentSize;
    int (VideoInfo::*BitsPerComponent)() const;
    avs_unused_entry Is444, Is422, Is420, IsY, IsRGB48, IsRGB64, IsYUVA, IsPlanarRGB, IsPlanarRGBA;

    // VideoFrame, entries of interface 8 and later: frame properties. A table
    // that holds them comes from a host with copyFrameProps.
    avs_unused_entry getProperties, getConstProperties, setProperties;
};

// The offsets of the host's table, on every compiler whose pointers to
// member functions take two words (GCC's, on every system).
#if !defined(_MSC_VER)
static_assert(sizeof(avs_unused_entry) == 2 * sizeof(void*), "a table entry takes two words");
static_assert(offsetof(AVS_Linkage, IsYUV) == 88 && offsetof(AVS_Linkage, IsY8) == 184 &&
                  offsetof(AVS_Linkage, IsPlanar) == 232 && offsetof(AVS_Linkage, IsFieldBased) == 248 &&
                  offsetof(AVS_Linkage, GetPlaneWidthSubsampling) == 568 &&
                  offsetof(AVS_Linkage, GetPlaneHeightSubsampling) == 584,
              "VideoInfo entries at the host's offsets");
static_assert(offsetof(AVS_Linkage, GetPitch) == 760 && offsetof(AVS_Linkage, VFGetReadPtr) == 840 &&
                  offsetof(AVS_Linkage, VFGetWritePtr) == 872,
              "VideoFrame entries at the host's offsets");
static_assert(offsetof(AVS_Linkage, PClip_CONSTRUCTOR0) == 904 &&
                  offsetof(AVS_Linkage, PClip_DESTRUCTOR) == 984 &&
                  offsetof(AVS_Linkage, PVideoFrame_CONSTRUCTOR0) == 1000 &&
                  offsetof(AVS_Linkage, PVideoFrame_DESTRUCTOR) == 1080,
              "reference entries at the host's offsets");
static_assert(offsetof(AVS_Linkage, AVSValue_CONSTRUCTOR0) == 1096 &&
                  offsetof(AVS_Linkage, ArraySize) == 1576 &&
                  offsetof(AVS_Linkage, AVSValue_CONSTRUCTOR12) == 1656 &&
                  offsetof(AVS_Linkage, reserved) == 1672,
              "AVSValue entries at the host's offsets");
static_assert(offsetof(AVS_Linkage, BitsPerComponent) == 2136 &&
                  offsetof(AVS_Linkage, getProperties) == 2296,
              "later entries at the host's offsets");
#endif

// True when the host's table holds the entry at `offset`.
inline bool avs_linked(std::size_t offset) {
    return AVS_linkage && AVS_linkage->Size > 0 &&
           offset < static_cast<std::size_t>(AVS_linkage->Size);
}
#define KALVO_AVS_HAS(entry) avs_linked(offsetof(AVS_Linkage, entry))
#define KALVO_AVS_CALL(entry) (this->*(AVS_linkage->entry))

inline bool VideoInfo::IsYUV() const { return KALVO_AVS_HAS(IsYUV) && KALVO_AVS_CALL(IsYUV)(); }
inline bool VideoInfo::IsPlanar() const {
    return KALVO_AVS_HAS(IsPlanar) && KALVO_AVS_CALL(IsPlanar)();
}
inline bool VideoInfo::IsFieldBased() const {
    return KALVO_AVS_HAS(IsFieldBased) && KALVO_AVS_CALL(IsFieldBased)();
}
inline bool VideoInfo::IsY8() const { return KALVO_AVS_HAS(IsY8) && KALVO_AVS_CALL(IsY8)(); }
inline int VideoInfo::GetPlaneWidthSubsampling(int plane) const {
    return KALVO_AVS_HAS(GetPlaneWidthSubsampling) ? KALVO_AVS_CALL(GetPlaneWidthSubsampling)(plane)
                                                    : 0;
}
inline int VideoInfo::GetPlaneHeightSubsampling(int plane) const {
    return KALVO_AVS_HAS(GetPlaneHeightSubsampling)
               ? KALVO_AVS_CALL(GetPlaneHeightSubsampling)(plane)
               : 0;
}
inline int VideoInfo::BitsPerComponent() const {
    if (!KALVO_AVS_HAS(BitsPerComponent) || !AVS_linkage->BitsPerComponent) return 8;
    return KALVO_AVS_CALL(BitsPerComponent)();
}

inline int VideoFrame::GetPitch(int plane) const {
    return KALVO_AVS_HAS(GetPitch) ? KALVO_AVS_CALL(GetPitch)(plane) : 0;
}
inline const BYTE* VideoFrame::GetReadPtr(int plane) const {
    return KALVO_AVS_HAS(VFGetReadPtr) ? KALVO_AVS_CALL(VFGetReadPtr)(plane) : nullptr;
}
inline BYTE* VideoFrame::GetWritePtr(int plane) const {
    return KALVO_AVS_HAS(VFGetWritePtr) ? KALVO_AVS_CALL(VFGetWritePtr)(plane) : nullptr;
}

// A reference the host cannot make stays null.
inline PVideoFrame::PVideoFrame() : p(nullptr) {
    if (KALVO_AVS_HAS(PVideoFrame_CONSTRUCTOR0)) KALVO_AVS_CALL(PVideoFrame_CONSTRUCTOR0)();
}
inline PVideoFrame::PVideoFrame(const PVideoFrame& x) : p(nullptr) {
    if (KALVO_AVS_HAS(PVideoFrame_CONSTRUCTOR1)) KALVO_AVS_CALL(PVideoFrame_CONSTRUCTOR1)(x);
}
inline PVideoFrame::PVideoFrame(VideoFrame* x) : p(nullptr) {
    if (KALVO_AVS_HAS(PVideoFrame_CONSTRUCTOR2)) KALVO_AVS_CALL(PVideoFrame_CONSTRUCTOR2)(x);
}
inline void PVideoFrame::operator=(VideoFrame* x) {
    if (KALVO_AVS_HAS(PVideoFrame_OPERATOR_ASSIGN0)) KALVO_AVS_CALL(PVideoFrame_OPERATOR_ASSIGN0)(x);
}
inline void PVideoFrame::operator=(const PVideoFrame& x) {
    if (KALVO_AVS_HAS(PVideoFrame_OPERATOR_ASSIGN1)) KALVO_AVS_CALL(PVideoFrame_OPERATOR_ASSIGN1)(x);
}
inline PVideoFrame::~PVideoFrame() {
    if (KALVO_AVS_HAS(PVideoFrame_DESTRUCTOR)) KALVO_AVS_CALL(PVideoFrame_DESTRUCTOR)();
}

inline PClip::PClip() : p(nullptr) {
    if (KALVO_AVS_HAS(PClip_CONSTRUCTOR0)) KALVO_AVS_CALL(PClip_CONSTRUCTOR0)();
}
inline PClip::PClip(const PClip& x) : p(nullptr) {
    if (KALVO_AVS_HAS(PClip_CONSTRUCTOR1)) KALVO_AVS_CALL(PClip_CONSTRUCTOR1)(x);
}
inline PClip::PClip(IClip* x) : p(nullptr) {
    if (KALVO_AVS_HAS(PClip_CONSTRUCTOR2)) KALVO_AVS_CALL(PClip_CONSTRUCTOR2)(x);
}
inline void PClip::operator=(IClip* x) {
    if (KALVO_AVS_HAS(PClip_OPERATOR_ASSIGN0)) KALVO_AVS_CALL(PClip_OPERATOR_ASSIGN0)(x);
}
inline void PClip::operator=(const PClip& x) {
    if (KALVO_AVS_HAS(PClip_OPERATOR_ASSIGN1)) KALVO_AVS_CALL(PClip_OPERATOR_ASSIGN1)(x);
}
inline PClip::~PClip() {
    if (KALVO_AVS_HAS(PClip_DESTRUCTOR)) KALVO_AVS_CALL(PClip_DESTRUCTOR)();
}

// A value the host cannot make stays undefined.
#define KALVO_AVS_VALUE_MAKE(entry, ...)                  \
    : type('v'), array_size(0), longlong(0) {             \
        if (KALVO_AVS_HAS(entry)) KALVO_AVS_CALL(entry)(__VA_ARGS__); \
    }
inline AVSValue::AVSValue() : type('v'), array_size(0), longlong(0) {
    if (KALVO_AVS_HAS(AVSValue_CONSTRUCTOR0)) KALVO_AVS_CALL(AVSValue_CONSTRUCTOR0)();
}
inline AVSValue::AVSValue(IClip* c) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR1, c)
inline AVSValue::AVSValue(const PClip& c) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR2, c)
inline AVSValue::AVSValue(bool b) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR3, b)
inline AVSValue::AVSValue(int i) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR4, i)
inline AVSValue::AVSValue(float f) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR5, f)
inline AVSValue::AVSValue(double f) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR6, f)
inline AVSValue::AVSValue(const char* s) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR7, s)
inline AVSValue::AVSValue(const AVSValue* a, int size) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR8, a, size)
inline AVSValue::AVSValue(const AVSValue& v) KALVO_AVS_VALUE_MAKE(AVSValue_CONSTRUCTOR9, v)
#undef KALVO_AVS_VALUE_MAKE
inline AVSValue::~AVSValue() {
    if (KALVO_AVS_HAS(AVSValue_DESTRUCTOR)) KALVO_AVS_CALL(AVSValue_DESTRUCTOR)();
}
inline AVSValue& AVSValue::operator=(const AVSValue& v) {
    return KALVO_AVS_HAS(AVSValue_OPERATOR_ASSIGN) ? KALVO_AVS_CALL(AVSValue_OPERATOR_ASSIGN)(v)
                                                  : *this;
}
inline bool AVSValue::Defined() const { return KALVO_AVS_HAS(Defined) && KALVO_AVS_CALL(Defined)(); }
inline bool AVSValue::IsClip() const { return KALVO_AVS_HAS(IsClip) && KALVO_AVS_CALL(IsClip)(); }
inline bool AVSValue::IsBool() const { return KALVO_AVS_HAS(IsBool) && KALVO_AVS_CALL(IsBool)(); }
inline bool AVSValue::IsInt() const { return KALVO_AVS_HAS(IsInt) && KALVO_AVS_CALL(IsInt)(); }
inline bool AVSValue::IsFloat() const { return KALVO_AVS_HAS(IsFloat) && KALVO_AVS_CALL(IsFloat)(); }
inline bool AVSValue::IsString() const {
    return KALVO_AVS_HAS(IsString) && KALVO_AVS_CALL(IsString)();
}
inline bool AVSValue::IsArray() const { return KALVO_AVS_HAS(IsArray) && KALVO_AVS_CALL(IsArray)(); }
inline PClip AVSValue::AsClip() const {
    return KALVO_AVS_HAS(AsClip) ? KALVO_AVS_CALL(AsClip)() : PClip();
}
inline bool AVSValue::AsBool() const { return KALVO_AVS_HAS(AsBool1) && KALVO_AVS_CALL(AsBool1)(); }
inline int AVSValue::AsInt() const { return KALVO_AVS_HAS(AsInt1) ? KALVO_AVS_CALL(AsInt1)() : 0; }
inline const char* AVSValue::AsString() const {
    return KALVO_AVS_HAS(AsString1) ? KALVO_AVS_CALL(AsString1)() : nullptr;
}
inline double AVSValue::AsFloat() const {
    return KALVO_AVS_HAS(AsFloat1) ? KALVO_AVS_CALL(AsFloat1)() : 0.0;
}
inline bool AVSValue::AsBool(bool def) const {
    return KALVO_AVS_HAS(AsBool2) ? KALVO_AVS_CALL(AsBool2)(def) : def;
}
inline int64_t AVSValue::AsLong() const {
    return KALVO_AVS_HAS(AsLong1) ? KALVO_AVS_CALL(AsLong1)() : AsInt();
}
inline int AVSValue::AsInt(int def) const {
    return KALVO_AVS_HAS(AsInt2) ? KALVO_AVS_CALL(AsInt2)(def) : def;
}
inline double AVSValue::AsDblDef(double def) const {
    return KALVO_AVS_HAS(AsDblDef) ? KALVO_AVS_CALL(AsDblDef)(def) : def;
}
inline const char* AVSValue::AsString(const char* def) const {
    return KALVO_AVS_HAS(AsString2) ? KALVO_AVS_CALL(AsString2)(def) : def;
}
inline int AVSValue::ArraySize() const {
    return KALVO_AVS_HAS(ArraySize) ? KALVO_AVS_CALL(ArraySize)() : 1;
}
inline const AVSValue& AVSValue::operator[](int index) const {
    return KALVO_AVS_HAS(AVSValue_OPERATOR_INDEX) ? KALVO_AVS_CALL(AVSValue_OPERATOR_INDEX)(index)
                                                  : *this;
}

#undef KALVO_AVS_CALL
#undef KALVO_AVS_HAS

// --- the script environment -----------------------------------------------------------

// Every virtual operation of the host's environment up to copyFrameProps, in
// the host's order: the position of an operation in the table of virtual
// functions is what the host and the plug-in agree on. Operations the
// adapter does not call keep their place with the host's signature.
class IScriptEnvironment {
public:
    virtual ~IScriptEnvironment() {}

    virtual int __stdcall GetCPUFlags() = 0;
    virtual char* __stdcall SaveString(const char* s, int length = -1) = 0;
    virtual char* Sprintf(const char* fmt, ...) = 0;
    virtual char* __stdcall VSprintf(const char* fmt, va_list val) = 0;
    // Formats like printf, throws AvisynthError and does not return.
    [[noreturn]] virtual void ThrowError(const char* fmt, ...) = 0;

    typedef AVSValue(__cdecl* ApplyFunc)(AVSValue args, void* user_data, IScriptEnvironment* env);
    virtual void __stdcall AddFunction(const char* name, const char* params, ApplyFunc apply,
                                       void* user_data) = 0;
    virtual bool __stdcall FunctionExists(const char* name) = 0;
    virtual AVSValue __stdcall Invoke(const char* name, const AVSValue args,
                                      const char* const* arg_names = nullptr) = 0;
    virtual AVSValue __stdcall GetVar(const char* name) = 0;
    virtual bool __stdcall SetVar(const char* name, const AVSValue& val) = 0;
    virtual bool __stdcall SetGlobalVar(const char* name, const AVSValue& val) = 0;
    virtual void __stdcall PushContext(int level = 0) = 0;
    virtual void __stdcall PopContext() = 0;
    virtual PVideoFrame __stdcall NewVideoFrame(const VideoInfo& vi, int align) = 0;
    virtual bool __stdcall MakeWritable(PVideoFrame* pvf) = 0;
    virtual void __stdcall BitBlt(BYTE* dstp, int dst_pitch, const BYTE* srcp, int src_pitch,
                                  int row_size, int height) = 0;
    typedef void(__cdecl* ShutdownFunc)(void* user_data, IScriptEnvironment* env);
    virtual void __stdcall AtExit(ShutdownFunc function, void* user_data) = 0;
    // Throws AvisynthError when the host is older than `version`.
    virtual void __stdcall CheckVersion(int version = AVISYNTH_INTERFACE_VERSION) = 0;
    virtual PVideoFrame __stdcall Subframe(PVideoFrame src, int rel_offset, int new_pitch,
                                           int new_row_size, int new_height) = 0;
    virtual int __stdcall SetMemoryMax(int mem) = 0;
    virtual int __stdcall SetWorkingDir(const char* newdir) = 0;
    virtual void* __stdcall ManageCache(int key, void* data) = 0;
    enum PlanarChromaAlignmentMode {
        PlanarChromaAlignmentOff,
        PlanarChromaAlignmentOn,
        PlanarChromaAlignmentTest
    };
    virtual bool __stdcall PlanarChromaAlignment(PlanarChromaAlignmentMode key) = 0;
    virtual PVideoFrame __stdcall SubframePlanar(PVideoFrame src, int rel_offset, int new_pitch,
                                                 int new_row_size, int new_height, int rel_offsetU,
                                                 int rel_offsetV, int new_pitchUV) = 0;

    // Interface 5
    virtual void __stdcall DeleteScriptEnvironment() = 0;
    virtual void __stdcall ApplyMessage(PVideoFrame* frame, const VideoInfo& vi, const char* message,
                                        int size, int textcolor, int halocolor, int bgcolor) = 0;
    virtual const AVS_Linkage* __stdcall GetAVSLinkage() = 0;

    // Interface 6
    virtual AVSValue __stdcall GetVarDef(const char* name, const AVSValue& def) = 0;

    // Interface 8: frame properties
    virtual PVideoFrame __stdcall SubframePlanarA(PVideoFrame src, int rel_offset, int new_pitch,
                                                  int new_row_size, int new_height, int rel_offsetU,
                                                  int rel_offsetV, int new_pitchUV,
                                                  int rel_offsetA) = 0;
    // Gives `dst` the frame properties of `src`.
    virtual void __stdcall copyFrameProps(const PVideoFrame& src, PVideoFrame& dst) = 0;
};

// --- the filter base class -------------------------------------------------------------

class GenericVideoFilter : public IClip {
protected:
    PClip child;
    VideoInfo vi;

public:
    GenericVideoFilter(PClip _child) : child(_child) { vi = child->GetVideoInfo(); }

    PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) override {
        return child->GetFrame(n, env);
    }
    void __stdcall GetAudio(void* buf, int64_t start, int64_t count,
                            IScriptEnvironment* env) override {
        child->GetAudio(buf, start, count, env);
    }
    const VideoInfo& __stdcall GetVideoInfo() override { return vi; }
    bool __stdcall GetParity(int n) override { return child->GetParity(n); }
    int __stdcall SetCacheHints(int cachehints, int frame_range) override {
        (void)cachehints;
        (void)frame_range;
        return 0;
    }
};

#endif /* KALVO_AVS_HOST_API_H */
