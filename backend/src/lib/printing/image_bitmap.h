// BMP files, read here by a strict reader: every pixel handed on comes from
// the file, or the file is refused. Compressed (RLE) bitmaps may not skip a
// pixel (no delta jumps, no row or bitmap ended before its last pixel), the
// pixel data may not start inside the headers or palette, and only the
// header sizes whose layout is known are read.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_qt.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the image to `sink` (rgb8, or rgba8 for bit
// fields with an alpha mask), rows top to bottom. Refused from the headers,
// before any pixel: too_large_text when the rows in the program and `job`
// (and for RLE the indices here) would pass IMAGE_MEMORY_LIMIT_BYTES;
// kDataEndsEarlyText for a file shorter than its rows, or RLE data that ends
// (file, row or bitmap) before the last pixel.
Status decode_bmp(std::span<const std::uint8_t> bytes, ImageJob job, const QtImageSink& sink);

}  // namespace mirevale::printing
