// WebP through libwebp (and its demuxer, for the frames of an animation).
// Only the first frame prints; it is decoded straight into its place on a
// canvas whose every other pixel is transparent white, so what it does not
// cover prints as paper, as with GIF.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "printing/image_readers.h"
#include "support/result.h"

namespace mirevale::printing {

// Decodes `bytes` and hands the canvas to `sink`: rgb8 when the first frame
// covers it without alpha, rgba8 otherwise. Refused before any pixel: a
// canvas whose image here (with the frame libwebp may hold beside it) and
// whose rows and `job` in the program would pass IMAGE_MEMORY_LIMIT_BYTES
// (too_large_text). kDataEndsEarlyText when the file, or the first frame's
// data, ends before its last pixel: libwebp and its demuxer say so.
Status decode_webp(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink);

}  // namespace mirevale::printing
