// The portable reference kernel: the definition of kalvo's debanding
// arithmetic, specialised at build time on sample mode, blur-first and the
// dither algorithm. The vector kernels store exactly what it stores.
#pragma once

#include "kernels/kernel.h"

namespace kalvo {

// Explicitly instantiated in reference_kernel.cpp for sample_mode 1..2,
// both blur_first values and dither_algo 1..4.
template <int sample_mode, bool blur_first, int dither_algo>
void deband_reference_kernel(const process_plane_params* params, process_plane_context* context);

}  // namespace kalvo
