// BMP files and icons' bitmaps, read here by a strict reader: every pixel handed on comes from
// the file, or the file is refused. Compressed (RLE) bitmaps may not skip a
// pixel (no delta jumps, no row or bitmap ended before its last pixel), the
// pixel data may not start inside the headers or palette, and only the
// header sizes whose layout is known are read.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the image to `sink` (rgb8, or rgba8 for bit
// fields with an alpha mask), rows top to bottom. Refused from the headers,
// before any pixel: too_large_text when the rows in the program and `job`
// (and for RLE the indices here) would pass IMAGE_MEMORY_LIMIT_BYTES;
// kDataEndsEarlyText for a file shorter than its rows, or RLE data that ends
// (file, row or bitmap) before the last pixel.
Status decode_bmp(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

// The bitmap image of an icon: a DIB without its file header (BI_RGB, 1 to
// 32 bits, bottom-up), whose height counts its colour rows and then as many
// rows of its AND mask (one bit a pixel). Handed on as rgba8: where the mask
// is set, or at 32 bits where the pixel's own alpha is 0, transparent white.
// kDataEndsEarlyText when the colour rows, or below 32 bits the mask rows,
// are not all in `dib`.
Status decode_icon_bitmap(std::span<const std::uint8_t> dib, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
