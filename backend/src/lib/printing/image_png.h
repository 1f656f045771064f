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
// space is applied: the stored samples are what prints, so ancillary chunks
// other than tRNS (text, ICC profiles, palettes of suggestions, unknown ones)
// are skipped unread whatever their length. A decode ends early when this
// thread's print step is cancelled (kCancelledText). An image whose buffer, libpng's two row buffers and `job` together
// would exceed IMAGE_MEMORY_LIMIT_BYTES is refused from its header;
// `held_beside` (what the caller holds meanwhile) counts with them.
Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside = 0);

// Tests: called after every row the decoder asks libpng for, with the
// interlace pass (0 for a plain image) and the image row; nullptr for none.
// Not for use while a decode runs.
void set_png_row_observer(void (*observer)(int pass, std::uint32_t row));

// libpng's two row buffers for a width (the row being filtered and the
// previous one, each at most 8 bytes a pixel whatever the transformations).
std::uint64_t png_row_buffer_bytes(std::uint32_t width);

}  // namespace mirevale::printing
