// The table of kernel sets. Which vector family fills levels 1..4 is fixed
// when the build is configured (kernels/CMakeLists.txt): the x86 families
// (SSE2, SSE4.1, AVX2) on x86-64, NEON on aarch64, the reference kernels
// elsewhere. Each family is one kernel set, defined by its instruction-set
// unit.
#include "kernels/kernel_table.h"

#include "kernels/reference_kernel.h"

namespace kalvo {

#if defined(KALVO_KERNELS_X86)

extern const kernel_set sse2_kernel_set;   // x86/vector_kernel_sse2.cpp
extern const kernel_set sse41_kernel_set;  // x86/vector_kernel_sse41.cpp
extern const kernel_set avx2_kernel_set;   // x86/vector_kernel_avx2.cpp

// Level 2 (SSSE3 present, SSE4.1 not) runs exactly the computation of level
// 1 and uses its kernels. Level 4 (AVX2) is reached only by opt -1 on a
// processor that has it.
const kernel_set* const level_kernel_sets[kernel_levels] = {&reference_kernel_set, &sse2_kernel_set,
                                                            &sse2_kernel_set, &sse41_kernel_set, &avx2_kernel_set};


#elif defined(KALVO_KERNELS_NEON)

extern const kernel_set neon_kernel_set;  // arm/vector_kernel_neon.cpp

// NEON is part of every ARMv8-A processor: opt 1, 2 and 3 all run the NEON
// kernels (level 4, which only opt -1 could pick, is never chosen here and
// holds them too).
const kernel_set* const level_kernel_sets[kernel_levels] = {&reference_kernel_set, &neon_kernel_set,
                                                            &neon_kernel_set, &neon_kernel_set, &neon_kernel_set};


#else

// No vector family for this processor: every level runs the reference
// kernels, which store the same samples.
const kernel_set* const level_kernel_sets[kernel_levels] = {&reference_kernel_set, &reference_kernel_set,
                                                            &reference_kernel_set, &reference_kernel_set,
                                                            &reference_kernel_set};


#endif

int resolve_opt(int opt, const platform::cpu_features& features) {
    // On aarch64 the three vector levels all hold the NEON kernels, so NEON
    // makes every level available.
    const int available = features.sse41 ? 3 : features.ssse3 ? 2 : features.sse2 ? 1 : features.neon ? 3 : 0;
    if (opt < 0) {
        // Only the automatic choice reaches the AVX2 level; an explicit
        // 1..3 keeps its meaning.
        return features.avx2 ? auto_only_level : available;
    }
    return opt > available ? available : opt;
}

deband_kernel_fn kernel_at(int level, int32_t dither_algo, int32_t sample_mode, bool blur_first) {
    return level_kernel_sets[level]->kernel(form_of(static_cast<dither_algorithm>(dither_algo)),
                                            static_cast<sample_pattern>(sample_mode), blur_first);
}

std::size_t error_diffusion_storage_bytes(int32_t width) {
    std::size_t bytes = 0;
    for (const kernel_set* set : level_kernel_sets) {
        const std::size_t needed = set->diffusion_storage_bytes(width);
        bytes = needed > bytes ? needed : bytes;
    }
    return bytes;
}

}  // namespace kalvo
