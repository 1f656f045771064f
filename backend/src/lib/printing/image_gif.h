// GIF through giflib, composited here. Only the first frame prints (an
// animation's later frames are never read); it is drawn on a screen whose
// every other pixel is transparent white, so what no frame draws prints as
// paper on either print path, never as dots.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// "The image data goes on past its last pixel"
extern const char* const kGifDataPastFrameText;
// "The image has no pixels on its screen"
extern const char* const kGifNothingOnScreenText;

// Decodes `bytes` and hands the screen to `sink`: rgb8 when the first frame
// covers the screen with opaque pixels, rgba8 otherwise. Refused before any
// pixel is decoded: a screen whose image here, or whose rows and `job` in the
// program, would pass IMAGE_MEMORY_LIMIT_BYTES (too_large_text); a frame that
// covers no pixel of the screen; a minimum code size outside 1..8. Refused
// while decoding: a file or a frame's data that ends before the frame's last
// visible pixel (kDataEndsEarlyText); more LZW data after the frame's last
// pixel than that pixel can need (kGifDataPastFrameText), found from the
// sub-block lengths before the last row is decoded.
Status decode_gif(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
