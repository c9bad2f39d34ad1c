// The table of kernel sets: which family runs at each processor level of
// this build, how a caller's opt resolves to a level, and what follows from
// the sets (the error rows the core obtains).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/kernel.h"
#include "platform/platform.h"

namespace kalvo {

// The processor levels: opt 0..3, which a caller may name, and level 4,
// which only opt -1 picks.
constexpr int kernel_levels = 5;
constexpr int auto_only_level = 4;

// This build's kernel set at each level: level 0 the reference kernels,
// levels 1..4 the vector family that runs there (the reference kernels
// again where the build has no vector family).
extern const kernel_set* const level_kernel_sets[kernel_levels];

// The level that `opt` (-1 for the automatic choice, else 0..3) runs on a
// processor with `features`: an explicit level the processor lacks is
// lowered to the best it has; only -1 reaches the auto-only level.
int resolve_opt(int opt, const platform::cpu_features& features);

// The kernel of a level for the C interface's dither_algo (1..4),
// sample_mode (1..2) and blur_first.
deband_kernel_fn kernel_at(int level, int32_t dither_algo, int32_t sample_mode, bool blur_first);

// The bytes of error rows a diffusion call is handed: they serve whichever
// set the core has chosen, so the largest any set of the table needs.
std::size_t error_diffusion_storage_bytes(int32_t width);

}  // namespace kalvo
