// A small host of AviSynth's C interface for the C binding's tests: it
// implements the C functions that the binding looks up (handed to it with
// kalvo::avisynth::use_c_functions) and watches how the binding uses them:
//   - avs_add_function records every registration;
//   - script values and clips are counted references, so that a test can
//     see clips and filters left behind; releasing the last reference to a
//     filter calls its free_filter, as the host does;
//   - a filter's child is a handle of its own on the source clip, as the
//     host makes one per filter: a frame request through it clears the
//     handle's error and sets it when the request fails (a plain field,
//     written and read without a lock, as the host's is);
//   - a source clip can fail frames, each with a message naming the frame,
//     and call a test's function in the middle of every frame it makes;
//   - source clips of generated planar frames with padded pitches, in the
//     host's pixel types; a source frame can be made to miss a plane;
//   - new frames are filled with a marker byte; frames carry a number that
//     stands for their property map, which avs_new_video_frame_p_a copies;
//   - the host's interface version answers avs_check_version; the optional
//     functions can be left out as an older host does.
// Header-only; frames, references and frame requests are safe to use from
// several threads (a filter's error is then kept only for a failed request).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avisynth/avs_c_api.h"
#include "tests/avisynth_pixel_types.h"
#include "tests/generated_samples.h"

namespace fake_avsc {

// The host's pixel types (tests/avisynth_pixel_types.h).
using namespace avs_pixel_types;
constexpr uint8_t new_frame_byte = 0xCD;

inline bool greyscale(int pixel_type) { return (pixel_type & ~0x70000) == y8; }
inline int width_shift(int pixel_type) { return greyscale(pixel_type) ? 0 : ((pixel_type & 7) + 1) & 3; }
inline int height_shift(int pixel_type) {
    return greyscale(pixel_type) ? 0 : (((pixel_type >> 8) & 7) + 1) & 3;
}

using kalvo_test::source_sample;

class host;

}  // namespace fake_avsc

struct AVS_ScriptEnvironment {
    fake_avsc::host* owner;
};

struct AVS_VideoFrame {
    fake_avsc::host* owner = nullptr;
    std::atomic<int> refs{1};
    bool source = false;
    int planes = 0;
    int pitch[3] = {};
    int row_bytes[3] = {};
    int rows[3] = {};
    std::vector<uint8_t> data[3];
    int missing_plane = 0;
    int properties = 0;

    std::vector<uint8_t> visible(int p) const {
        std::vector<uint8_t> out;
        for (int y = 0; y < rows[p]; ++y) {
            const uint8_t* r = data[p].data() + static_cast<std::size_t>(y) * pitch[p];
            out.insert(out.end(), r, r + row_bytes[p]);
        }
        return out;
    }
};

struct AVS_Clip {
    fake_avsc::host* owner = nullptr;
    std::atomic<int> refs{1};
    AVS_VideoInfo vi{};
    // A source clip: frames generated with samples of this many bits.
    int bits = 8;
    std::map<int, int> missing_planes;  // frame number -> plane code with a null read pointer
    // Frames that fail with "source frame N failed": every even one when set.
    bool fail_even_frames = false;
    // Called with the frame number in the middle of every frame request.
    std::function<void(int)> on_frame;
    // A handle of the C interface on `target` (a filter's child), with the
    // error of its last request, or null.
    AVS_Clip* target = nullptr;
    const char* handle_error = nullptr;
    // A filter of a C plug-in.
    bool is_filter = false;
    AVS_FilterInfo fi{};
    std::string error;
};

namespace fake_avsc {

// The codes are single bits: 2 and 4 are the chroma planes 1 and 2, and both 0 and 1 mean the
// first plane. Other positive codes, such as 8, give -1, which callers must test before indexing.
inline int plane_index(int plane) { return plane == 2 ? 1 : plane == 4 ? 2 : plane <= 1 ? 0 : -1; }

class host {
public:
    struct registration {
        std::string name;
        std::string params;
        AVS_ApplyFunc apply;
        void* user_data;
    };

    host() {
        env.owner = this;
        functions = all_functions();
    }
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    // The functions of a host of interface 8 or later.
    static kalvo::avisynth::c_functions all_functions() {
        kalvo::avisynth::c_functions f{};
        f.add_function = add_function;
        f.take_clip = take_clip;
        f.release_clip = release_clip;
        f.get_video_info = get_video_info;
        f.new_c_filter = new_c_filter;
        f.set_to_clip = set_to_clip;
        f.get_frame = get_frame;
        f.release_video_frame = release_video_frame;
        f.new_video_frame_a = new_video_frame_a;
        f.get_pitch_p = get_pitch_p;
        f.get_read_ptr_p = get_read_ptr_p;
        f.get_write_ptr_p = get_write_ptr_p;
        f.get_plane_width_subsampling = width_subsampling;
        f.get_plane_height_subsampling = height_subsampling;
        f.save_string = save_string;
        f.bits_per_component = bits_per_component;
        f.check_version = check_version;
        f.new_video_frame_p_a = new_video_frame_p_a;
        return f;
    }

    // A source clip; the caller holds its one reference.
    AVS_Clip* make_clip(int pixel_type, int width, int height, int frames, int bits = 0) {
        auto* c = new AVS_Clip;
        c->owner = this;
        c->vi.width = width;
        c->vi.height = height;
        c->vi.fps_numerator = 24;
        c->vi.fps_denominator = 1;
        c->vi.num_frames = frames;
        c->vi.pixel_type = pixel_type;
        // An explicit bits lets the samples be wider than the pixel type says: an 8-bit type with
        // bits = 16 stores each sample as a byte pair.
        c->bits = bits ? bits : bits_of(pixel_type);
        live_clips.fetch_add(1);
        return c;
    }

    // Adds no reference: the value only borrows the clip, and a callee that keeps it must call
    // take_clip.
    static AVS_Value clip_value(AVS_Clip* c) {
        AVS_Value v{};
        v.type = 'c';
        v.d.clip = c;
        return v;
    }

    // Calls a registered function with the clip and named arguments placed
    // by its argument string (the values are taken as given).
    AVS_Value invoke(const std::string& name, AVS_Clip* clip,
                     const std::vector<std::pair<std::string, AVS_Value>>& named) {
        const registration* reg = nullptr;
        // The loop does not stop at a match, so after repeated registration the last entry of a
        // name is the one called.
        for (const registration& r : registrations) {
            if (r.name == name) reg = &r;
        }
        if (!reg) return error_value("no such function");
        // Slot 0 stands for the unnamed clip, which keeps the index of a name equal to the index
        // of its value in the argument array.
        std::vector<std::string> names{""};
        for (std::size_t i = 0; i < reg->params.size(); ++i) {
            if (reg->params[i] == '[') {
                const std::size_t end = reg->params.find(']', i);
                names.push_back(reg->params.substr(i + 1, end - i - 1));
                // Skips the type letter after the bracket. In "c[Y]i[mt]b" the bracket at 1 closes
                // at 3, i becomes 4, and the loop's own step moves on to the next bracket at 5.
                i = end + 1;
            }
        }
        std::vector<AVS_Value> values(names.size());
        for (AVS_Value& v : values) v.type = 'v';
        values[0] = clip_value(clip);
        for (const auto& a : named) {
            std::size_t i = 1;
            while (i < names.size() && names[i] != a.first) ++i;
            if (i == names.size()) return error_value("no such argument");
            values[i] = a.second;
        }
        AVS_Value args{};
        args.type = 'a';
        args.array_size = static_cast<short>(values.size());
        args.d.array = values.data();
        return reg->apply(&env, args, reg->user_data);
    }

    AVS_Value error_value(const char* text) {
        AVS_Value v{};
        v.type = 'e';
        v.d.string = save_string(&env, text, -1);
        return v;
    }

    // The host's frame request of a filter: its error raised as text.
    AVS_VideoFrame* request(AVS_Clip* c, int n, std::string* error) {
        AVS_VideoFrame* f = get_frame(c, n);
        *error = f ? std::string() : c->error;
        return f;
    }

    AVS_ScriptEnvironment env{};
    kalvo::avisynth::c_functions functions;
    std::vector<registration> registrations;
    int interface_version = 8;
    std::atomic<int> live_clips{0};
    std::atomic<int> live_frames{0};
    std::atomic<int> filters_freed{0};
    std::atomic<int> plain_new_frames{0};
    std::atomic<int> property_new_frames{0};
    std::vector<int> aligns;

    // --- the C functions ---

    static int KALVO_AVSC_CC add_function(AVS_ScriptEnvironment* e, const char* name, const char* params,
                                          AVS_ApplyFunc apply, void* user_data) {
        e->owner->registrations.push_back({name, params, apply, user_data});
        return 0;
    }
    static AVS_Clip* KALVO_AVSC_CC take_clip(AVS_Value v, AVS_ScriptEnvironment*) {
        auto* c = static_cast<AVS_Clip*>(v.d.clip);
        c->refs.fetch_add(1);
        return c;
    }
    static void KALVO_AVSC_CC release_clip(AVS_Clip* c) {
        if (!c || c->refs.fetch_sub(1) != 1) return;
        if (c->target) {
            release_clip(c->target);
            delete c;
            return;
        }
        if (c->is_filter) {
            if (c->fi.free_filter) c->fi.free_filter(&c->fi);
            c->owner->filters_freed.fetch_add(1);
            release_clip(c->fi.child);
        }
        c->owner->live_clips.fetch_sub(1);
        delete c;
    }
    static const AVS_VideoInfo* KALVO_AVSC_CC get_video_info(AVS_Clip* c) {
        return c->target ? get_video_info(c->target) : c->is_filter ? &c->fi.vi : &c->vi;
    }
    static AVS_Clip* KALVO_AVSC_CC new_c_filter(AVS_ScriptEnvironment* e, AVS_FilterInfo** fi,
                                                AVS_Value child, int store_child) {
        auto* c = new AVS_Clip;
        c->owner = e->owner;
        c->is_filter = true;
        c->fi.env = e;
        if (store_child) {
            auto* handle = new AVS_Clip;
            handle->owner = e->owner;
            handle->target = take_clip(child, e);
            c->fi.child = handle;
        }
        c->fi.vi = *get_video_info(static_cast<AVS_Clip*>(child.d.clip));
        e->owner->live_clips.fetch_add(1);
        *fi = &c->fi;
        return c;
    }
    static void KALVO_AVSC_CC set_to_clip(AVS_Value* v, AVS_Clip* c) {
        c->refs.fetch_add(1);
        v->type = 'c';
        v->d.clip = c;
    }
    static AVS_VideoFrame* make_frame(host* h, const AVS_VideoInfo& vi, bool source, int n, int bits) {
        auto* f = new AVS_VideoFrame;
        f->owner = h;
        f->source = source;
        const int bytes = bits_of(vi.pixel_type) > 8 ? 2 : 1;
        f->planes = greyscale(vi.pixel_type) ? 1 : 3;
        for (int p = 0; p < f->planes; ++p) {
            const int ws = p ? width_shift(vi.pixel_type) : 0;
            const int hs = p ? height_shift(vi.pixel_type) : 0;
            f->row_bytes[p] = (vi.width >> ws) * bytes;
            f->rows[p] = vi.height >> hs;
            f->pitch[p] = (f->row_bytes[p] + 63) / 64 * 64 + (source ? 64 : 32);
            f->data[p].assign(static_cast<std::size_t>(f->pitch[p]) * f->rows[p], source ? 0xEE : new_frame_byte);
            if (!source) continue;
            const int value_bytes = bits > 8 ? 2 : 1;
            for (int y = 0; y < f->rows[p]; ++y) {
                uint8_t* r = f->data[p].data() + static_cast<std::size_t>(y) * f->pitch[p];
                for (int x = 0; x < f->row_bytes[p] / value_bytes; ++x) {
                    const uint32_t v = source_sample(n, p, x, y, bits);
                    r[x * value_bytes] = static_cast<uint8_t>(v & 0xFF);
                    if (value_bytes == 2) r[x * 2 + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
        if (source) f->properties = 1000 + n;
        h->live_frames.fetch_add(1);
        return f;
    }
    static AVS_VideoFrame* KALVO_AVSC_CC get_frame(AVS_Clip* c, int n) {
        if (c->target) {
            // Cleared only when set, so that requests at once on one handle
            // that all succeed only read it.
            if (c->handle_error) c->handle_error = nullptr;
            AVS_Clip* t = c->target;
            if (!t->is_filter && t->on_frame) t->on_frame(n);
            if (!t->is_filter && t->fail_even_frames && n % 2 == 0) {
                const std::string text = "source frame " + std::to_string(n) + " failed";
                c->handle_error = save_string(&c->owner->env, text.c_str(), -1);
                return nullptr;
            }
            AVS_VideoFrame* f = get_frame(t, n);
            if (!f && t->is_filter) c->handle_error = save_string(&c->owner->env, t->error.c_str(), -1);
            return f;
        }
        if (!c->is_filter) {
            AVS_VideoFrame* f = make_frame(c->owner, c->vi, true, n, c->bits);
            auto it = c->missing_planes.find(n);
            if (it != c->missing_planes.end()) f->missing_plane = it->second;
            return f;
        }
        AVS_VideoFrame* f = c->fi.get_frame(&c->fi, n);
        if (!f) {
            std::lock_guard<std::mutex> lock(c->owner->strings_mutex);
            const char* child_error = c->fi.child ? c->fi.child->handle_error : nullptr;
            c->error = c->fi.error ? c->fi.error : child_error ? child_error : "";
            c->fi.error = nullptr;
        }
        return f;
    }
    static void KALVO_AVSC_CC release_video_frame(AVS_VideoFrame* f) {
        if (f && f->refs.fetch_sub(1) == 1) {
            f->owner->live_frames.fetch_sub(1);
            delete f;
        }
    }
    static AVS_VideoFrame* KALVO_AVSC_CC new_video_frame_a(AVS_ScriptEnvironment* e, const AVS_VideoInfo* vi,
                                                          int align) {
        e->owner->plain_new_frames.fetch_add(1);
        e->owner->note_align(align);
        return make_frame(e->owner, *vi, false, 0, 8);
    }
    static AVS_VideoFrame* KALVO_AVSC_CC new_video_frame_p_a(AVS_ScriptEnvironment* e, const AVS_VideoInfo* vi,
                                                            const AVS_VideoFrame* prop_src, int align) {
        e->owner->property_new_frames.fetch_add(1);
        e->owner->note_align(align);
        AVS_VideoFrame* f = make_frame(e->owner, *vi, false, 0, 8);
        f->properties = prop_src ? prop_src->properties : 0;
        return f;
    }
    static int KALVO_AVSC_CC get_pitch_p(const AVS_VideoFrame* f, int plane) {
        const int i = plane_index(plane);
        return i >= 0 && i < f->planes ? f->pitch[i] : 0;
    }
    static const unsigned char* KALVO_AVSC_CC get_read_ptr_p(const AVS_VideoFrame* f, int plane) {
        const int i = plane_index(plane);
        if (i < 0 || i >= f->planes || (f->missing_plane && f->missing_plane == plane)) return nullptr;
        return f->data[i].data();
    }
    static unsigned char* KALVO_AVSC_CC get_write_ptr_p(const AVS_VideoFrame* f, int plane) {
        const int i = plane_index(plane);
        if (i < 0 || i >= f->planes || f->source || f->refs.load() > 1) return nullptr;
        return const_cast<unsigned char*>(f->data[i].data());
    }
    static int KALVO_AVSC_CC width_subsampling(const AVS_VideoInfo* vi, int plane) {
        return plane == 1 ? 0 : width_shift(vi->pixel_type);
    }
    static int KALVO_AVSC_CC height_subsampling(const AVS_VideoInfo* vi, int plane) {
        return plane == 1 ? 0 : height_shift(vi->pixel_type);
    }
    static int KALVO_AVSC_CC bits_per_component(const AVS_VideoInfo* vi) { return bits_of(vi->pixel_type); }
    static char* KALVO_AVSC_CC save_string(AVS_ScriptEnvironment* e, const char* s, int length) {
        std::lock_guard<std::mutex> lock(e->owner->strings_mutex);
        e->owner->strings.emplace_back(length < 0 ? std::string(s) : std::string(s, static_cast<std::size_t>(length)));
        return &e->owner->strings.back()[0];
    }
    static int KALVO_AVSC_CC check_version(AVS_ScriptEnvironment* e, int version) {
        return version <= e->owner->interface_version ? 0 : -1;
    }

private:
    void note_align(int align) {
        std::lock_guard<std::mutex> lock(strings_mutex);
        aligns.push_back(align);
    }

    std::mutex strings_mutex;
    std::deque<std::string> strings;
};

inline AVS_Value int_value(int i) {
    AVS_Value v{};
    v.type = 'i';
    v.d.integer = i;
    return v;
}
inline AVS_Value long_value(int64_t i) {
    AVS_Value v{};
    v.type = 'l';
    v.d.longlong = i;
    return v;
}
inline AVS_Value bool_value(bool b) {
    AVS_Value v{};
    v.type = 'b';
    v.d.boolean = b ? 1 : 0;
    return v;
}
inline AVS_Value double_value(double d) {
    AVS_Value v{};
    v.type = 'd';
    v.d.double_pt = d;
    return v;
}
// Stores the pointer, not a copy, so s must outlive the call that uses the value.
inline AVS_Value string_value(const char* s) {
    AVS_Value v{};
    v.type = 's';
    v.d.string = s;
    return v;
}

}  // namespace fake_avsc
