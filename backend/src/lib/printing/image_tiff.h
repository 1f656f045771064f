// TIFF through libtiff, read from memory: the first directory only, strips
// or tiles read one by one and each checked for its full length, so that a
// strip that ends early or fails to decode refuses the file instead of
// leaving pixels unwritten.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the image to `sink`: gray8 (bilevel, 2-, 4- and
// 8-bit gray), gray16, rgb8 (RGB, palette), rgba8 (RGB or gray with an
// alpha sample), rgba16 (16-bit RGB). Refused from the header, before any
// strip is read: too_large_text when a strip or row of tiles here, or the
// rows and `job` in the program, would pass IMAGE_MEMORY_LIMIT_BYTES; an
// encoding this program does not read (other photometric interpretations,
// separate planes, other sample sizes); kDataEndsEarlyText for a strip or
// tile that lies past the end of the file or holds no bytes. Refused while
// reading, before the first row goes out (the whole image is decoded here
// first): a strip or tile that decodes to fewer bytes than it must hold,
// that libtiff reports an error for, or that leaves a byte unwritten
// (kDataEndsEarlyText). Each is decoded twice for that, over two fills.
Status decode_tiff(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
