// The offset cache's allocation, look-up and publication, at the baseline.
#include "kernels/offset_cache.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace kalvo {

offset_cache_key offset_cache_key_of(const process_plane_params& p, bool words, int sample_mode) {
    return {p.src_pitch,     p.plane_width_in_pixels, p.plane_height_in_pixels, words ? 2 : 1,
            sample_mode,     p.width_subsampling,     p.height_subsampling};
}

bool operator==(const offset_cache_key& a, const offset_cache_key& b) {
    return a.pitch == b.pitch && a.width == b.width && a.height == b.height &&
           a.bytes_per_sample == b.bytes_per_sample && a.sample_mode == b.sample_mode &&
           a.width_subsampling == b.width_subsampling && a.height_subsampling == b.height_subsampling;
}

void offset_cache_free(void* record) {
    if (!record) {
        return;
    }
    offset_cache* cache = static_cast<offset_cache*>(record);
    platform::free_large_buffer(cache->offsets);
    platform::aligned_free(cache);
}

offset_cache* offset_cache_create(const offset_cache_key& key, int32_t info_stride) {
    if (key.width <= 0 || key.height <= 0) {
        return nullptr;
    }
    const std::size_t blocks_per_row = (static_cast<std::size_t>(key.width) + 7) / 8;
    const std::size_t needed = blocks_per_row * static_cast<std::size_t>(offsets_per_block(key.sample_mode)) *
                               sizeof(int32_t) * static_cast<std::size_t>(key.height);
    const std::size_t sized = static_cast<std::size_t>(info_stride > 0 ? info_stride : 0) *
                              static_cast<std::size_t>(key.height) * 10;
    void* record = platform::aligned_malloc(sizeof(offset_cache), 16);
    if (!record) {
        return nullptr;
    }
    // The array, as large as the plane's reference table or twice that, is
    // filled by the first call on the plane: in large pages that takes a
    // fault per large page instead of one per small page, faults which would
    // otherwise cost that call more than its own work.
    void* offsets = platform::allocate_large_buffer(sized > needed ? sized : needed);
    if (!offsets) {
        platform::aligned_free(record);
        return nullptr;
    }
    return new (record) offset_cache{key.pitch, static_cast<int32_t*>(offsets), key};
}

const offset_cache* offset_cache_lookup(const process_plane_context* context) {
    if (!context) {
        return nullptr;
    }
    return static_cast<const offset_cache*>(context->data.load(std::memory_order_acquire));
}

bool offset_cache_publish(process_plane_context* context, offset_cache* record) {
    if (!record) {
        return false;
    }
    if (context && context->data.load(std::memory_order_acquire) == nullptr) {
        // Every vector kernel stores the same function, so concurrent
        // writers agree; it is in place before data becomes non-null.
        context->release.store(&offset_cache_free, std::memory_order_seq_cst);
        void* expected = nullptr;
        if (context->data.compare_exchange_strong(expected, record, std::memory_order_seq_cst)) {
            return true;
        }
    }
    offset_cache_free(record);
    return false;
}

namespace {
std::atomic<uint64_t> builds{0};
std::atomic<void (*)(offset_cache_event)> hook{nullptr};

// Gives up a claimed build and wakes the calls that wait for it.
void end_build(process_plane_context* context) {
    {
        std::lock_guard<std::mutex> held(context->build_lock);
        context->building = false;
    }
    context->built.notify_all();
}
}  // namespace

uint64_t offset_cache_builds() { return builds.load(); }

void set_offset_cache_hook(void (*to_call)(offset_cache_event)) { hook.store(to_call); }

offset_cache_use offset_cache_acquire(process_plane_context* context, const offset_cache_key& key,
                                      int32_t info_stride, int32_t* scratch) {
    const offset_cache_use from_scratch{scratch, nullptr, true, false};
    const offset_cache* published = offset_cache_lookup(context);
    if (!published && context) {
        std::unique_lock<std::mutex> held(context->build_lock);
        if (context->building) {
            if (void (*tell)(offset_cache_event) = hook.load()) {
                tell(offset_cache_event::waiting);
            }
            context->built.wait(held, [context] { return !context->building; });
        }
        published = offset_cache_lookup(context);
        if (!published) {
            context->building = true;  // this call builds
        }
    }
    if (published) {
        return published->key == key ? offset_cache_use{published->offsets, nullptr, false, true}
                                     : from_scratch;
    }
    if (!context) {
        return from_scratch;
    }
    if (void (*tell)(offset_cache_event) = hook.load()) {
        tell(offset_cache_event::build_claimed);
    }
    offset_cache* own = offset_cache_create(key, info_stride);
    if (!own) {
        end_build(context);
        return from_scratch;
    }
    builds.fetch_add(1);
    return {own->offsets, own, true, true};
}

void offset_cache_finish(process_plane_context* context, const offset_cache_use& use) {
    if (use.own) {
        offset_cache_publish(context, use.own);
        end_build(context);
    }
}

}  // namespace kalvo
