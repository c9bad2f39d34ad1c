// The NEON kernels' entry points, one per sample mode, blur_first and dither
// algorithm: deband_neon_kernel_s<sample_mode>_b<1 when blur_first>_d<dither_algo>.
// Plain functions, so that the kernel table can take their addresses as
// constant initialisers. NEON is part of every ARMv8-A processor, so one
// family fills the table's three vector columns of an aarch64 build.
#pragma once

#include "kernels/kernel.h"

namespace kalvo {

void deband_neon_kernel_s1_b1_d1(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s1_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s1_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s1_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s1_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s1_b0_d3(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b1_d1(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b1_d2(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b1_d3(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b0_d1(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b0_d2(const process_plane_params* params, process_plane_context* context);
void deband_neon_kernel_s2_b0_d3(const process_plane_params* params, process_plane_context* context);

}  // namespace kalvo
