// A small AviSynth host of the project's own for the adapter's tests. It fills
// the linkage table of avisynth/avs_host_api.h and implements the script
// environment the adapter calls, and it watches how the adapter uses them:
//   - AddFunction records every registration, with the linkage pointer the
//     plug-in held at the time;
//   - ThrowError formats its message and throws it as script_error, after
//     calling a test's hook (which can look at the state at that moment);
//   - invoke() calls a registered function the way a script does: arguments
//     placed by the registered argument string, typed as it says, absent
//     ones undefined;
//   - source clips of generated planar frames with padded pitches; a source
//     frame can be made to miss a plane (its read pointer is null);
//   - new frames with pitches of their own, filled with a marker byte;
//   - counted frame references: a frame's write pointers are refused while
//     it is shared or when it is a source frame, as a real host does; live
//     frames are counted so that a test can see leaks and references held;
//   - every plane access is logged with the thread it came from, and threads
//     other than the test's own are counted when they first touch a frame; a
//     test's hook sees each access as it happens (and may hold it there).
// Header-only; frame requests, new frames, frame accessors and reference
// counts are safe to use from several threads at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "avisynth/kalvo_avisynth.h"
#include "tests/avisynth_pixel_types.h"
#include "tests/generated_samples.h"

namespace fake_avs {

// --- pixel types ---------------------------------------------------------------------
// Those of tests/avisynth_pixel_types.h, whose YV12, I420 and Y8 are the
// ones the adapter's header names.
using namespace avs_pixel_types;
static_assert(yv12 == VideoInfo::CS_YV12 && i420 == VideoInfo::CS_I420 && y8 == VideoInfo::CS_Y8);
static_assert(bits_10 == VideoInfo::CS_Sample_Bits_10 && bits_12 == VideoInfo::CS_Sample_Bits_12 &&
              bits_14 == VideoInfo::CS_Sample_Bits_14 && bits_16 == VideoInfo::CS_Sample_Bits_16);

// Fill bytes: source padding, and the whole of a new frame before it is
// written.
constexpr uint8_t source_padding_byte = 0xEE;
constexpr uint8_t new_frame_byte = 0xCD;

struct format_desc {
    int base;
    int planes;
    int ss_w;
    int ss_h;
};

inline int base_type(int pixel_type) { return pixel_type & ~VideoInfo::CS_Sample_Bits_Mask; }

inline format_desc describe(int pixel_type) {
    switch (base_type(pixel_type)) {
        case yv12:
        case i420: return {base_type(pixel_type), 3, 1, 1};
        case yv16: return {yv16, 3, 1, 0};
        case yv24: return {yv24, 3, 0, 0};
        case yv411: return {yv411, 3, 2, 0};
        case y8: return {y8, 1, 0, 0};
        case planar_rgb: return {planar_rgb, 3, 0, 0};
        default: return {base_type(pixel_type), 1, 0, 0};  // interleaved: one plane
    }
}

inline int bytes_of(int pixel_type) {
    const int bits = bits_of(pixel_type);
    return bits > 16 ? 4 : bits > 8 ? 2 : 1;
}

// Index 0..2 of a plane code, or -1.
inline int plane_index(int plane) {
    switch (plane) {
        case 0:
        case PLANAR_Y: return 0;
        case PLANAR_U: return 1;
        case PLANAR_V: return 2;
        default: return -1;
    }
}

using kalvo_test::source_sample;

// --- counters shared with threads that may outlive a test's host ---------------------

inline std::atomic<int> bits_per_component_calls{0};
// Subsampling asked of a chroma plane of a greyscale type, which has none (a
// real host may raise an error for it).
inline std::atomic<int> greyscale_chroma_subsampling_calls{0};
inline std::atomic<int> worker_threads_seen{0};

// Set in a thread other than the test's own the first time it touches a
// frame.
inline thread_local bool this_thread_counted = false;

class host;

// One logged plane access.
struct access {
    bool source;  // a frame of a source clip, or a new frame
    int n;        // frame number of a source frame; serial number of a new frame
    int plane;    // the plane code asked for
    char kind;    // 'r' read pointer, 'w' write pointer, 'p' pitch
    std::thread::id thread;
};

// A frame: one buffer per plane, pitch padded past the row.
struct frame : VideoFrame {
    host* owner = nullptr;
    std::atomic<int> refs{0};
    bool source = false;
    int n = 0;
    int planes = 0;
    int pitch[3] = {};
    int row_bytes[3] = {};
    int rows[3] = {};
    std::vector<uint8_t> data[3];
    int missing_plane = 0;  // a plane code whose read pointer is null
    int properties = 0;     // stands for the frame's property map
    bool properties_copied = false;

    // The host's frame accessors (entries of the linkage table).
    int get_pitch(int plane) const;
    const BYTE* get_read_ptr(int plane) const;
    BYTE* get_write_ptr(int plane) const;

    // Row y of plane p, without its padding.
    std::vector<uint8_t> row(int p, int y) const {
        const uint8_t* r = data[p].data() + static_cast<std::size_t>(y) * pitch[p];
        return std::vector<uint8_t>(r, r + row_bytes[p]);
    }
    // The visible bytes of plane p, row after row.
    std::vector<uint8_t> visible(int p) const {
        std::vector<uint8_t> out;
        for (int y = 0; y < rows[p]; ++y) {
            const std::vector<uint8_t> r = row(p, y);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
};

inline const frame* frame_of(const PVideoFrame& f) { return static_cast<const frame*>(f.operator->()); }

// The message of ThrowError.
struct script_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A named script argument of invoke().
struct named_arg {
    std::string name;
    AVSValue value;
};

// --- the host ------------------------------------------------------------------------

class host : public IScriptEnvironment {
public:
    struct registration {
        std::string name;
        std::string params;
        ApplyFunc apply = nullptr;
        void* user_data = nullptr;
        const AVS_Linkage* linkage_at_call = nullptr;
    };

    host() : main_thread(std::this_thread::get_id()) {}
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    // --- IScriptEnvironment ---

    [[noreturn]] void ThrowError(const char* fmt, ...) override {
        char buffer[4096];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(buffer, sizeof(buffer), fmt, args);
        va_end(args);
        ++errors_thrown;
        if (on_throw) on_throw(buffer);
        throw script_error(buffer);
    }

    void __stdcall AddFunction(const char* name, const char* params, ApplyFunc apply,
                               void* user_data) override {
        registrations.push_back({name, params, apply, user_data, AVS_linkage});
    }

    PVideoFrame __stdcall NewVideoFrame(const VideoInfo& vi, int align) override {
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            aligns.push_back(align);
        }
        const int a = align > 0 ? align : 16;
        return make_frame(vi, false, new_frames_made.fetch_add(1), [a](int row_bytes) {
            return (row_bytes + a - 1) / a * a + a;
        });
    }

    // A host older than `interface_version` refuses the version asked.
    void __stdcall CheckVersion(int version) override {
        ++version_checks;
        if (version > interface_version) throw AvisynthError("the host is too old");
    }

    void __stdcall copyFrameProps(const PVideoFrame& src, PVideoFrame& dst) override {
        auto* d = static_cast<frame*>(dst.operator->());
        const auto* from = static_cast<const frame*>(src.operator->());
        ++property_copies;
        if (d && from) {
            d->properties = from->properties;
            d->properties_copied = true;
        }
    }

    // The operations the adapter never calls.
    [[noreturn]] static void not_used(const char* what) {
        throw std::logic_error(std::string("the adapter called ") + what);
    }
    int __stdcall GetCPUFlags() override { not_used("GetCPUFlags"); }
    char* __stdcall SaveString(const char*, int) override { not_used("SaveString"); }
    char* Sprintf(const char*, ...) override { not_used("Sprintf"); }
    char* __stdcall VSprintf(const char*, va_list) override { not_used("VSprintf"); }
    bool __stdcall FunctionExists(const char*) override { not_used("FunctionExists"); }
    AVSValue __stdcall Invoke(const char*, const AVSValue, const char* const*) override {
        not_used("Invoke");
    }
    AVSValue __stdcall GetVar(const char*) override { not_used("GetVar"); }
    bool __stdcall SetVar(const char*, const AVSValue&) override { not_used("SetVar"); }
    bool __stdcall SetGlobalVar(const char*, const AVSValue&) override { not_used("SetGlobalVar"); }
    void __stdcall PushContext(int) override { not_used("PushContext"); }
    void __stdcall PopContext() override { not_used("PopContext"); }
    bool __stdcall MakeWritable(PVideoFrame*) override { not_used("MakeWritable"); }
    void __stdcall BitBlt(BYTE*, int, const BYTE*, int, int, int) override { not_used("BitBlt"); }
    void __stdcall AtExit(ShutdownFunc, void*) override { not_used("AtExit"); }
    PVideoFrame __stdcall Subframe(PVideoFrame, int, int, int, int) override { not_used("Subframe"); }
    int __stdcall SetMemoryMax(int) override { not_used("SetMemoryMax"); }
    int __stdcall SetWorkingDir(const char*) override { not_used("SetWorkingDir"); }
    void* __stdcall ManageCache(int, void*) override { not_used("ManageCache"); }
    bool __stdcall PlanarChromaAlignment(PlanarChromaAlignmentMode) override {
        not_used("PlanarChromaAlignment");
    }
    PVideoFrame __stdcall SubframePlanar(PVideoFrame, int, int, int, int, int, int, int) override {
        not_used("SubframePlanar");
    }
    void __stdcall DeleteScriptEnvironment() override { not_used("DeleteScriptEnvironment"); }
    void __stdcall ApplyMessage(PVideoFrame*, const VideoInfo&, const char*, int, int, int,
                                int) override {
        not_used("ApplyMessage");
    }
    const AVS_Linkage* __stdcall GetAVSLinkage() override { not_used("GetAVSLinkage"); }
    AVSValue __stdcall GetVarDef(const char*, const AVSValue&) override { not_used("GetVarDef"); }
    PVideoFrame __stdcall SubframePlanarA(PVideoFrame, int, int, int, int, int, int, int,
                                          int) override {
        not_used("SubframePlanarA");
    }

    // --- scripts ---

    // Calls the registered function `name` with the clip and the named
    // arguments, placed and type-checked by its argument string.
    AVSValue invoke(const std::string& name, const PClip& clip, const std::vector<named_arg>& named) {
        const registration* reg = nullptr;
        for (const registration& r : registrations) {
            if (r.name == name) reg = &r;
        }
        if (!reg) throw std::logic_error("no such function: " + name);
        const std::vector<std::pair<std::string, char>> slots = parse(reg->params);
        std::vector<AVSValue> values(slots.size());
        values[0] = AVSValue(clip);
        for (const named_arg& a : named) {
            std::size_t i = 1;
            while (i < slots.size() && slots[i].first != a.name) ++i;
            if (i == slots.size()) throw std::logic_error("no such argument: " + a.name);
            const char t = slots[i].second;
            const bool ok = (t == 'i' && a.value.IsInt()) || (t == 'b' && a.value.IsBool()) ||
                            (t == 'f' && a.value.IsFloat()) || (t == 's' && a.value.IsString());
            if (!ok) throw std::logic_error("argument of the wrong type: " + a.name);
            values[i] = a.value;
        }
        return reg->apply(AVSValue(values.data(), static_cast<int>(values.size())), reg->user_data,
                          this);
    }

    // The argument string as (name, type) pairs; the first, unnamed, is the clip.
    static std::vector<std::pair<std::string, char>> parse(const std::string& s) {
        std::vector<std::pair<std::string, char>> out;
        std::size_t i = 0;
        while (i < s.size()) {
            std::string name;
            if (s[i] == '[') {
                const std::size_t end = s.find(']', i);
                if (end == std::string::npos) throw std::logic_error("bad argument string");
                name = s.substr(i + 1, end - i - 1);
                i = end + 1;
            }
            if (i >= s.size()) throw std::logic_error("bad argument string");
            out.emplace_back(name, s[i]);
            ++i;
        }
        return out;
    }

    // --- frames ---

    template <typename pitch_rule>
    PVideoFrame make_frame(const VideoInfo& vi, bool is_source, int n, pitch_rule rule,
                           int value_bits = 0, int value_bytes = 0) {
        auto* f = new frame;
        f->owner = this;
        f->source = is_source;
        f->n = n;
        const format_desc d = describe(vi.pixel_type);
        const int bytes = bytes_of(vi.pixel_type);
        f->planes = d.planes;
        for (int p = 0; p < d.planes; ++p) {
            const int ss_w = p == 0 ? 0 : d.ss_w;
            const int ss_h = p == 0 ? 0 : d.ss_h;
            f->row_bytes[p] = (vi.width >> ss_w) * bytes;
            f->rows[p] = vi.height >> ss_h;
            f->pitch[p] = rule(f->row_bytes[p]);
            f->data[p].assign(static_cast<std::size_t>(f->pitch[p]) * f->rows[p],
                              is_source ? source_padding_byte : new_frame_byte);
        }
        if (is_source) {
            f->properties = 1000 + n;
            // Samples of value_bits bits in value_bytes bytes, low byte first.
            for (int p = 0; p < d.planes; ++p) {
                const int samples = f->row_bytes[p] / value_bytes;
                for (int y = 0; y < f->rows[p]; ++y) {
                    uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->pitch[p];
                    for (int x = 0; x < samples; ++x) {
                        const uint32_t v = source_sample(n, p, x, y, value_bits);
                        r[x * value_bytes] = static_cast<uint8_t>(v & 0xFF);
                        if (value_bytes == 2) r[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
                    }
                }
            }
        }
        live_frames.fetch_add(1);
        return PVideoFrame(f);
    }

    void log(const frame* f, int plane, char kind) {
        const std::thread::id id = std::this_thread::get_id();
        if (id != main_thread && !this_thread_counted) {
            this_thread_counted = true;
            worker_threads_seen.fetch_add(1);
        }
        const access a{f->source, f->n, plane, kind, id};
        {
            std::lock_guard<std::mutex> lock(log_mutex);
            accesses.push_back(a);
        }
        if (on_access) on_access(a);
    }

    std::vector<access> accesses_copy() {
        std::lock_guard<std::mutex> lock(log_mutex);
        return accesses;
    }
    void clear_log() {
        std::lock_guard<std::mutex> lock(log_mutex);
        accesses.clear();
    }

    const std::thread::id main_thread;
    std::vector<registration> registrations;
    std::vector<int> aligns;
    std::function<void(const std::string&)> on_throw;
    // Called on the accessing thread after each plane access is logged; set
    // while no frame is being requested.
    std::function<void(const access&)> on_access;
    int errors_thrown = 0;
    int interface_version = 8;
    int version_checks = 0;
    std::atomic<int> property_copies{0};
    std::atomic<int> live_frames{0};
    std::atomic<int> new_frames_made{0};
    std::atomic<int> refused_write_ptrs{0};

private:
    std::mutex log_mutex;
    std::vector<access> accesses;
};

// --- frame accessors -----------------------------------------------------------------

inline int frame::get_pitch(int plane) const {
    owner->log(this, plane, 'p');
    const int i = plane_index(plane);
    return i >= 0 && i < planes ? pitch[i] : 0;
}
inline const BYTE* frame::get_read_ptr(int plane) const {
    owner->log(this, plane, 'r');
    const int i = plane_index(plane);
    if (i < 0 || i >= planes || (missing_plane != 0 && missing_plane == plane)) {
        return nullptr;
    }
    return data[i].data();
}
inline BYTE* frame::get_write_ptr(int plane) const {
    owner->log(this, plane, 'w');
    const int i = plane_index(plane);
    if (i < 0 || i >= planes) return nullptr;
    if (source || refs.load() > 1) {
        owner->refused_write_ptrs.fetch_add(1);
        return nullptr;
    }
    return const_cast<uint8_t*>(data[i].data());
}

// --- source clips --------------------------------------------------------------------

class source_clip : public IClip {
public:
    // A clip of `frames` generated frames. value_bits and value_bytes say how
    // samples are stored (by default as the pixel type says; an 8-bit clip
    // can carry samples of more bits in byte pairs).
    source_clip(host& h, int pixel_type, int width, int height, int frames, int value_bits = 0,
                int value_bytes = 0)
        : owner(h) {
        vi = VideoInfo{};
        vi.width = width;
        vi.height = height;
        vi.fps_numerator = 30000;
        vi.fps_denominator = 1001;
        vi.num_frames = frames;
        vi.pixel_type = pixel_type;
        vi.audio_samples_per_second = 48000;
        vi.sample_type = 2;
        vi.num_audio_samples = 123456789;
        vi.nchannels = 2;
        vi.image_type = 0;
        bits = value_bits ? value_bits : bits_of(pixel_type);
        bytes = value_bytes ? value_bytes : bytes_of(pixel_type);
    }
    ~source_clip() override {
        if (destroyed) *destroyed = true;
    }

    PVideoFrame __stdcall GetFrame(int n, IScriptEnvironment* env) override {
        (void)env;
        {
            std::lock_guard<std::mutex> lock(requests_mutex);
            frames_requested.push_back(n);
        }
        PVideoFrame f = owner.make_frame(vi, true, n, [](int row_bytes) {
            return (row_bytes + 63) / 64 * 64 + 64;
        }, bits, bytes);
        auto it = missing_planes.find(n);
        if (it != missing_planes.end()) {
            static_cast<frame*>(f.operator->())->missing_plane = it->second;
        }
        return f;
    }
    bool __stdcall GetParity(int n) override { return n % 3 == 1; }
    void __stdcall GetAudio(void* buf, int64_t start, int64_t count, IScriptEnvironment* env) override {
        (void)buf;
        (void)env;
        audio_requests.emplace_back(start, count);
    }
    int __stdcall SetCacheHints(int cachehints, int frame_range) override {
        (void)cachehints;
        (void)frame_range;
        return 99;
    }
    const VideoInfo& __stdcall GetVideoInfo() override { return vi; }

    host& owner;
    VideoInfo vi;
    int bits = 8;
    int bytes = 1;
    std::map<int, int> missing_planes;  // frame number -> plane code with a null read pointer
    std::vector<int> frames_requested;
    std::vector<std::pair<int64_t, int64_t>> audio_requests;
    bool* destroyed = nullptr;

private:
    std::mutex requests_mutex;
};

// --- the linkage table -----------------------------------------------------------------
// The host's table holds pointers to member functions of the host's classes;
// these are member functions of classes of this host's own that add no data
// (or, for frames, of the frame itself), converted to the table's types.

namespace linkage_impl {

inline bool is_yuv(const VideoInfo* vi) { return (vi->pixel_type & yuv_flag) != 0; }
inline bool is_planar(const VideoInfo* vi) { return (vi->pixel_type & planar_flag) != 0; }
inline void note_chroma_of_greyscale(const VideoInfo* vi, int plane) {
    if ((plane == PLANAR_U || plane == PLANAR_V) && base_type(vi->pixel_type) == y8) {
        greyscale_chroma_subsampling_calls.fetch_add(1);
    }
}

struct video_info_ops : VideoInfo {
    bool is_yuv() const { return linkage_impl::is_yuv(this); }
    bool is_planar() const { return linkage_impl::is_planar(this); }
    bool is_field_based() const { return (image_type & field_based) != 0; }
    bool is_y8() const { return pixel_type == y8; }
    int width_subsampling(int plane) const {
        note_chroma_of_greyscale(this, plane);
        return plane == PLANAR_U || plane == PLANAR_V ? describe(pixel_type).ss_w : 0;
    }
    int height_subsampling(int plane) const {
        note_chroma_of_greyscale(this, plane);
        return plane == PLANAR_U || plane == PLANAR_V ? describe(pixel_type).ss_h : 0;
    }
    int bits_per_component() const {
        bits_per_component_calls.fetch_add(1);
        return bits_of(pixel_type);
    }
};

inline void add_ref(VideoFrame* vf) {
    if (vf) static_cast<frame*>(vf)->refs.fetch_add(1);
}
inline void release(VideoFrame* vf) {
    if (!vf) return;
    auto* f = static_cast<frame*>(vf);
    if (f->refs.fetch_sub(1) == 1) {
        f->owner->live_frames.fetch_sub(1);
        delete f;
    }
}

struct frame_ref_ops : PVideoFrame {
    void make_empty() { p = nullptr; }
    void make_copy(const PVideoFrame& x) {
        p = x.p;
        add_ref(p);
    }
    void make_from(VideoFrame* x) {
        p = x;
        add_ref(p);
    }
    void assign_ptr(VideoFrame* x) {
        add_ref(x);
        VideoFrame* old = p;
        p = x;
        release(old);
    }
    void assign(const PVideoFrame& x) { assign_ptr(x.p); }
    void destroy() { release(p); }
};

inline void add_ref(IClip* c) {
    if (c) __atomic_fetch_add(&c->refcnt, 1, __ATOMIC_ACQ_REL);
}
inline void release(IClip* c) {
    if (c && __atomic_fetch_sub(&c->refcnt, 1, __ATOMIC_ACQ_REL) == 1) delete c;
}

struct clip_ref_ops : PClip {
    void make_empty() { p = nullptr; }
    void make_copy(const PClip& x) {
        p = x.p;
        add_ref(p);
    }
    void make_from(IClip* x) {
        p = x;
        add_ref(p);
    }
    void assign_ptr(IClip* x) {
        add_ref(x);
        IClip* old = p;
        p = x;
        release(old);
    }
    void assign(const PClip& x) { assign_ptr(x.p); }
    void destroy() { release(p); }
};

// Script values as plain tagged values: strings and arrays are not owned.
struct value_ops : AVSValue {
    void set_void() {
        type = 'v';
        array_size = 0;
        longlong = 0;
    }
    void make_void() { set_void(); }
    void make_clip(IClip* c) {
        set_void();
        type = 'c';
        clip = c;
        add_ref(c);
    }
    void make_pclip(const PClip& c) { make_clip(c.p); }
    void make_bool(bool b) {
        set_void();
        type = 'b';
        boolean = b;
    }
    void make_int(int i) {
        set_void();
        type = 'i';
        integer = i;
    }
    void make_float(float f) {
        set_void();
        type = 'f';
        floating_pt = f;
    }
    void make_double(double f) { make_float(static_cast<float>(f)); }
    void make_string(const char* s) {
        set_void();
        type = 's';
        string = s;
    }
    void make_array(const AVSValue* a, int size) {
        set_void();
        type = 'a';
        array = a;
        array_size = static_cast<short>(size);
    }
    void take(const AVSValue& v) {
        type = v.type;
        array_size = v.array_size;
        longlong = v.longlong;
        if (type == 'c') add_ref(clip);
    }
    void make_copy(const AVSValue& v) {
        set_void();
        take(v);
    }
    void destroy() {
        if (type == 'c') release(clip);
        type = 'v';
    }
    AVSValue& assign(const AVSValue& v) {
        const AVSValue keep(v);  // v may live inside the value being replaced
        destroy();
        take(keep);
        return *this;
    }
    const AVSValue& index(int i) const {
        static const AVSValue nothing;
        if (type == 'a') return i >= 0 && i < array_size ? array[i] : nothing;
        return i == 0 ? *this : nothing;
    }
    bool defined() const { return type != 'v'; }
    bool is_clip() const { return type == 'c'; }
    bool is_bool() const { return type == 'b'; }
    bool is_int() const { return type == 'i' || type == 'l'; }
    bool is_float() const { return type == 'f' || type == 'i' || type == 'l'; }
    bool is_string() const { return type == 's'; }
    bool is_array() const { return type == 'a'; }
    PClip as_clip() const { return type == 'c' ? PClip(clip) : PClip(); }
    bool as_bool() const { return type == 'b' && boolean; }
    // As the host does: a 64-bit integer read as an int is cut to its low
    // 32 bits.
    int as_int() const {
        return type == 'i' ? integer : type == 'l' ? static_cast<int>(longlong) : 0;
    }
    int64_t as_long() const { return type == 'l' ? longlong : as_int(); }
    static AVSValue long_value(int64_t v) {
        AVSValue value;
        value_ops& ops = static_cast<value_ops&>(value);
        ops.type = 'l';
        ops.longlong = v;
        return value;
    }
    const char* as_string() const { return type == 's' ? string : nullptr; }
    double as_float() const {
        return type == 'i'   ? static_cast<double>(integer)
               : type == 'l' ? static_cast<double>(longlong)
               : type == 'f' ? floating_pt
                             : 0.0;
    }
    bool as_bool_or(bool def) const { return defined() ? as_bool() : def; }
    int as_int_or(int def) const { return defined() ? as_int() : def; }
    double as_double_or(double def) const { return defined() ? as_float() : def; }
    const char* as_string_or(const char* def) const { return defined() ? as_string() : def; }
    int size() const { return type == 'a' ? array_size : 1; }
};

}  // namespace linkage_impl

// A 64-bit script integer, as hosts of interface 11 make them.
inline AVSValue long_value(int64_t v) { return linkage_impl::value_ops::long_value(v); }

// The table of a host that has every entry.
inline const AVS_Linkage* full_linkage() {
    static const AVS_Linkage table = [] {
        using namespace linkage_impl;
        AVS_Linkage t{};
        t.Size = static_cast<int>(sizeof(AVS_Linkage));
        using vi_bool = bool (VideoInfo::*)() const;
        using vi_plane = int (VideoInfo::*)(int) const;
        t.IsYUV = static_cast<vi_bool>(&video_info_ops::is_yuv);
        t.IsPlanar = static_cast<vi_bool>(&video_info_ops::is_planar);
        t.IsFieldBased = static_cast<vi_bool>(&video_info_ops::is_field_based);
        t.IsY8 = static_cast<vi_bool>(&video_info_ops::is_y8);
        t.GetPlaneWidthSubsampling = static_cast<vi_plane>(&video_info_ops::width_subsampling);
        t.GetPlaneHeightSubsampling = static_cast<vi_plane>(&video_info_ops::height_subsampling);
        t.BitsPerComponent =
            static_cast<int (VideoInfo::*)() const>(&video_info_ops::bits_per_component);

        t.GetPitch = static_cast<int (VideoFrame::*)(int) const>(&frame::get_pitch);
        t.VFGetReadPtr = static_cast<const BYTE* (VideoFrame::*)(int) const>(&frame::get_read_ptr);
        t.VFGetWritePtr = static_cast<BYTE* (VideoFrame::*)(int) const>(&frame::get_write_ptr);

        t.PVideoFrame_CONSTRUCTOR0 = static_cast<void (PVideoFrame::*)()>(&frame_ref_ops::make_empty);
        t.PVideoFrame_CONSTRUCTOR1 =
            static_cast<void (PVideoFrame::*)(const PVideoFrame&)>(&frame_ref_ops::make_copy);
        t.PVideoFrame_CONSTRUCTOR2 =
            static_cast<void (PVideoFrame::*)(VideoFrame*)>(&frame_ref_ops::make_from);
        t.PVideoFrame_OPERATOR_ASSIGN0 =
            static_cast<void (PVideoFrame::*)(VideoFrame*)>(&frame_ref_ops::assign_ptr);
        t.PVideoFrame_OPERATOR_ASSIGN1 =
            static_cast<void (PVideoFrame::*)(const PVideoFrame&)>(&frame_ref_ops::assign);
        t.PVideoFrame_DESTRUCTOR = static_cast<void (PVideoFrame::*)()>(&frame_ref_ops::destroy);

        t.PClip_CONSTRUCTOR0 = static_cast<void (PClip::*)()>(&clip_ref_ops::make_empty);
        t.PClip_CONSTRUCTOR1 = static_cast<void (PClip::*)(const PClip&)>(&clip_ref_ops::make_copy);
        t.PClip_CONSTRUCTOR2 = static_cast<void (PClip::*)(IClip*)>(&clip_ref_ops::make_from);
        t.PClip_OPERATOR_ASSIGN0 = static_cast<void (PClip::*)(IClip*)>(&clip_ref_ops::assign_ptr);
        t.PClip_OPERATOR_ASSIGN1 = static_cast<void (PClip::*)(const PClip&)>(&clip_ref_ops::assign);
        t.PClip_DESTRUCTOR = static_cast<void (PClip::*)()>(&clip_ref_ops::destroy);

        using v_bool = bool (AVSValue::*)() const;
        t.AVSValue_CONSTRUCTOR0 = static_cast<void (AVSValue::*)()>(&value_ops::make_void);
        t.AVSValue_CONSTRUCTOR1 = static_cast<void (AVSValue::*)(IClip*)>(&value_ops::make_clip);
        t.AVSValue_CONSTRUCTOR2 = static_cast<void (AVSValue::*)(const PClip&)>(&value_ops::make_pclip);
        t.AVSValue_CONSTRUCTOR3 = static_cast<void (AVSValue::*)(bool)>(&value_ops::make_bool);
        t.AVSValue_CONSTRUCTOR4 = static_cast<void (AVSValue::*)(int)>(&value_ops::make_int);
        t.AVSValue_CONSTRUCTOR5 = static_cast<void (AVSValue::*)(float)>(&value_ops::make_float);
        t.AVSValue_CONSTRUCTOR6 = static_cast<void (AVSValue::*)(double)>(&value_ops::make_double);
        t.AVSValue_CONSTRUCTOR7 = static_cast<void (AVSValue::*)(const char*)>(&value_ops::make_string);
        t.AVSValue_CONSTRUCTOR8 =
            static_cast<void (AVSValue::*)(const AVSValue*, int)>(&value_ops::make_array);
        t.AVSValue_CONSTRUCTOR9 =
            static_cast<void (AVSValue::*)(const AVSValue&)>(&value_ops::make_copy);
        t.AVSValue_DESTRUCTOR = static_cast<void (AVSValue::*)()>(&value_ops::destroy);
        t.AVSValue_OPERATOR_ASSIGN =
            static_cast<AVSValue& (AVSValue::*)(const AVSValue&)>(&value_ops::assign);
        t.AVSValue_OPERATOR_INDEX =
            static_cast<const AVSValue& (AVSValue::*)(int) const>(&value_ops::index);
        t.Defined = static_cast<v_bool>(&value_ops::defined);
        t.IsClip = static_cast<v_bool>(&value_ops::is_clip);
        t.IsBool = static_cast<v_bool>(&value_ops::is_bool);
        t.IsInt = static_cast<v_bool>(&value_ops::is_int);
        t.IsFloat = static_cast<v_bool>(&value_ops::is_float);
        t.IsString = static_cast<v_bool>(&value_ops::is_string);
        t.IsArray = static_cast<v_bool>(&value_ops::is_array);
        t.AsClip = static_cast<PClip (AVSValue::*)() const>(&value_ops::as_clip);
        t.AsBool1 = static_cast<v_bool>(&value_ops::as_bool);
        t.AsInt1 = static_cast<int (AVSValue::*)() const>(&value_ops::as_int);
        t.AsLong1 = static_cast<int64_t (AVSValue::*)() const>(&value_ops::as_long);
        t.AsString1 = static_cast<const char* (AVSValue::*)() const>(&value_ops::as_string);
        t.AsFloat1 = static_cast<double (AVSValue::*)() const>(&value_ops::as_float);
        t.AsBool2 = static_cast<bool (AVSValue::*)(bool) const>(&value_ops::as_bool_or);
        t.AsInt2 = static_cast<int (AVSValue::*)(int) const>(&value_ops::as_int_or);
        t.AsDblDef = static_cast<double (AVSValue::*)(double) const>(&value_ops::as_double_or);
        t.AsString2 =
            static_cast<const char* (AVSValue::*)(const char*) const>(&value_ops::as_string_or);
        t.ArraySize = static_cast<int (AVSValue::*)() const>(&value_ops::size);
        return t;
    }();
    return &table;
}

// The table of an older host: it ends before BitsPerComponent (whose slot
// holds a function all the same, which must not be called), so it has no
// frame properties either.
inline const AVS_Linkage* short_linkage() {
    static const AVS_Linkage table = [] {
        AVS_Linkage t = *full_linkage();
        t.Size = static_cast<int>(offsetof(AVS_Linkage, BitsPerComponent));
        return t;
    }();
    return &table;
}

}  // namespace fake_avs
