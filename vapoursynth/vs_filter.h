// The VapourSynth filter kalvo.Deband apart from any host interface: the
// names it registers, argument reading and validation, the stream
// description, core creation and the debanding of one frame. The API-3 and
// API-4 entries are thin bindings over it: each turns its host's maps,
// clip descriptions and frames into the small views below and passes the
// messages back to its host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "include/kalvo.h"
#include "platform/platform.h"

namespace kalvo_vs {

constexpr const char* plugin_identifier = "org.kalvo.deband";
constexpr const char* plugin_namespace = "kalvo";
constexpr const char* plugin_name = "velmorande_deband";
constexpr const char* function_name = "Deband";
constexpr const char* filter_name = "kalvo";

// The function's argument strings: the clip is a "clip" in API 3 and a
// "vnode" in API 4; every other argument is the same.
extern const char* const deband_args_api3;
extern const char* const deband_args_api4;
// What the API-4 function returns.
constexpr const char* deband_return_type = "clip:vnode;";

constexpr int message_size = 1024;
constexpr int core_message_size = 2048;

// The error codes of the hosts' map getters that the filter tells apart;
// both API versions use these values.
constexpr int error_unset = 1; // no such key
constexpr int error_type = 2;  // a value of another type

constexpr const char* message_unsupported_output = "kalvo: Unable to register output format";
constexpr const char* message_out_of_memory = "kalvo: Out of memory";

// The script's arguments, read through the host's map.
class argument_source {
public:
    virtual int64_t get_int(const char* name, int* error) const = 0;
    virtual double get_float(const char* name, int* error) const = 0;
    virtual const char* get_data(const char* name, int* error) const = 0;

protected:
    ~argument_source() = default;
};

// The input clip as its host describes it.
struct clip_description {
    bool has_format;      // false for a clip whose frames may differ in format
    bool integer_samples; // the sample type is the integer one
    int bits_per_sample;
    int subsampling_w; // chroma shifts
    int subsampling_h;
    int width; // 0 or less: the frames may differ in size
    int height;
    int num_frames;
};

// Checks the clip, fills the parameter record (defaults, the preset, then
// the explicit arguments, the output depth defaulting to the input's) and
// the stream description. False with the message on the first fault.
bool prepare_stream(const clip_description& clip, const argument_source& args,
                    _kalvo_params_t* params, _kalvo_video_info_t* video_info,
                    char (&message)[message_size]);

// Creates the core of one instance. False with the message when the core
// refuses the stream or the parameters.
bool create_core(const _kalvo_video_info_t& video_info, const _kalvo_params_t& params,
                 kalvo_core_t** core, char (&message)[core_message_size]);

// True, with the message, when the output depth lies outside the depths the
// core produces. Such a depth is never put to the host: the message is the
// core's refusal, which names the depth and its bounds (or an earlier fault
// of the stream or the parameters), whatever the host would make of it.
bool output_depth_refused(const _kalvo_video_info_t& video_info, const _kalvo_params_t& params,
                          char (&message)[core_message_size]);

// One plane of a frame request: the source plane and the new frame's plane,
// each with its row stride in bytes.
struct plane_view {
    const uint8_t* src;
    std::ptrdiff_t src_stride;
    uint8_t* dst;
    std::ptrdiff_t dst_stride;
};

// The planes of one request, as the host hands them out.
class frame_planes {
public:
    virtual plane_view plane(int index) const = 0;

protected:
    ~frame_planes() = default;
};

// Debands planes 0 to num_planes - 1 of frame n straight from the source
// into the new frame, plane index p under the plane code of p. False with
// the message when a plane cannot be processed.
bool deband_frame(kalvo_core_t* core, int n, int num_planes, const frame_planes& planes,
                  char (&message)[message_size]);

// The rest is written once for both host interfaces: templates over the
// binding's own host types, whose members have the same names in both.

// The planes of one request through the host's frame accessors.
template <class Api, class SourceFrame, class NewFrame>
class host_planes final : public frame_planes {
public:
    host_planes(const SourceFrame* src, NewFrame* dst, const Api* vsapi)
        : src_(src), dst_(dst), vsapi_(vsapi) {}
    plane_view plane(int p) const override {
        return {vsapi_->getReadPtr(src_, p), vsapi_->getStride(src_, p),
                vsapi_->getWritePtr(dst_, p), vsapi_->getStride(dst_, p)};
    }

private:
    const SourceFrame* src_;
    NewFrame* dst_;
    const Api* vsapi_;
};

// The frame callback of an instance record `d` (its core, source node and
// output video info) for activation `reason`: the initial activation
// requests source frame n; once it is ready, a new frame of `format` with
// the source as property source is debanded straight from the source and
// returned. Null otherwise, with the filter error set when a plane fails.
template <class Record, class Api, class Format, class Context, class Core>
auto deliver_frame(const Record& d, const Format* format, int num_planes, int n, int reason,
                   int initial, int all_ready, Context* frame_ctx, Core* core, const Api* vsapi)
    -> decltype(vsapi->newVideoFrame(format, 0, 0, nullptr, core)) {
    if (reason == initial) {
        vsapi->requestFrameFilter(n, d.node, frame_ctx);
        return nullptr;
    }
    if (reason != all_ready) {
        return nullptr;
    }
    const auto* src = vsapi->getFrameFilter(n, d.node, frame_ctx);
    auto* dst = vsapi->newVideoFrame(format, d.vi.width, d.vi.height, src, core);
    char message[message_size] = {};
    using planes = host_planes<Api, std::remove_pointer_t<decltype(src)>,
                               std::remove_pointer_t<decltype(dst)>>;
    if (!deband_frame(d.core, n, num_planes, planes(src, dst, vsapi), message)) {
        vsapi->setFilterError(message, frame_ctx);
        vsapi->freeFrame(src);
        vsapi->freeFrame(dst);
        return nullptr;
    }
    vsapi->freeFrame(src);
    return dst;
}

// The free callback's work: the core, the source node and the record.
template <class Record, class Api>
void free_record(Record* d, const Api* vsapi) {
    kalvo_destroy(d->core);
    vsapi->freeNode(d->node);
    delete d;
}

// A new instance record of a binding, or null when memory runs out (or the
// tests' allocation hook says so).
template <class Record>
Record* new_record() {
    if (!kalvo::platform::allocation_may_proceed()) {
        return nullptr;
    }
    return new (std::nothrow) Record;
}

}  // namespace kalvo_vs
