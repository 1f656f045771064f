// JPEG through libjpeg-turbo: scanlines land directly in the buffer the
// encoders read, in 8-bit gray or RGB, so a decode holds the image once.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// `bytes` must start with FF D8 FF. Gray files stay one sample per pixel;
// colour files become RGB; CMYK and YCCK files (stored inverted, as Adobe
// writes them) become RGB with R = K x C / 255 and so on. A file whose data
// ends before its last row fails with kDataEndsEarlyText; one of more than
// 500 scans is refused, and the decode ends when this thread's print step is
// cancelled (kCancelledText), looked at once per row of blocks. An image whose
// rows, libjpeg's working memory (the whole image's coefficients for a
// progressive or multi-scan file), `job` and `held_beside` (what the caller
// holds meanwhile) together would exceed IMAGE_MEMORY_LIMIT_BYTES is refused
// from its header.
Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside = 0);

}  // namespace mirevale::printing
