// The parameter record's defaults.
#include <cstring>

#include "core/param_table.h"
#include "include/kalvo.h"

// Fills a record with the default of every row in param_table, after checking the interface
// version and then the pointer. The record is zeroed first, so bytes that no row covers, padding
// included, start at zero too.
extern "C" KALVO_API int kalvo_params_init_defaults(_kalvo_params_t* params, int interface_version) {
    if (interface_version != INTERFACE_VERSION) {
        return RESULT_INVALID_INTERFACE_VERSION;
    }
    if (!params) {
        return RESULT_INVALID_ARGUMENT;
    }
    std::memset(params, 0, sizeof(*params));
    for (const kalvo::param_info& p : kalvo::param_table) {
        if (p.kind == kalvo::param_kind::real) {
            kalvo::store_real(*params, p, p.default_value);
        } else {
            kalvo::store_integer(*params, p, static_cast<int32_t>(p.default_value));
        }
    }
    return RESULT_SUCCESS;
}
