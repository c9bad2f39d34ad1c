// The C binding of the AviSynth plug-in: the entries avisynth_c_plugin_init2
// (hosts of interface 11, 64-bit values) and avisynth_c_plugin_init (older
// hosts), the create routine of the four script functions and the frame
// delivery of the C filter. The C interface is the same with every compiler
// that built the host, so this is the binding of kalvo.dll.
//
// The host's C functions are found in the host library already loaded into
// the process (AviSynth.dll; libavisynth on other systems, also when its
// symbols are not global); nothing of AviSynth is imported.
//
// The host's wrapper of a C filter reads the error of a request from the
// filter's one AVS_FilterInfo (and from its one handle of the source clip)
// after the request has returned, so an object serves one request at a
// time: the filter asks for an object per host thread (MT_MULTI_INSTANCE),
// which the host guards each with a lock of its own. The objects of one
// script call share their core through the registry (core_registry.h).
#include <cstring>
#include <new>

#include "avisynth/avs_c_api.h"
#include "avisynth/avs_filter.h"
#include "avisynth/core_registry.h"
#include "platform/platform.h"

#if defined(KALVO_AVISYNTH_C_ENTRY)
#  define KALVO_AVS_C_ENTRY KALVO_EXPORT
#else
// Without the macro the two entries still compile under plain C names, so their declarations and
// definitions need no condition of their own.
#  define KALVO_AVS_C_ENTRY extern "C"
#endif

KALVO_AVS_C_ENTRY const char* KALVO_AVSC_CC avisynth_c_plugin_init2(AVS_ScriptEnvironment* env);
KALVO_AVS_C_ENTRY const char* KALVO_AVSC_CC avisynth_c_plugin_init(AVS_ScriptEnvironment* env);

namespace kalvo::avisynth {

namespace {

// Null selects the host's own table. The pointer is borrowed, so a table given to use_c_functions
// must stay alive for as long as filters may be created or deliver frames.
const c_functions* functions_for_tests = nullptr;

// Stores the symbol's address in the typed pointer and tells whether there was one. A missing
// symbol still writes null to *out, and the optional functions rely on that: their users test the
// pointer before calling.
template <typename function>
bool find(platform::loaded_library* library, const char* name, function* out) {
    void* address = platform::library_symbol(library, name);
    static_assert(sizeof(address) == sizeof(*out), "function and data pointers of one size");
    // The bytes are copied because standard C++ does not guarantee a cast from a data pointer to a
    // function pointer.
    std::memcpy(out, &address, sizeof(*out));
    return address != nullptr;
}

// The host's functions, looked up once; null when the host library or one of
// the functions the binding needs is not there.
const c_functions* host_functions() {
    // The initialiser runs once, even when several threads arrive together. A failed lookup is
    // remembered as well: after a null result the host library is not searched again.
    static const c_functions* const found = []() -> const c_functions* {
        platform::loaded_library* library = platform::find_loaded_library("AviSynth.dll", "libavisynth");
        if (!library) return nullptr;
        // Static because its address outlives the lambda: frame delivery calls through this table
        // long after registration.
        static c_functions f{};
        // The chain stops at the first missing name and leaves the later fields null, so a partly
        // filled table must not be handed out.
        const bool all = find(library, "avs_add_function", &f.add_function) &&
                         find(library, "avs_take_clip", &f.take_clip) &&
                         find(library, "avs_release_clip", &f.release_clip) &&
                         find(library, "avs_get_video_info", &f.get_video_info) &&
                         find(library, "avs_new_c_filter", &f.new_c_filter) &&
                         find(library, "avs_set_to_clip", &f.set_to_clip) &&
                         find(library, "avs_get_frame", &f.get_frame) &&
                         find(library, "avs_release_video_frame", &f.release_video_frame) &&
                         find(library, "avs_new_video_frame_a", &f.new_video_frame_a) &&
                         find(library, "avs_get_pitch_p", &f.get_pitch_p) &&
                         find(library, "avs_get_read_ptr_p", &f.get_read_ptr_p) &&
                         find(library, "avs_get_write_ptr_p", &f.get_write_ptr_p) &&
                         find(library, "avs_get_plane_width_subsampling",
                              &f.get_plane_width_subsampling) &&
                         find(library, "avs_get_plane_height_subsampling",
                              &f.get_plane_height_subsampling) &&
                         find(library, "avs_save_string", &f.save_string);
        if (!all) return nullptr;
        // These three results are not needed: a name the host lacks leaves a null field, which
        // c_clip_description and c_create test before use.
        find(library, "avs_bits_per_component", &f.bits_per_component);
        find(library, "avs_check_version", &f.check_version);
        find(library, "avs_new_video_frame_p_a", &f.new_video_frame_p_a);
        return &f;
    }();
    return found;
}

const c_functions* functions() {
    return functions_for_tests ? functions_for_tests : host_functions();
}

// The user data of the byte-carried names ("_i"); the others have none.
char carried_in_bytes_marker;

// The multithreading mode the filter asks the host for: one object per
// thread of the host's.
constexpr int mt_multi_instance = 2;

// The setup with its core marked as the registry's.
filter_setup shared_core(filter_setup setup) {
    setup.owns_core = false;
    return setup;
}

// A hold on a registered setup, given back when it goes.
struct setup_hold {
    explicit setup_hold(registered_setup* held) : entry(held) {}
    ~setup_hold() { release_setup(entry); }
    setup_hold(const setup_hold&) = delete;
    setup_hold& operator=(const setup_hold&) = delete;
    registered_setup* entry;
};

// One filter object: its hold on the shared setup, the filter and whether
// output frames take the source frame's properties. The hold is declared
// first, so it is given back only after the filter (and its worker) ended.
struct c_filter {
    // The core is the registry's: the filter must not destroy it.
    c_filter(registered_setup* held, const filter_setup& setup, bool copy)
        : hold(held), filter(shared_core(setup)), copy_properties(copy) {}
    ~c_filter() = default;
    c_filter(const c_filter&) = delete;
    c_filter& operator=(const c_filter&) = delete;
    setup_hold hold;
    deband_filter filter;
    bool copy_properties;
};

// Reads one script argument, whether the host passed an array or a bare value, which counts as
// index 0. An index out of reach yields 'v': with an array of two, index 2 reads as not given and
// the parameter keeps its default. The returned copy still points to the caller's strings and
// arrays.
AVS_Value element(const AVS_Value& args, int index) {
    if (args.type == 'a') {
        if (index >= 0 && index < args.array_size) return args.d.array[index];
    } else if (index == 0) {
        return args;
    }
    AVS_Value nothing{};
    nothing.type = 'v';
    return nothing;
}

class c_arguments final : public arguments {
public:
    explicit c_arguments(const AVS_Value& args) : args_(args) {}
    bool defined(int index) const override { return element(args_, index).type != 'v'; }
    // The whole integer: a 64-bit value is not cut to 32 bits.
    int64_t as_integer(int index) const override {
        const AVS_Value v = element(args_, index);
        return v.type == 'l' ? v.d.longlong : v.type == 'i' ? v.d.integer : 0;
    }
    bool as_bool(int index) const override {
        const AVS_Value v = element(args_, index);
        return v.type == 'b' && v.d.boolean != 0;
    }
    double as_float(int index) const override {
        const AVS_Value v = element(args_, index);
        switch (v.type) {
            case 'i': return v.d.integer;
            case 'l': return static_cast<double>(v.d.longlong);
            case 'f': return v.d.floating_pt;
            case 'd': return v.d.double_pt;
            default: return 0.0;
        }
    }
    const char* as_string(int index) const override {
        const AVS_Value v = element(args_, index);
        return v.type == 's' ? v.d.string : nullptr;
    }

private:
    // Held by reference: the value must outlive this object, as c_create's own parameter does.
    const AVS_Value& args_;
};

class c_clip_description final : public clip_description {
public:
    c_clip_description(const AVS_VideoInfo& vi, const c_functions& api) : vi_(vi), api_(api) {}
    int width() const override { return vi_.width; }
    int height() const override { return vi_.height; }
    int pixel_type() const override { return vi_.pixel_type; }
    int num_frames() const override { return vi_.num_frames; }
    bool is_yuv() const override { return (vi_.pixel_type & AVSC_CS_YUV) != 0; }
    // AVSC_CS_PLANAR is the sign bit, so the masked value is negative when the bit is set; a test
    // for a positive number would fail.
    bool is_planar() const override { return (vi_.pixel_type & AVSC_CS_PLANAR) != 0; }
    bool is_field_based() const override { return (vi_.image_type & AVSC_IT_FIELDBASED) != 0; }
    // set_up_filter asks for this only when the type is not greyscale, as a greyscale clip has no
    // U plane to measure.
    int u_width_subsampling() const override {
        return api_.get_plane_width_subsampling(&vi_, host_plane_u);
    }
    int u_height_subsampling() const override {
        return api_.get_plane_height_subsampling(&vi_, host_plane_u);
    }
    int bits_per_component() const override {
        return api_.bits_per_component ? api_.bits_per_component(&vi_) : 8;
    }

private:
    const AVS_VideoInfo& vi_;
    const c_functions& api_;
};

// Takes no reference to either frame: c_get_frame must hold both until deliver has returned.
class c_frame_planes final : public frame_planes {
public:
    c_frame_planes(const c_functions& api, const AVS_VideoFrame* src, const AVS_VideoFrame* dst)
        : api_(api), src_(src), dst_(dst) {}
    unsigned char* dst_write_ptr(int plane) override { return api_.get_write_ptr_p(dst_, plane); }
    int dst_pitch(int plane) override { return api_.get_pitch_p(dst_, plane); }
    const unsigned char* src_read_ptr(int plane) override {
        return api_.get_read_ptr_p(src_, plane);
    }
    int src_pitch(int plane) override { return api_.get_pitch_p(src_, plane); }

private:
    const c_functions& api_;
    const AVS_VideoFrame* src_;
    const AVS_VideoFrame* dst_;
};

// A message the host keeps as long as the environment lives; the host may
// read it after the call that reported it has returned.
const char* kept(const c_functions& api, AVS_ScriptEnvironment* env, const char* text) {
    // The length -1 makes the host measure the text up to its terminating zero. The fallback below
    // is a literal, which needs no allocation and outlives the call.
    const char* saved = api.save_string(env, text, -1);
    return saved ? saved : "kalvo: out of memory";
}

// Callers may pass text from a message on their own stack, so it is saved with the host before the
// value is returned.
AVS_Value error_value(const c_functions& api, AVS_ScriptEnvironment* env, const char* text) {
    AVS_Value v{};
    v.type = 'e';
    v.d.string = kept(api, env, text);
    return v;
}

AVS_VideoFrame* KALVO_AVSC_CC c_get_frame(AVS_FilterInfo* fi, int n) {
    const c_functions& api = *functions();
    auto* self = static_cast<c_filter*>(fi->user_data);
    AVS_VideoFrame* src = api.get_frame(fi->child, n);
    if (!src) {
        // The host raises the source clip's error, which it keeps in this
        // object's own handle of the clip.
        return nullptr;
    }
    AVS_VideoFrame* dst = self->copy_properties ? api.new_video_frame_p_a(fi->env, &fi->vi, src, 32)
                                                : api.new_video_frame_a(fi->env, &fi->vi, 32);
    if (!dst) {
        api.release_video_frame(src);
        fi->error = kept(api, fi->env, "kalvo_avisynth: Failed to allocate a new frame.");
        return nullptr;
    }
    const bool chroma = (fi->vi.pixel_type & AVSC_CS_PLANAR) != 0 &&
                        !is_greyscale_type(fi->vi.pixel_type);
    c_frame_planes planes(api, src, dst);
    message error;
    const bool ok = self->filter.deliver(n, planes, chroma, &error);
    api.release_video_frame(src);
    if (!ok) {
        api.release_video_frame(dst);
        fi->error = kept(api, fi->env, error.text);
        return nullptr;
    }
    return dst;
}

int KALVO_AVSC_CC c_set_cache_hints(AVS_FilterInfo* fi, int cachehints, int frame_range) {
    (void)fi;
    (void)frame_range;
    return cachehints == cache_get_mt_mode ? mt_multi_instance : 0;
}

void KALVO_AVSC_CC c_free_filter(AVS_FilterInfo* fi) {
    // Through deband_filter's destructor this also stops and joins the chroma worker, if one was
    // started.
    delete static_cast<c_filter*>(fi->user_data);
    fi->user_data = nullptr;
}

// What the registry calls to make the setup of a call it does not hold.
struct creation {
    const arguments& args;
    const clip_description& clip;
    bool carried_in_bytes;
};

bool make_setup(void* context, filter_setup* setup, message* error) {
    const creation& c = *static_cast<const creation*>(context);
    return set_up_filter(c.args, c.clip, c.carried_in_bytes, setup, error);
}

// The key of a script call: the family, the clip's description and every
// argument after the clip (its type and value; a string by its text).
// Written to `out`, or only counted when `out` is null; returns the size.
std::size_t write_call_key(const AVS_Value& args, const AVS_VideoInfo& vi, bool carried_in_bytes,
                           unsigned char* out) {
    std::size_t n = 0;
    auto put = [&](const void* bytes, std::size_t size) {
        if (out) std::memcpy(out + n, bytes, size);
        n += size;
    };
    const unsigned char family = carried_in_bytes ? 1 : 0;
    put(&family, 1);
    put(&vi, sizeof(vi));
    const int count = args.type == 'a' ? args.array_size : 1;
    for (int i = 1; i < count; ++i) {
        const AVS_Value v = element(args, i);
        put(&v.type, sizeof(v.type));
        switch (v.type) {
            case 'b': {
                const unsigned char b = v.d.boolean != 0 ? 1 : 0;
                put(&b, 1);
                break;
            }
            case 'i': put(&v.d.integer, sizeof(v.d.integer)); break;
            case 'f': put(&v.d.floating_pt, sizeof(v.d.floating_pt)); break;
            case 'l': put(&v.d.longlong, sizeof(v.d.longlong)); break;
            case 'd': put(&v.d.double_pt, sizeof(v.d.double_pt)); break;
            case 's': {
                const char* text = v.d.string ? v.d.string : "";
                const std::size_t length = std::strlen(text);
                put(&length, sizeof(length));
                put(text, length);
                break;
            }
            default: break;
        }
    }
    return n;
}

std::size_t call_key_size(const AVS_Value& args) {
    const AVS_VideoInfo any{};
    return write_call_key(args, any, false, nullptr);
}

// The key in new memory (the caller deletes it), or null without memory.
unsigned char* call_key(const AVS_Value& args, const AVS_VideoInfo& vi, bool carried_in_bytes) {
    unsigned char* key = platform::allocation_may_proceed()
                             ? new (std::nothrow) unsigned char[call_key_size(args)]
                             : nullptr;
    if (key) write_call_key(args, vi, carried_in_bytes, key);
    return key;
}

AVS_Value KALVO_AVSC_CC c_create(AVS_ScriptEnvironment* env, AVS_Value args, void* user_data) {
    const c_functions& api = *functions();
    const bool carried_in_bytes = user_data == &carried_in_bytes_marker;
    const c_arguments arguments(args);
    const AVS_Value clip_value = element(args, arg_clip);

    AVS_Clip* clip = api.take_clip(clip_value, env);
    const AVS_VideoInfo clip_vi = *api.get_video_info(clip);
    api.release_clip(clip);

    filter_setup setup;
    message error;
    const c_clip_description description(clip_vi, api);
    creation make{arguments, description, carried_in_bytes};
    unsigned char* key = call_key(args, clip_vi, carried_in_bytes);
    registered_setup* held =
        key ? acquire_setup(key, call_key_size(args), make_setup, &make, &setup, &error) : nullptr;
    delete[] key;
    if (!key) return error_value(api, env, "kalvo_avisynth: Failed to allocate the filter.");
    if (!held) return error_value(api, env, error.text);
    const bool copy_properties = api.new_video_frame_p_a && api.check_version &&
                                 api.check_version(env, 8) == 0;
    c_filter* self = platform::allocation_may_proceed()
                         ? new (std::nothrow) c_filter(held, setup, copy_properties)
                         : nullptr;
    if (!self) {
        release_setup(held);
        return error_value(api, env, "kalvo_avisynth: Failed to allocate the filter.");
    }

    AVS_FilterInfo* fi = nullptr;
    AVS_Clip* made = api.new_c_filter(env, &fi, clip_value, 1);
    if (!made || !fi) {
        delete self;
        if (made) api.release_clip(made);
        return error_value(api, env, "kalvo_avisynth: Failed to allocate the filter.");
    }
    fi->vi.width = setup.width;
    fi->vi.height = setup.height;
    fi->vi.pixel_type = setup.pixel_type;
    fi->user_data = self;
    fi->get_frame = c_get_frame;
    fi->set_cache_hints = c_set_cache_hints;
    fi->free_filter = c_free_filter;

    AVS_Value result{};
    result.type = 'v';
    api.set_to_clip(&result, made);
    api.release_clip(made);
    return result;
}

const char* register_functions(AVS_ScriptEnvironment* env) {
    const c_functions* api = functions();
    if (!api) {
        // Nothing is registered in this case; the host only gets the text.
        return "kalvo: the host's AviSynth C functions were not found";
    }
    // All four names share one create routine and one argument string; the user data alone tells
    // the byte-carried pair apart.
    api->add_function(env, "velmorande_deband", argument_string, c_create, nullptr);
    api->add_function(env, "kalvo", argument_string, c_create, nullptr);
    api->add_function(env, "velmorande_deband_i", argument_string, c_create, &carried_in_bytes_marker);
    api->add_function(env, "kalvo_i", argument_string, c_create, &carried_in_bytes_marker);
    return "kalvo";
}

}  // namespace

void use_c_functions(const c_functions* functions) { functions_for_tests = functions; }

}  // namespace kalvo::avisynth

KALVO_AVS_C_ENTRY const char* KALVO_AVSC_CC avisynth_c_plugin_init2(AVS_ScriptEnvironment* env) {
    return kalvo::avisynth::register_functions(env);
}

KALVO_AVS_C_ENTRY const char* KALVO_AVSC_CC avisynth_c_plugin_init(AVS_ScriptEnvironment* env) {
    return kalvo::avisynth::register_functions(env);
}
