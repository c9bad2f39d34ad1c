/*
 * The part of the AviSynth plug-in interface (version 6) that the kalvo
 * adapter uses, declared with the host's own names, signatures and values:
 * the linkage table handed to AvisynthPluginInit3, the clip description
 * VideoInfo with the few pixel-type constants the adapter computes with, the
 * plane codes, frames and clips with their counted references, script values,
 * the script environment and the base class GenericVideoFilter.
 *
 * This file serves builds on machines without the host's development files,
 * and the unit tests, whose fake host fills the linkage table below. It is NOT
 * a binary replacement for the host's own header: the host's AVS_Linkage
 * holds many more entries, in a fixed order and as pointers to members of its
 * own classes; its script environment has many more virtual operations; and
 * its PClip and AVSValue dispatch through the table, while here they are
 * small inline classes. A plug-in that is loaded by a real host must be built
 * against the host's header (avisynth.h, found through pkg-config); that is
 * the build that packagers use. The adapter's source is the same in both.
 *
 * Here, the operations of VideoInfo and VideoFrame and the reference counts
 * of frames dispatch through the linkage table (the host classifies pixel
 * types and owns frame memory); clips count their references themselves and
 * script values are plain tagged values.
 */
#ifndef KALVO_AVS_HOST_API_H
#define KALVO_AVS_HOST_API_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// The host's calling conventions; they mean nothing outside Windows.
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

// The host's linkage table. The plug-in defines this pointer and stores the
// table handed to AvisynthPluginInit3 in it before it registers anything.
extern const AVS_Linkage* AVS_linkage;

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

// --- frames -------------------------------------------------------------------

// A frame made and freed by the host; the plug-in reaches it only through
// PVideoFrame references.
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
    PVideoFrame() = default;
    PVideoFrame(VideoFrame* x) { init(x); }
    PVideoFrame(const PVideoFrame& x) { init(x.p); }
    PVideoFrame& operator=(VideoFrame* x) {
        set(x);
        return *this;
    }
    PVideoFrame& operator=(const PVideoFrame& x) {
        set(x.p);
        return *this;
    }
    ~PVideoFrame();

    VideoFrame* operator->() const { return p; }
    operator void*() const { return p; }
    bool operator!() const { return !p; }

private:
    void init(VideoFrame* x);
    void set(VideoFrame* x);
    VideoFrame* p = nullptr;
};

// --- the linkage table -------------------------------------------------------------

struct AVS_Linkage {
    // Bytes of the table that the host filled; entries past it are absent.
    int Size;

    bool (*IsYUV)(const VideoInfo* vi);
    bool (*IsPlanar)(const VideoInfo* vi);
    bool (*IsFieldBased)(const VideoInfo* vi);
    bool (*IsY8)(const VideoInfo* vi);
    int (*GetPlaneWidthSubsampling)(const VideoInfo* vi, int plane);
    int (*GetPlaneHeightSubsampling)(const VideoInfo* vi, int plane);

    int (*GetPitch)(const VideoFrame* frame, int plane);
    const BYTE* (*GetReadPtr)(const VideoFrame* frame, int plane);
    BYTE* (*GetWritePtr)(const VideoFrame* frame, int plane);
    void (*AddRefFrame)(VideoFrame* frame);
    void (*ReleaseFrame)(VideoFrame* frame);

    // Entries of later hosts, which older tables lack.
    int (*BitsPerComponent)(const VideoInfo* vi);
};

inline bool VideoInfo::IsYUV() const { return AVS_linkage->IsYUV(this); }
inline bool VideoInfo::IsPlanar() const { return AVS_linkage->IsPlanar(this); }
inline bool VideoInfo::IsFieldBased() const { return AVS_linkage->IsFieldBased(this); }
inline bool VideoInfo::IsY8() const { return AVS_linkage->IsY8(this); }
inline int VideoInfo::GetPlaneWidthSubsampling(int plane) const {
    return AVS_linkage->GetPlaneWidthSubsampling(this, plane);
}
inline int VideoInfo::GetPlaneHeightSubsampling(int plane) const {
    return AVS_linkage->GetPlaneHeightSubsampling(this, plane);
}
inline int VideoInfo::BitsPerComponent() const {
    const std::size_t needed =
        offsetof(AVS_Linkage, BitsPerComponent) + sizeof(AVS_linkage->BitsPerComponent);
    if (AVS_linkage->Size < 0 || static_cast<std::size_t>(AVS_linkage->Size) < needed ||
        !AVS_linkage->BitsPerComponent) {
        return 8;
    }
    return AVS_linkage->BitsPerComponent(this);
}

inline int VideoFrame::GetPitch(int plane) const { return AVS_linkage->GetPitch(this, plane); }
inline const BYTE* VideoFrame::GetReadPtr(int plane) const {
    return AVS_linkage->GetReadPtr(this, plane);
}
inline BYTE* VideoFrame::GetWritePtr(int plane) const {
    return AVS_linkage->GetWritePtr(this, plane);
}

inline void PVideoFrame::init(VideoFrame* x) {
    p = x;
    if (p) AVS_linkage->AddRefFrame(p);
}
inline void PVideoFrame::set(VideoFrame* x) {
    if (x) AVS_linkage->AddRefFrame(x);
    VideoFrame* old = p;
    p = x;
    if (old) AVS_linkage->ReleaseFrame(old);
}
inline PVideoFrame::~PVideoFrame() {
    if (p) AVS_linkage->ReleaseFrame(p);
}

// --- clips ----------------------------------------------------------------------

class IClip {
    friend class PClip;
    friend class AVSValue;

public:
    IClip() = default;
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

private:
    void AddRef() { refcnt.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    std::atomic<long> refcnt{0};
};

class PClip {
public:
    PClip() = default;
    PClip(IClip* x) { init(x); }
    PClip(const PClip& x) { init(x.p); }
    PClip& operator=(IClip* x) {
        set(x);
        return *this;
    }
    PClip& operator=(const PClip& x) {
        set(x.p);
        return *this;
    }
    ~PClip() {
        if (p) p->Release();
    }

    IClip* operator->() const { return p; }
    operator void*() const { return p; }
    bool operator!() const { return !p; }

private:
    void init(IClip* x) {
        p = x;
        if (p) p->AddRef();
    }
    void set(IClip* x) {
        if (x) x->AddRef();
        IClip* old = p;
        p = x;
        if (old) old->Release();
    }
    IClip* p = nullptr;
};

// --- script values -----------------------------------------------------------------

// A script value: nothing ('v'), a clip ('c'), a bool ('b'), an int ('i'), a
// float ('f'), a string ('s', not owned) or an array ('a', not owned).
class AVSValue {
public:
    AVSValue() { clip = nullptr; }
    AVSValue(IClip* c) : type('c') {
        clip = c;
        if (c) c->AddRef();
    }
    AVSValue(const PClip& c) : AVSValue(static_cast<IClip*>(c.operator->())) {}
    AVSValue(bool b) : type('b') { boolean = b; }
    AVSValue(int i) : type('i') { integer = i; }
    AVSValue(float f) : type('f') { floating_pt = f; }
    AVSValue(double f) : type('f') { floating_pt = static_cast<float>(f); }
    AVSValue(const char* s) : type('s') { string = s; }
    AVSValue(const AVSValue* a, int size) : type('a'), array_size(static_cast<short>(size)) {
        array = a;
    }
    AVSValue(const AVSValue& v) { assign(v); }
    AVSValue& operator=(const AVSValue& v) {
        const AVSValue keep(v);  // v may live inside the value being replaced
        release();
        assign(keep);
        return *this;
    }
    ~AVSValue() { release(); }

    bool Defined() const { return type != 'v'; }
    bool IsClip() const { return type == 'c'; }
    bool IsBool() const { return type == 'b'; }
    bool IsInt() const { return type == 'i'; }
    bool IsFloat() const { return type == 'f' || type == 'i'; }
    bool IsString() const { return type == 's'; }
    bool IsArray() const { return type == 'a'; }

    PClip AsClip() const { return IsClip() ? PClip(clip) : PClip(); }
    bool AsBool() const { return IsBool() && boolean; }
    int AsInt() const { return IsInt() ? integer : 0; }
    const char* AsString() const { return IsString() ? string : nullptr; }
    double AsFloat() const {
        return type == 'i' ? static_cast<double>(integer) : type == 'f' ? floating_pt : 0.0;
    }
    bool AsBool(bool def) const { return Defined() ? AsBool() : def; }
    int AsInt(int def) const { return Defined() ? AsInt() : def; }

    int ArraySize() const { return IsArray() ? array_size : 1; }
    const AVSValue& operator[](int index) const {
        static const AVSValue nothing;
        if (IsArray()) {
            return index >= 0 && index < array_size ? array[index] : nothing;
        }
        return index == 0 ? *this : nothing;
    }

private:
    void assign(const AVSValue& v) {
        type = v.type;
        array_size = v.array_size;
        switch (type) {
            case 'c':
                clip = v.clip;
                if (clip) clip->AddRef();
                break;
            case 'b': boolean = v.boolean; break;
            case 'i': integer = v.integer; break;
            case 'f': floating_pt = v.floating_pt; break;
            case 's': string = v.string; break;
            case 'a': array = v.array; break;
            default: break;
        }
    }
    void release() {
        if (type == 'c' && clip) clip->Release();
        type = 'v';
    }

    short type = 'v';
    short array_size = 0;
    union {
        IClip* clip;
        bool boolean;
        int integer;
        float floating_pt;
        const char* string;
        const AVSValue* array;
    };
};

// --- the script environment -----------------------------------------------------------

class IScriptEnvironment {
public:
    virtual ~IScriptEnvironment() {}

    // Formats like printf, aborts the script call and does not return.
    [[noreturn]] virtual void ThrowError(const char* fmt, ...) = 0;

    typedef AVSValue(__cdecl* ApplyFunc)(AVSValue args, void* user_data, IScriptEnvironment* env);
    virtual void __stdcall AddFunction(const char* name, const char* params, ApplyFunc apply,
                                       void* user_data) = 0;

    virtual PVideoFrame __stdcall NewVideoFrame(const VideoInfo& vi, int align) = 0;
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
