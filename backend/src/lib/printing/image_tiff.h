// TIFF through libtiff, read from memory: the first directory only, strips
// or tiles read one by one and each checked for its full length, so that a
// strip that ends early or fails to decode refuses the file instead of
// leaving pixels unwritten. CMYK, YCbCr (subsampled too), JPEG-compressed
// and separate planes go through libtiff's RGBA interface under the same rule.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the image to `sink`: gray8 (bilevel, 2-, 4- and
// 8-bit gray), gray16, rgb8 (RGB, palette; CMYK, YCbCr, JPEG and separate
// planes), rgba8 (with an alpha sample), rgba16 (16-bit RGB). Refused from
// the header, before any strip is read: too_large_text when a strip or row
// of tiles here, or the rows and `job` in the program, would pass
// IMAGE_MEMORY_LIMIT_BYTES; an encoding this program does not read
// (floating-point samples say so); kDataEndsEarlyText for a strip or tile
// that lies past the end of the file or holds no bytes, or a byte count
// libtiff had to replace. Refused while reading, before the first row goes
// out (the whole image is decoded here first): a strip or tile that decodes
// to fewer bytes than it must hold, that libtiff reports an error or a
// warning of missing data for ("Premature end of JPEG file"), or that leaves
// a byte unwritten (kDataEndsEarlyText). Each is decoded twice for that,
// over two fills.
Status decode_tiff(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
