// The constant table of kernels, indexed by dither_algo, opt and variant.
// Which vector family fills the opt 1..3 columns is fixed when the build is
// configured (kernels/CMakeLists.txt): the SSE2 and SSE4.1 kernels on
// x86-64, the NEON kernels on aarch64, the reference kernel elsewhere.
#include "kernels/kernel.h"
#include "kernels/reference_kernel.h"
#if defined(KALVO_KERNELS_X86)
#  include "kernels/x86/vector_kernels.h"
#elif defined(KALVO_KERNELS_NEON)
#  include "kernels/arm/vector_kernels.h"
#endif

namespace kalvo {

namespace {

#define KALVO_REFERENCE_VARIANTS(d)                                                           \
    {                                                                                         \
        nullptr, &deband_reference_kernel<1, true, d>, &deband_reference_kernel<1, false, d>, \
            &deband_reference_kernel<2, true, d>, &deband_reference_kernel<2, false, d>       \
    }

#define KALVO_VECTOR_VARIANTS(level, d)                                                  \
    {                                                                                    \
        nullptr, &deband_vector_kernel_l##level##_s1_b1_d##d, &deband_vector_kernel_l##level##_s1_b0_d##d, \
            &deband_vector_kernel_l##level##_s2_b1_d##d, &deband_vector_kernel_l##level##_s2_b0_d##d      \
    }

#define KALVO_NEON_VARIANTS(d)                                                                     \
    {                                                                                              \
        nullptr, &deband_neon_kernel_s1_b1_d##d, &deband_neon_kernel_s1_b0_d##d,                   \
            &deband_neon_kernel_s2_b1_d##d, &deband_neon_kernel_s2_b0_d##d                         \
    }

}  // namespace

#if defined(KALVO_KERNELS_X86)

// Level 2 (SSSE3 present, SSE4.1 not) runs exactly the computation of level
// 1 and uses its kernels. Level 4 (AVX2) is reached only by opt -1 on a
// processor that has it. Dither algorithm 4 is computed as algorithm 1, so
// its vector cells hold the dither-1 kernels.
const deband_kernel_fn deband_kernel_table[5][kernel_levels][5] = {
    {},
    {KALVO_REFERENCE_VARIANTS(1), KALVO_VECTOR_VARIANTS(1, 1), KALVO_VECTOR_VARIANTS(1, 1),
     KALVO_VECTOR_VARIANTS(3, 1), KALVO_VECTOR_VARIANTS(4, 1)},
    {KALVO_REFERENCE_VARIANTS(2), KALVO_VECTOR_VARIANTS(1, 2), KALVO_VECTOR_VARIANTS(1, 2),
     KALVO_VECTOR_VARIANTS(3, 2), KALVO_VECTOR_VARIANTS(4, 2)},
    {KALVO_REFERENCE_VARIANTS(3), KALVO_VECTOR_VARIANTS(1, 3), KALVO_VECTOR_VARIANTS(1, 3),
     KALVO_VECTOR_VARIANTS(3, 3), KALVO_VECTOR_VARIANTS(4, 3)},
    {KALVO_REFERENCE_VARIANTS(4), KALVO_VECTOR_VARIANTS(1, 1), KALVO_VECTOR_VARIANTS(1, 1),
     KALVO_VECTOR_VARIANTS(3, 1), KALVO_VECTOR_VARIANTS(4, 1)},
};

const char* const kernel_family_names[kernel_levels] = {"reference", "SSE2", "SSE2", "SSE4.1", "AVX2"};

#elif defined(KALVO_KERNELS_NEON)

// NEON is part of every ARMv8-A processor: opt 1, 2 and 3 all run the NEON
// kernels (level 4, which opt -1 picks on x86-64 processors with AVX2, is
// never chosen here and holds them too). Dither algorithm 4 is computed as
// algorithm 1.
const deband_kernel_fn deband_kernel_table[5][kernel_levels][5] = {
    {},
    {KALVO_REFERENCE_VARIANTS(1), KALVO_NEON_VARIANTS(1), KALVO_NEON_VARIANTS(1), KALVO_NEON_VARIANTS(1),
     KALVO_NEON_VARIANTS(1)},
    {KALVO_REFERENCE_VARIANTS(2), KALVO_NEON_VARIANTS(2), KALVO_NEON_VARIANTS(2), KALVO_NEON_VARIANTS(2),
     KALVO_NEON_VARIANTS(2)},
    {KALVO_REFERENCE_VARIANTS(3), KALVO_NEON_VARIANTS(3), KALVO_NEON_VARIANTS(3), KALVO_NEON_VARIANTS(3),
     KALVO_NEON_VARIANTS(3)},
    {KALVO_REFERENCE_VARIANTS(4), KALVO_NEON_VARIANTS(1), KALVO_NEON_VARIANTS(1), KALVO_NEON_VARIANTS(1),
     KALVO_NEON_VARIANTS(1)},
};

const char* const kernel_family_names[kernel_levels] = {"reference", "NEON", "NEON", "NEON", "NEON"};

#else

// No vector family for this processor: every column holds the reference
// kernels, which store the same samples.
const deband_kernel_fn deband_kernel_table[5][kernel_levels][5] = {
    {},
    {KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1),
     KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1)},
    {KALVO_REFERENCE_VARIANTS(2), KALVO_REFERENCE_VARIANTS(2), KALVO_REFERENCE_VARIANTS(2),
     KALVO_REFERENCE_VARIANTS(2), KALVO_REFERENCE_VARIANTS(2)},
    {KALVO_REFERENCE_VARIANTS(3), KALVO_REFERENCE_VARIANTS(3), KALVO_REFERENCE_VARIANTS(3),
     KALVO_REFERENCE_VARIANTS(3), KALVO_REFERENCE_VARIANTS(3)},
    {KALVO_REFERENCE_VARIANTS(4), KALVO_REFERENCE_VARIANTS(4), KALVO_REFERENCE_VARIANTS(4),
     KALVO_REFERENCE_VARIANTS(4), KALVO_REFERENCE_VARIANTS(4)},
};

const char* const kernel_family_names[kernel_levels] = {"reference", "reference", "reference", "reference",
                                                        "reference"};

#endif

#undef KALVO_NEON_VARIANTS
#undef KALVO_VECTOR_VARIANTS
#undef KALVO_REFERENCE_VARIANTS

}  // namespace kalvo
