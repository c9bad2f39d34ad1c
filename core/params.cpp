// The parameter record's defaults.
#include <cstring>

#include "include/kalvo.h"

// Resets a whole parameter record to its default settings, but only when the caller's interface
// version matches; on a mismatch the record is left untouched.
extern "C" KALVO_API int kalvo_params_init_defaults(_kalvo_params_t* params, int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    // Clears padding bytes too, and gives zero to whatever the assignments below do not set.
    std::memset(params, 0, sizeof(*params));
    params->range = 15;
    params->Y = 64;
    params->Cb = 64;
    params->Cr = 64;
    params->grainY = 64;
    params->grainC = 64;
    params->sample_mode = 2;
    params->seed = 0;
    params->blur_first = true;
    params->dynamic_grain = false;
    params->opt = -1;
    params->dither_algo = 3;
    params->keep_tv_range = false;
    params->output_depth = -1;
    params->random_algo_ref = 1;
    params->random_algo_grain = 1;
    params->random_param_ref = 1.0;
    params->random_param_grain = 1.0;
    return RESULT_SUCCESS;
}
