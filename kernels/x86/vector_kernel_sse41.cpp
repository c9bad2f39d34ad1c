// The SSE4.1 kernel set, compiled for SSE4.1: the 128-bit x86 blocks on the
// SSE4.1 operations. Only the set has external linkage.
#include "kernels/x86/sse41_ops.h"
#include "kernels/x86/vector_kernel.h"

namespace kalvo {

extern const kernel_set sse41_kernel_set =
    vframe::family_kernel_set<x86_family<vk::sse41_ops>>(kernel_family::sse41);

}  // namespace kalvo
