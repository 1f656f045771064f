// The size rules of printing/image.cpp that the decoder process's shared body
// uses, for the Windows test program: image.cpp itself needs libpng, libjpeg
// and Qt, which have no Windows build here. The same arithmetic, but for the
// print jobs' sizes, which these tests do not build.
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

std::uint64_t decoded_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
    return std::uint64_t(width) * height * bytes_per_pixel(layout);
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

// The tests decode for ImageJob::none only, where the image alone counts;
// any other job is refused here rather than counted by another rule.
std::uint64_t job_bytes(ImageJob job, std::uint32_t, std::uint32_t) { return job == ImageJob::none ? 0 : UINT64_MAX; }

}  // namespace mirevale::printing
