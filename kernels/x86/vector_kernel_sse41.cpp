// The SSE4.1 kernel set, compiled for SSE4.1. Only the set has external linkage.
#include "kernels/x86/vector_kernel.h"

namespace kalvo {

extern const kernel_set sse41_kernel_set = vframe::family_kernel_set<x86_family<3>>(kernel_family::sse41);

}  // namespace kalvo
