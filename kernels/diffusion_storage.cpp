// The size of the error rows of a diffusion call, compiled at the baseline.
#include "kernels/kernel.h"

namespace kalvo {

namespace {

std::size_t non_negative(int32_t width) { return static_cast<std::size_t>(width > 0 ? width : 0); }

}  // namespace

std::size_t x86_diffusion_row_words(int32_t width) {
    return ((non_negative(width) + 7) & ~std::size_t{7}) + x86_diffusion_row_padding;
}

std::size_t error_diffusion_storage_bytes(int32_t width) {
    const std::size_t x86 = (static_cast<std::size_t>(x86_diffusion_rows) + 1) * x86_diffusion_row_words(width);
    const std::size_t neon = non_negative(width);
    const std::size_t reference = 2 * (non_negative(width) + 2);
    std::size_t words = x86;
    if (neon > words) {
        words = neon;
    }
    if (reference > words) {
        words = reference;
    }
    return words * sizeof(uint16_t);
}

}  // namespace kalvo
