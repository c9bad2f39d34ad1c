// The constant table of kernels, indexed by dither_algo, opt and variant.
#include "kernels/kernel.h"
#include "kernels/reference_kernel.h"
#include "kernels/x86/vector_kernels.h"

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

}  // namespace

// Level 2 (SSSE3 present, SSE4.1 not) runs exactly the computation of level
// 1 and uses its kernels. Dither algorithm 4 is computed as algorithm 1, so
// its vector cells hold the dither-1 kernels.
const deband_kernel_fn deband_kernel_table[5][4][5] = {
    {},
    {KALVO_REFERENCE_VARIANTS(1), KALVO_VECTOR_VARIANTS(1, 1), KALVO_VECTOR_VARIANTS(1, 1),
     KALVO_VECTOR_VARIANTS(3, 1)},
    {KALVO_REFERENCE_VARIANTS(2), KALVO_VECTOR_VARIANTS(1, 2), KALVO_VECTOR_VARIANTS(1, 2),
     KALVO_VECTOR_VARIANTS(3, 2)},
    {KALVO_REFERENCE_VARIANTS(3), KALVO_VECTOR_VARIANTS(1, 3), KALVO_VECTOR_VARIANTS(1, 3),
     KALVO_VECTOR_VARIANTS(3, 3)},
    {KALVO_REFERENCE_VARIANTS(4), KALVO_VECTOR_VARIANTS(1, 1), KALVO_VECTOR_VARIANTS(1, 1),
     KALVO_VECTOR_VARIANTS(3, 1)},
};

#undef KALVO_VECTOR_VARIANTS
#undef KALVO_REFERENCE_VARIANTS

}  // namespace kalvo
