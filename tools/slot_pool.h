// The slots of the frames in flight: each holds one frame's source and
// destination buffers and its FRAME line. The buffers come from the
// platform layer's large buffers, on large pages where the system offers
// them, so that the first fill of a slot takes few page faults; they are made
// once and reused for every frame that passes through the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kalvo_cli {

// The memory budget for the frames in flight, in bytes. A stream whose one
// frame needs more is refused.
constexpr uint64_t slot_memory_budget = uint64_t{2} << 30;

// Frames held in flight for `threads` workers when one frame's buffers take
// `frame_bytes`: two beyond the workers, fewer (at least 1) where the memory
// budget for frames in flight demands it.
int frames_in_flight(int threads, uint64_t frame_bytes);

// The slots made before the first frame: what fits in a small share of the
// memory budget, at least three (one read, one processed, one written), at
// most `in_flight`. Frames beyond the workers' bare need absorb the jitter of
// scheduling; more are made only while the workers wait for frames, so that
// a stream of large frames bound by its input and output keeps few.
int first_slots(int in_flight, uint64_t slot_bytes);

struct large_buffer_deleter {
    void operator()(unsigned char* p) const;
};
using large_buffer = std::unique_ptr<unsigned char, large_buffer_deleter>;

struct frame_slot {
    large_buffer src_storage;
    large_buffer dst_storage;
    large_buffer mid_storage;      // a second pass's 16-bit input, when there is one
    unsigned char* src = nullptr;  // aligned start
    unsigned char* dst = nullptr;
    unsigned char* mid = nullptr;
    std::string frame_line;        // the FRAME line as read, without newline
};

class slot_pool {
public:
    // Slots for frames of `src_bytes` and `dst_bytes` (without the slack),
    // and of `mid_bytes` between two passes (0: one pass, no such buffer).
    slot_pool(std::size_t src_bytes, std::size_t dst_bytes, std::size_t mid_bytes = 0)
        : src_bytes_(src_bytes), dst_bytes_(dst_bytes), mid_bytes_(mid_bytes) {}

    // Room for `count` slots, of which the first `ready` get their buffers
    // now; false, with no slot left, when memory runs out.
    bool reserve(int count, int ready);
    // Gives slot `index` its buffers; false when memory runs out.
    bool make_ready(int index);

    frame_slot& operator[](int index) { return slots_[static_cast<std::size_t>(index)]; }

private:
    std::size_t src_bytes_;
    std::size_t dst_bytes_;
    std::size_t mid_bytes_;
    std::vector<frame_slot> slots_;
};

}  // namespace kalvo_cli
