// The SSE2 kernel set, compiled for SSE2 (and nothing wider): the 128-bit
// x86 blocks on the SSE2 operations. Only the set has external linkage.
#include "kernels/x86/vector_kernel.h"

namespace kalvo {

extern const kernel_set sse2_kernel_set = vframe::family_kernel_set<x86_family<vk::sse2_ops>>(kernel_family::sse2);

}  // namespace kalvo
