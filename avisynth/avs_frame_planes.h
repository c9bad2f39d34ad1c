// The planes of one frame request as a binding hands them to the filter.
#pragma once

namespace kalvo::avisynth {

// Every operation may be called from the worker thread while the request
// waits.
class frame_planes {
public:
    virtual unsigned char* dst_write_ptr(int host_plane) = 0;
    virtual int dst_pitch(int host_plane) = 0;
    virtual const unsigned char* src_read_ptr(int host_plane) = 0;
    virtual int src_pitch(int host_plane) = 0;

protected:
    ~frame_planes() = default;
};

// Plane codes of the host's frame accessors.
enum : int { host_plane_y = 1, host_plane_u = 2, host_plane_v = 4 };

}  // namespace kalvo::avisynth
