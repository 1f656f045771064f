// Netpbm files P1 to P6 (P7 is refused before it gets here), read here by a
// strict reader: every sample handed on is one the file holds, or the file
// is refused.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the image to `sink`: gray8 for bitmaps (P1, P4;
// 1 is black) and gray maps (P2, P5); rgb8 for colour maps (P3, P6) of
// maximum 255, rgba16 (opaque) for the others. Samples are scaled from the
// maximum to the full range, rounded down. Comments (from '#' to
// the end of the line) may stand between the header's fields. Refused before
// any row goes out: too_large_text from the header when the rows in the
// program and `job` would pass IMAGE_MEMORY_LIMIT_BYTES; kDataEndsEarlyText
// when the file ends before its last sample; a sample past the declared
// maximum, a maximum of 0 or past 65535, or a text sample that is not a number.
Status decode_pnm(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
