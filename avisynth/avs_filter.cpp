// The AviSynth filter apart from its host interface: creation (clip checks,
// arguments into a parameter record, the stream's description, the core, the
// output format) and frame delivery, with the chroma worker when `mt` is
// set.
#include "avisynth/avs_filter.h"

namespace kalvo::avisynth {

namespace {

// One plane on the calling thread: write pointer and pitch of the
// destination, read pointer and pitch of the source, then the core.
int process_plane_here(kalvo_core_t* core, int n, int host_plane, kalvo_plane code,
                       frame_planes& planes) {
    unsigned char* dst_ptr = planes.dst_write_ptr(host_plane);
    const int dst_pitch = planes.dst_pitch(host_plane);
    const unsigned char* src_ptr = planes.src_read_ptr(host_plane);
    const int src_pitch = planes.src_pitch(host_plane);
    return kalvo_process_plane(core, n, code, dst_ptr, dst_pitch, src_ptr, src_pitch);
}

}  // namespace

int cache_hint_answer(int cachehints) {
    return cachehints == cache_get_mt_mode ? mt_nice_filter : 0;
}

bool set_up_filter(const arguments& args, const clip_description& clip, bool carried_in_bytes,
                   filter_setup* setup, message* error) {
    if (!check_clip(clip, carried_in_bytes, error)) {
        return false;
    }
    script_settings settings;
    if (!read_arguments(args, carried_in_bytes, &settings, error)) {
        return false;
    }
    // A reference, not a copy: describe_stream resolves an output depth of -1 in this record, and
    // both kalvo_create and output_format_of read the result.
    _kalvo_params_t& params = settings.params;
    const _kalvo_video_info_t video_info =
        describe_stream(clip, carried_in_bytes, settings.input_depth, &params);

    // Zeroed, and one byte longer than the size passed to the core, so the text printed on failure
    // stays terminated.
    char core_message[1024] = {};
    kalvo_core_t* core = nullptr;
    const int r = kalvo_create(&video_info, &params, &core, core_message, 1023, INTERFACE_VERSION);
    if (r != RESULT_SUCCESS) {
        say(error, "kalvo: Initialization failed (code: %d). %s", r, core_message);
        return false;
    }
    output_format format;
    if (!output_format_of(clip, carried_in_bytes, video_info, params.output_depth, &format,
                          error)) {
        // No owner object exists yet at this point, so the core just created has to be destroyed
        // by hand.
        kalvo_destroy(core);
        return false;
    }
    // The setup is filled only once every step has succeeded; a failed call leaves it as the
    // caller passed it. `owns_core` is not touched here.
    setup->core = core;
    setup->mt = settings.mt;
    setup->luma_only = is_greyscale_type(clip.pixel_type());
    setup->width = format.width;
    setup->height = format.height;
    setup->pixel_type = format.pixel_type;
    return true;
}

deband_filter::deband_filter(const filter_setup& setup)
    : core_(setup.core, setup.owns_core), mt_(setup.mt), luma_only_(setup.luma_only), worker_(setup.core) {}

bool deband_filter::deliver(int n, frame_planes& planes, bool chroma, message* error) {
    // A greyscale clip takes the luma path even when chroma is requested, so its missing planes
    // are never asked for.
    if (chroma && !luma_only_) {
        if (mt_) {
            // The claim lives until this block ends, so it is still held while its deliver runs.
            // One that is not held falls through to processing on the calling thread.
            chroma_worker::claim claim = worker_.try_claim();
            if (claim.held()) {
                return claim.deliver(n, planes, error);
            }
        }
        return deliver_here(n, planes, error);
    }
    const int r = process_plane_here(core(), n, host_plane_y, PLANE_Y, planes);
    if (r != RESULT_SUCCESS) {
        say(error, "kalvo: Unknown error, code = %d", r);
        return false;
    }
    return true;
}

bool deband_filter::deliver_here(int n, frame_planes& planes, message* error) {
    // The two arrays are parallel and must keep the same order. The host's codes are 1, 2 and 4,
    // so the loop index cannot stand in for them.
    static const int host_planes[] = {host_plane_y, host_plane_u, host_plane_v};
    static const kalvo_plane codes[] = {PLANE_Y, PLANE_CB, PLANE_CR};
    for (int i = 0; i < 3; ++i) {
        const int r = process_plane_here(core(), n, host_planes[i], codes[i], planes);
        // The first failing plane ends the request; planes before it have already been processed
        // into the destination.
        if (r != RESULT_SUCCESS) {
            say(error, "kalvo: Unknown error, code = %d", r);
            return false;
        }
    }
    return true;
}

}  // namespace kalvo::avisynth
