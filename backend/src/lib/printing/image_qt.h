// The formats decoded in the image decoder process (image_decoder_process.h),
// which the operating system bounds in memory and time: GIF (giflib,
// image_gif.h), WebP (libwebp, image_webp.h) and BMP (our reader,
// image_bitmap.h), and through Qt's readers TIFF, ICO with bitmap images and
// PNM. Qt's plugins neither count their memory nor stop on request. It is linked into the program only for that
// process and for the fuzz harness.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// Qt's reader name for a format decoded in the decoder process (GIF, WebP
// and BMP included, though other decoders take them); null for the others.
const char* qt_format_name(ImageFormat format);

// Receives the decoded image: first its size and layout, then its rows top to
// bottom in strips (exactly width x height x bytes_per_pixel bytes in all).
// Returning false stops the decode.
struct QtImageSink {
    std::function<bool(std::uint32_t width, std::uint32_t height, PixelLayout layout)> begin;
    std::function<bool(const std::uint8_t* rows, std::size_t size)> rows;
};

// Decodes `bytes` (first frame of a GIF or an animated WebP) and hands the
// image to `sink`: GIF, WebP and BMP through decode_gif, decode_webp and
// decode_bmp, the others through Qt's readers.
// Refused before Qt's reader allocates anything: content of a format none of
// them decodes for us (kUnknownFormatText), an icon whose directory or first
// image is cut short (kDataEndsEarlyText), and an image whose Qt image and one
// strip of conversion, or whose rows in the program and `job`, would pass
// IMAGE_MEMORY_LIMIT_BYTES (too_large_text). An image Qt returns at another
// size than its header declared fails ("The image does not match its
// header"): its rows would hold memory Qt never wrote.
Status decode_with_qt(std::span<const std::uint8_t> bytes, ImageJob job, const QtImageSink& sink);

}  // namespace mirevale::printing
