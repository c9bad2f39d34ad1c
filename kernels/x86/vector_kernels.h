// The vector kernels' entry points, one per level, sample mode, blur_first
// and dither algorithm: deband_vector_kernel_l<level>_s<sample_mode>_b<1 when
// blur_first>_d<dither_algo>. Plain functions, so that the kernel table can
// take their addresses as constant initialisers. Level 2 runs exactly the
// computation of level 1 and uses its kernels.
#pragma once

#include "kernels/kernel.h"

namespace kalvo {

// Level 1: SSE2 (vector_kernel_sse2.cpp).
void deband_vector_kernel_l1_s1_b1_d1(const process_plane_params* params, process_plane_context* context);
// The name's digits count up in a fixed order: the dither algorithm changes fastest (1 to 3), then
// blur_first (1, then 0), then the sample mode (1, then 2). That gives 2 x 2 x 3 = 12 entry points
// for a level.
void deband_vector_kernel_l1_s1_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s1_b1_d3(const process_plane_params* params, process_plane_context* context);
// The choices are part of the name and not of the argument list, so a caller settles them by the
// function it picks.
void deband_vector_kernel_l1_s1_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s1_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s1_b0_d3(const process_plane_params* params, process_plane_context* context);
// Sample mode 2 with blur_first set and dither algorithm 1 lands here for level 1, and for level 2
// as well, since level 2 has no names of its own.
void deband_vector_kernel_l1_s2_b1_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s2_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s2_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s2_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s2_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l1_s2_b0_d3(const process_plane_params* params, process_plane_context* context);

// Level 3: SSE4.1 (vector_kernel_sse41.cpp).
void deband_vector_kernel_l3_s1_b1_d1(const process_plane_params* params, process_plane_context* context);
// All 36 entry points share one signature, so a single function pointer type can hold any of them.
// A change to the parameters has to be made in every declaration and definition alike.
void deband_vector_kernel_l3_s1_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s1_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s1_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s1_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s1_b0_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s2_b1_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s2_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s2_b1_d3(const process_plane_params* params, process_plane_context* context);
// These are C++ names: a definition whose parameter types differ, or that sits outside the
// namespace, declares another function, and the mismatch shows up only as an undefined symbol at
// link time.
void deband_vector_kernel_l3_s2_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s2_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l3_s2_b0_d3(const process_plane_params* params, process_plane_context* context);

// Level 4: AVX2 (vector_kernel_avx2.cpp).
void deband_vector_kernel_l4_s1_b1_d1(const process_plane_params* params, process_plane_context* context);
// A level must be chosen only on a processor that has its instruction set, because an AVX2
// instruction faults elsewhere. The avx2 flag of query_cpu_features also covers the system's
// saving of the 256-bit registers.
void deband_vector_kernel_l4_s1_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s1_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s1_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s1_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s1_b0_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s2_b1_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s2_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s2_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s2_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_vector_kernel_l4_s2_b0_d2(const process_plane_params* params, process_plane_context* context);
// A new value of any of the three choices needs a declaration in each level's block, or the levels
// no longer offer the same set.
void deband_vector_kernel_l4_s2_b0_d3(const process_plane_params* params, process_plane_context* context);

}  // namespace kalvo
