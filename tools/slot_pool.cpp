#include "tools/slot_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "tools/frame_layout.h"

namespace kalvo_cli {

namespace {

// Slots made before the first frame, in bytes.
constexpr uint64_t eager_slot_memory = uint64_t{256} << 20;

// A buffer of `size` bytes, aligned to buffer_alignment (the platform's
// large buffers are). The frames fill it as they arrive, so it is not cleared
// up front (which would commit the memory of every slot before the first
// frame); only the slack at its end is, so that a kernel reading past the
// last row reads defined bytes.
unsigned char* aligned_start(large_buffer& storage, std::size_t size) {
    storage.reset(static_cast<unsigned char*>(kalvo::platform::allocate_large_buffer(size)));
    if (!storage) {
        throw std::bad_alloc();
    }
    unsigned char* start = storage.get();
    const std::size_t slack = std::min(size, buffer_slack);
    std::memset(start + size - slack, 0, slack);
    return start;
}

}  // namespace

int frames_in_flight(int threads, uint64_t frame_bytes) {
    // Two frames in flight beyond the workers keep them busy while the
    // calling thread reads and writes; very large frames are held to the
    // memory budget, down to a single frame.
    const uint64_t wanted = static_cast<uint64_t>(threads < 1 ? 1 : threads) + 2;
    const uint64_t fit = frame_bytes > 0 ? slot_memory_budget / frame_bytes : wanted;
    return static_cast<int>(std::max<uint64_t>(1, std::min(wanted, fit)));
}

int first_slots(int in_flight, uint64_t slot_bytes) {
    return std::min<int>(in_flight, static_cast<int>(std::max<uint64_t>(3, eager_slot_memory / slot_bytes)));
}

void large_buffer_deleter::operator()(unsigned char* p) const { kalvo::platform::free_large_buffer(p); }

bool slot_pool::make_ready(int index) {
    frame_slot& s = slots_[static_cast<std::size_t>(index)];
    try {
        s.src = aligned_start(s.src_storage, src_bytes_ + buffer_slack);
        s.dst = aligned_start(s.dst_storage, dst_bytes_ + buffer_slack);
        if (mid_bytes_ > 0) {
            s.mid = aligned_start(s.mid_storage, mid_bytes_ + buffer_slack);
        }
    } catch (const std::bad_alloc&) {
        s = frame_slot();
        return false;
    }
    return true;
}

bool slot_pool::reserve(int count, int ready) {
    slots_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < ready; ++i) {
        if (!make_ready(i)) {
            slots_.clear();
            return false;
        }
    }
    return true;
}

}  // namespace kalvo_cli
