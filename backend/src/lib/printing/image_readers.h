// The formats decoded in the image decoder process (image_decoder_process.h),
// which the operating system bounds in memory and time, each by a reader
// that knows when its data is missing: GIF (giflib, image_gif.h), WebP
// (libwebp, image_webp.h), TIFF (libtiff, image_tiff.h), and our own strict
// readers for BMP (image_bitmap.h), icons (image_icon.h) and PNM
// (image_pnm.h). No road guesses what another reader would do with a file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// A short name for a format decoded in the decoder process ("gif", "webp",
// "tiff", "bmp", "ico", "ppm"); null for the others.
const char* decoder_format_name(ImageFormat format);

// Receives the decoded image: first its size and layout, then its rows top to
// bottom in strips (exactly width x height x bytes_per_pixel bytes in all).
// Returning false stops the decode.
struct ImageRowSink {
    std::function<bool(std::uint32_t width, std::uint32_t height, PixelLayout layout)> begin;
    std::function<bool(const std::uint8_t* rows, std::size_t size)> rows;
};

// Called by every reader on each buffer it hands out rows from, before it
// writes them. In a build with the test suites, MIREVALE_IMAGE_FILL (a byte,
// 0 to 255) fills the buffer with that byte first, so that a row a reader
// never wrote prints differently under two fills; otherwise, and when it is
// not set, it does nothing.
void fill_unwritten(std::uint8_t* data, std::size_t size);

// Decodes `bytes` (first frame of a GIF or an animated WebP, first image of
// an icon, first directory of a TIFF) by its format's reader and hands the
// image to `sink`. kUnknownFormatText for content none of them reads (P7
// included). Every reader refuses by the header's size before it allocates
// (too_large_text), refuses a file that ends before its last pixel
// (kDataEndsEarlyText), and sends nothing it did not read from the file.
Status decode_with_own_readers(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
