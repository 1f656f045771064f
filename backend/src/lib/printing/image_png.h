// PNG through libpng's own reader: rows land directly in the buffer the
// encoders read, already in 8-bit gray, RGB or RGBA.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// `bytes` must start with the PNG signature. Palette and low-depth gray are
// expanded, tRNS becomes an alpha channel, 16-bit samples are rounded as
// sample16_to_8 does, interlaced images are assembled in place. Plain gray
// stays one sample per pixel; gray with alpha becomes RGBA. No gamma or colour
// space is applied: the stored samples are what prints. An image whose buffer
// would exceed IMAGE_MEMORY_LIMIT_BYTES is refused from its header.
Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace mirevale::printing
