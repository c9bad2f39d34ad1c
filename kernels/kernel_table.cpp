// The constant table of kernels, indexed by dither_algo, opt and variant.
#include "kernel.h"
#include "reference_kernel.h"

namespace kalvo {

namespace {

#define KALVO_REFERENCE_VARIANTS(d)                                                   \
    {                                                                                 \
        nullptr, &deband_reference_kernel<1, true, d>, &deband_reference_kernel<1, false, d>, \
            &deband_reference_kernel<2, true, d>, &deband_reference_kernel<2, false, d>     \
    }

}  // namespace

// Until the vector kernels fill their cells, every level runs the reference
// kernels.
const deband_kernel_fn deband_kernel_table[5][4][5] = {
    {},
    {KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1),
     KALVO_REFERENCE_VARIANTS(1)},
    {KALVO_REFERENCE_VARIANTS(2), KALVO_REFERENCE_VARIANTS(2), KALVO_REFERENCE_VARIANTS(2),
     KALVO_REFERENCE_VARIANTS(2)},
    {KALVO_REFERENCE_VARIANTS(3), KALVO_REFERENCE_VARIANTS(3), KALVO_REFERENCE_VARIANTS(3),
     KALVO_REFERENCE_VARIANTS(3)},
    {KALVO_REFERENCE_VARIANTS(4), KALVO_REFERENCE_VARIANTS(1), KALVO_REFERENCE_VARIANTS(1),
     KALVO_REFERENCE_VARIANTS(1)},
};

#undef KALVO_REFERENCE_VARIANTS

}  // namespace kalvo
