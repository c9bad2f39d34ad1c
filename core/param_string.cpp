// Parameter strings (name=value pairs) and presets.
#include "../include/kalvo.h"

extern "C" KALVO_API int kalvo_params_fill_preset(_kalvo_params_t* params, const char* preset,
                                                  int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (!params || !preset) {
        return RESULT_INVALID_ARGUMENT;
    }
    return RESULT_SUCCESS;
}

extern "C" KALVO_API int kalvo_params_fill_by_string(_kalvo_params_t* params,
                                                     const char* param_string,
                                                     int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (!params || !param_string) {
        return RESULT_INVALID_ARGUMENT;
    }
    return RESULT_SUCCESS;
}
