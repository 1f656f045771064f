// The size rules of image.h: pure arithmetic, in a file of its own so that
// the Windows test program, which has no libpng, libjpeg or Qt, builds the
// decoder process's body with these very rules.
#include <algorithm>
#include <cstdint>
#include <string>

#include "printing/image.h"

namespace mirevale::printing {

std::size_t bytes_per_pixel(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::gray8: return 1;
        case PixelLayout::gray16: return 2;
        case PixelLayout::rgb8: return 3;
        case PixelLayout::rgba8: return 4;
        case PixelLayout::rgba16: return 8;
        case PixelLayout::rgba32f: return 16;
    }
    return 4;
}


std::string too_large_text(std::uint64_t width, std::uint64_t height) {
    return "Image of " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels would need more than 512 MiB of memory";
}

std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t multiply_sizes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A header of 2^31 x 2^30 at eight bytes a pixel is 2^64 bytes: the product
// must stop at the largest value, not wrap to a size that passes every check.
std::uint64_t decoded_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    return multiply_sizes(multiply_sizes(width, height), bytes_per_pixel(layout));
}

std::uint64_t job_bytes(ImageJob job, std::uint32_t width, std::uint32_t height) {
    switch (job) {
        case ImageJob::none:
            return 0;
        case ImageJob::bitmap: {
            if (width == 0 || height == 0) return 2;
            // 20 bytes of framing, then one command of 8 + ceil(W / 8) bytes per row.
            return add_sizes(20, multiply_sizes(height, 8 + (std::uint64_t(width) + 7) / 8));
        }
        case ImageJob::narrowed: {
            const std::uint64_t target = std::min<std::uint32_t>(width, 512) & ~std::uint32_t{7};
            const std::uint64_t rows = target == width ? height : std::uint64_t(height) * target / width;
            const std::uint64_t per_row = target / 8;
            const std::uint64_t line_by_line = 14 + rows * (8 + per_row);
            const std::uint64_t banded = 8 + 8 * ((rows + 23) / 24) + rows * per_row;
            return std::max(line_by_line, banded);
        }
    }
    return 0;
}

}  // namespace mirevale::printing
