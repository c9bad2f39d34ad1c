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
//     other than the test's own are counted when they first touch a frame.
// Header-only; frame accessors and reference counts are safe to use from
// several threads at once.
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

namespace fake_avs {

// --- pixel types ---------------------------------------------------------------------
// YV12, I420 and Y8 carry the host's values; the other formats are this
// host's own codes, built from the same flag bits: planar, YUV, interleaved,
// RGB.
constexpr int planar_flag = static_cast<int>(0x80000000u);
constexpr int interleaved_flag = 0x40000000;
constexpr int yuv_flag = 0x20000000;
constexpr int rgb_flag = 0x10000000;

constexpr int yv12 = VideoInfo::CS_YV12;
constexpr int i420 = VideoInfo::CS_I420;
constexpr int yv16 = planar_flag | yuv_flag | 0x100;
constexpr int yv24 = planar_flag | yuv_flag | 0x200;
constexpr int yv411 = planar_flag | yuv_flag | 0x400;
constexpr int y8 = VideoInfo::CS_Y8;
constexpr int yuy2 = interleaved_flag | yuv_flag | 0x4;
constexpr int rgb24 = interleaved_flag | rgb_flag | 0x1;
constexpr int planar_rgb = planar_flag | rgb_flag | 0x1000;

constexpr int bits_10 = VideoInfo::CS_Sample_Bits_10;
constexpr int bits_12 = VideoInfo::CS_Sample_Bits_12;
constexpr int bits_14 = VideoInfo::CS_Sample_Bits_14;
constexpr int bits_16 = VideoInfo::CS_Sample_Bits_16;
constexpr int bits_32 = 0x20000;  // float samples

// image_type flag of a field-based clip (this host's own value).
constexpr int field_based = 1 << 2;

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

inline int bits_of(int pixel_type) {
    switch (pixel_type & VideoInfo::CS_Sample_Bits_Mask) {
        case bits_10: return 10;
        case bits_12: return 12;
        case bits_14: return 14;
        case bits_16: return 16;
        case bits_32: return 32;
        default: return 8;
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

// Sample value of a generated source frame: a slow gradient with a little
// texture, so that debanding, grain and dithering all have work to do.
inline uint32_t source_sample(int n, int plane, int x, int y, int bits) {
    const uint32_t max = (1u << bits) - 1u;
    const uint32_t base = static_cast<uint32_t>(x * 3 + y * 2 + n * 5 + plane * 37);
    const uint32_t texture = static_cast<uint32_t>((x * 7 + y * 13 + n) % 5);
    return ((base << (bits > 8 ? bits - 8 : 0)) + texture * (bits > 8 ? 16u : 1u)) % (max + 1u);
}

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
        aligns.push_back(align);
        const int a = align > 0 ? align : 16;
        return make_frame(vi, false, new_frames_made.fetch_add(1), [a](int row_bytes) {
            return (row_bytes + a - 1) / a * a + a;
        });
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
        std::lock_guard<std::mutex> lock(log_mutex);
        accesses.push_back({f->source, f->n, plane, kind, id});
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
    int errors_thrown = 0;
    std::atomic<int> live_frames{0};
    std::atomic<int> new_frames_made{0};
    std::atomic<int> refused_write_ptrs{0};

private:
    std::mutex log_mutex;
    std::vector<access> accesses;
};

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
        frames_requested.push_back(n);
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
};

// --- the linkage table -----------------------------------------------------------------

namespace linkage_impl {

inline bool is_yuv(const VideoInfo* vi) { return (vi->pixel_type & yuv_flag) != 0; }
inline bool is_planar(const VideoInfo* vi) { return (vi->pixel_type & planar_flag) != 0; }
inline bool is_field_based(const VideoInfo* vi) { return (vi->image_type & field_based) != 0; }
inline bool is_y8(const VideoInfo* vi) { return vi->pixel_type == y8; }
inline void note_chroma_of_greyscale(const VideoInfo* vi, int plane) {
    if ((plane == PLANAR_U || plane == PLANAR_V) && base_type(vi->pixel_type) == y8) {
        greyscale_chroma_subsampling_calls.fetch_add(1);
    }
}
inline int width_subsampling(const VideoInfo* vi, int plane) {
    note_chroma_of_greyscale(vi, plane);
    return plane == PLANAR_U || plane == PLANAR_V ? describe(vi->pixel_type).ss_w : 0;
}
inline int height_subsampling(const VideoInfo* vi, int plane) {
    note_chroma_of_greyscale(vi, plane);
    return plane == PLANAR_U || plane == PLANAR_V ? describe(vi->pixel_type).ss_h : 0;
}
inline int bits_per_component(const VideoInfo* vi) {
    bits_per_component_calls.fetch_add(1);
    return bits_of(vi->pixel_type);
}

inline int get_pitch(const VideoFrame* vf, int plane) {
    const auto* f = static_cast<const frame*>(vf);
    f->owner->log(f, plane, 'p');
    const int i = plane_index(plane);
    return i >= 0 && i < f->planes ? f->pitch[i] : 0;
}
inline const BYTE* get_read_ptr(const VideoFrame* vf, int plane) {
    const auto* f = static_cast<const frame*>(vf);
    f->owner->log(f, plane, 'r');
    const int i = plane_index(plane);
    if (i < 0 || i >= f->planes || (f->missing_plane != 0 && f->missing_plane == plane)) {
        return nullptr;
    }
    return f->data[i].data();
}
inline BYTE* get_write_ptr(const VideoFrame* vf, int plane) {
    auto* f = const_cast<frame*>(static_cast<const frame*>(vf));
    f->owner->log(f, plane, 'w');
    const int i = plane_index(plane);
    if (i < 0 || i >= f->planes) return nullptr;
    if (f->source || f->refs.load() > 1) {
        f->owner->refused_write_ptrs.fetch_add(1);
        return nullptr;
    }
    return f->data[i].data();
}
inline void add_ref(VideoFrame* vf) { static_cast<frame*>(vf)->refs.fetch_add(1); }
inline void release(VideoFrame* vf) {
    auto* f = static_cast<frame*>(vf);
    if (f->refs.fetch_sub(1) == 1) {
        f->owner->live_frames.fetch_sub(1);
        delete f;
    }
}

}  // namespace linkage_impl

// The table of a host that has every entry.
inline const AVS_Linkage* full_linkage() {
    static const AVS_Linkage table = {
        static_cast<int>(sizeof(AVS_Linkage)),
        linkage_impl::is_yuv,
        linkage_impl::is_planar,
        linkage_impl::is_field_based,
        linkage_impl::is_y8,
        linkage_impl::width_subsampling,
        linkage_impl::height_subsampling,
        linkage_impl::get_pitch,
        linkage_impl::get_read_ptr,
        linkage_impl::get_write_ptr,
        linkage_impl::add_ref,
        linkage_impl::release,
        linkage_impl::bits_per_component,
    };
    return &table;
}

// The table of an older host: it ends before BitsPerComponent (whose slot
// holds a function all the same, which must not be called).
inline const AVS_Linkage* short_linkage() {
    static const AVS_Linkage table = [] {
        AVS_Linkage t = *full_linkage();
        t.Size = static_cast<int>(offsetof(AVS_Linkage, BitsPerComponent));
        return t;
    }();
    return &table;
}

}  // namespace fake_avs
