// What a GIF, BMP or ICO file declares, read from its bytes before a decoder
// sees them. Qt's readers for these formats fill in whatever the data does not
// cover (with the background, index 0, or memory they never wrote), so these
// checks decide first whether the file holds every pixel of its image; they
// read no pixel and allocate nothing.
#pragma once

#include <cstdint>
#include <span>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

struct GifLayout {
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    // The first frame asks for what it covers to be restored after it
    // (disposal method 3): Qt's reader then keeps a 32-bit backing store.
    bool first_frame_restores = false;
};

// The screen and the first frame's disposal, from the blocks before the first
// frame (no pixel data is read). `bytes` holds at least the 13-byte header.
GifLayout gif_screen(std::span<const std::uint8_t> bytes);

// Walks the blocks up to the first frame and counts the pixels its LZW data
// yields (only code lengths are tracked). kDataEndsEarlyText when the file
// ends before the first frame or its data yields fewer pixels than the frame
// has. The count stops once the frame is full, so trailing data costs nothing.
Status check_gif(std::span<const std::uint8_t> bytes);

// Uncompressed rows must all be in the file; RLE data must reach its last row
// before the file ends (its end marker counts on the last row only).
// kDataEndsEarlyText otherwise.
Status check_bmp(std::span<const std::uint8_t> bytes);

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
