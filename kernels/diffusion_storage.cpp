// The size of the error rows of a diffusion call, compiled at the baseline.
#include "kernels/kernel.h"

namespace kalvo {

std::size_t diffusion_row_words(int32_t width) {
    return static_cast<std::size_t>(((width > 0 ? width : 0) + 7) & ~7) + diffusion_row_padding;
}

std::size_t error_diffusion_storage_bytes(int32_t width) {
    return (static_cast<std::size_t>(diffusion_rows_in_flight) + 1) * diffusion_row_words(width) * sizeof(uint16_t);
}

}  // namespace kalvo
