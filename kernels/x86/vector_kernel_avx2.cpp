// The AVX2 kernel set, compiled for AVX2 (and nothing beyond it: no
// FMA, no BMI). Only the set has external linkage.
#include "kernels/x86/vector_kernel.h"

namespace kalvo {

extern const kernel_set avx2_kernel_set = vframe::family_kernel_set<x86_family<4>>(kernel_family::avx2);

}  // namespace kalvo
