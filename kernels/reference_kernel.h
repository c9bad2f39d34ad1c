// The portable reference kernel: the definition of kalvo's debanding
// arithmetic, specialised at build time on sample mode, blur-first and the
// dither algorithm. The vector kernels store exactly what it stores.
#pragma once

#include "kernels/kernel.h"

namespace kalvo {

// Every sample mode, blur_first and dither form (reference_kernel.cpp).
extern const kernel_set reference_kernel_set;

}  // namespace kalvo
