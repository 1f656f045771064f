// What an ICO file declares, read from its bytes before a decoder sees them:
// whether its first image is a PNG (decoded by our PNG decoder) and whether a
// bitmap image's rows are all there before its reader sees it. An icon
// directory of no entries holds no image. Reads no pixel and allocates nothing.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

// The first image of an icon file (the one a reader returns) and, for one
// stored as PNG, the bytes of that PNG.
struct IcoImage {
    bool png = false;
    std::span<const std::uint8_t> data;  // from the image's offset to the end of its entry
};

// kDataEndsEarlyText when the directory or the first image's data is cut
// short (for a bitmap image: its header, palette and colour rows).
Result<IcoImage> check_ico(std::span<const std::uint8_t> bytes);

}  // namespace mirevale::printing
