// The level-4 vector kernels, compiled for AVX2 (and nothing beyond it: no
// FMA, no BMI). Only the entry points below have external linkage.
#include "kernels/x86/vector_kernels.h"

#include "kernels/x86/vector_kernel.h"

namespace kalvo {

void deband_vector_kernel_l4_s1_b1_d1(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, true, 1>(params, context);
}
void deband_vector_kernel_l4_s1_b1_d2(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, true, 2>(params, context);
}
void deband_vector_kernel_l4_s1_b1_d3(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, true, 3>(params, context);
}
void deband_vector_kernel_l4_s1_b0_d1(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, false, 1>(params, context);
}
void deband_vector_kernel_l4_s1_b0_d2(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, false, 2>(params, context);
}
void deband_vector_kernel_l4_s1_b0_d3(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 1, false, 3>(params, context);
}
void deband_vector_kernel_l4_s2_b1_d1(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, true, 1>(params, context);
}
void deband_vector_kernel_l4_s2_b1_d2(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, true, 2>(params, context);
}
void deband_vector_kernel_l4_s2_b1_d3(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, true, 3>(params, context);
}
void deband_vector_kernel_l4_s2_b0_d1(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, false, 1>(params, context);
}
void deband_vector_kernel_l4_s2_b0_d2(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, false, 2>(params, context);
}
void deband_vector_kernel_l4_s2_b0_d3(const process_plane_params* params, process_plane_context* context) {
    deband_vector_kernel<4, 2, false, 3>(params, context);
}

}  // namespace kalvo
