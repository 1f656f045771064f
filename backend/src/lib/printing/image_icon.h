// ICO files: the first image of the directory, which is what a reader shows.
// Its bitmap goes through our strict DIB reader (image_bitmap.h), its PNG
// through our PNG decoder, the same road the program takes for it.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the first image to `sink`: rgba8 for a bitmap
// (see decode_icon_bitmap), the PNG decoder's layout for a PNG.
// kDataEndsEarlyText when the directory, or the first image's header,
// palette, colour rows or mask rows, are cut short.
Status decode_ico(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
