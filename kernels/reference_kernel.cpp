#include "reference_kernel.h"

namespace kalvo {

template <int sample_mode, bool blur_first, int dither_algo>
void deband_reference_kernel(const process_plane_params* params, process_plane_context* context) {
    (void)params;
    (void)context;
}

template void deband_reference_kernel<1, true, 1>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, true, 2>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, true, 3>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, true, 4>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, false, 1>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, false, 2>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, false, 3>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<1, false, 4>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, true, 1>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, true, 2>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, true, 3>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, true, 4>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, false, 1>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, false, 2>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, false, 3>(const process_plane_params*, process_plane_context*);
template void deband_reference_kernel<2, false, 4>(const process_plane_params*, process_plane_context*);

}  // namespace kalvo
