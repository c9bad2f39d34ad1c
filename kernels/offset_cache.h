// The per-plane record of the vector kernels: the byte offsets of every
// block's reference samples, kept in the plane's process_plane_context so that
// later calls need not read the reference table again.
//
// Everything that touches the slot's atomics lives in offset_cache.cpp, which
// is compiled at the baseline: the kernels compiled for wider instruction
// sets call these plain functions and instantiate no atomic templates of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/kernel.h"

namespace kalvo {

// The geometry the offsets were computed for. `pitch` is the source pitch;
// the other members guard against a slot being handed a plane of another
// shape, which the core never does.
struct offset_cache_key {
    int32_t pitch;
    int32_t width;
    int32_t height;
    int32_t bytes_per_sample;
    int32_t sample_mode;
    int32_t width_subsampling;
    int32_t height_subsampling;
};

struct offset_cache {
    int32_t pitch;     // the src_pitch of the call that built the record
    int32_t* offsets;  // 16-byte aligned; blocks in walking order, no gaps
    offset_cache_key key;
};

// Offsets per block: 8 in sample mode 1 (V0..V7), 16 in sample mode 2
// (P0..P3, Q0..Q3, P4..P7, Q4..Q7).
constexpr int32_t offsets_per_block(int sample_mode) { return sample_mode == 1 ? 8 : 16; }

bool operator==(const offset_cache_key& a, const offset_cache_key& b);

// The key of a kernel call's plane: `words` when its samples are 16-bit words.
// Defined in offset_cache.cpp, at the baseline, like every function of this
// header (the instruction-set units that include it define none).
offset_cache_key offset_cache_key_of(const process_plane_params& p, bool words, int sample_mode);

// Frees `offsets` (a large buffer) and then the record (null is fine). The
// slot's release function for every vector kernel.
void offset_cache_free(void* record);

// A new record with room for every block of the plane, or null when memory
// cannot be obtained (the caller then works from its scratch). `info_stride`
// sizes the array as info_stride x height x 10 bytes, enough for either
// sample mode.
offset_cache* offset_cache_create(const offset_cache_key& key, int32_t info_stride);

// The record in the slot (acquire), or null when it is empty.
const offset_cache* offset_cache_lookup(const process_plane_context* context);

// Publishes `record` in the slot if it is still empty: stores the release
// function, then swaps `data` from null to the record. Frees the record when
// the slot is already taken or another call published first. Returns true
// when the record was published.
bool offset_cache_publish(process_plane_context* context, offset_cache* record);

// What a kernel call walks its plane by: the published record's offsets
// (compute false), or a record of the call's own that it fills as it walks
// and hands to offset_cache_finish (compute true, own set), or, with no slot
// or no memory, a scratch of one block that it fills for every block
// (compute true, own null, per_block false).
struct offset_cache_use {
    int32_t* offsets;
    offset_cache* own;
    bool compute;
    bool per_block;
};

// The one look-up every vector family makes at the start of a call: `scratch`
// holds at least offsets_per_block(key.sample_mode) entries. The first call
// on an empty slot builds the record (own set); a call that comes while
// another builds waits until that one finishes, then reads the record it
// published (or, for another shape, works from its scratch; or, when the
// builder got no memory, tries to build the record itself).
offset_cache_use offset_cache_acquire(process_plane_context* context, const offset_cache_key& key,
                                      int32_t info_stride, int32_t* scratch);

// Ends a call that acquired with compute set: publishes its own record and
// wakes the calls that wait for it. Every call that acquired with own set
// must finish.
void offset_cache_finish(process_plane_context* context, const offset_cache_use& use);

// For tests: the records built since the program started, and a function
// told when a call claims a build (before it builds) and when a call starts
// to wait for another's build (with the slot's lock held: it must not
// wait itself). Null for none.
enum class offset_cache_event { build_claimed, waiting };
uint64_t offset_cache_builds();
void set_offset_cache_hook(void (*hook)(offset_cache_event));

}  // namespace kalvo
