// ESC/POS raster encoders (GS v 0): pictures into the bytes of one print job.
// Neither touches a printer; callers send the finished buffer through
// print_raw_data_to_printer_sync.
//
//  - convert_bitmap_to_esc_pos: one raster command per dot row, exactly as wide
//    as the bitmap; convert_image_to_esc_pos gives the same bytes straight from
//    a decoded image (the thermal image path).
//  - write_escpos_raster_streaming: narrows to at most 512 dots, thresholds with
//    to_bw_luma and appends bands of up to 24 rows (the fast 80 mm path).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "printing/image.h"
#include "support/result.h"

namespace mirevale::printing {

inline constexpr std::uint32_t MAX_RASTER_WIDTH_DOTS = 512;
inline constexpr std::uint32_t RASTER_BAND_ROWS = 24;
inline constexpr std::chrono::milliseconds BAND_PAUSE_MS{8};

// xL/xH hold at most 65,535 bytes per row.
inline constexpr std::size_t MAX_BITMAP_WIDTH_DOTS = 65535 * 8;

inline constexpr std::uint8_t ESC_LEFT_MARGIN_ZERO[] = {0x1B, 0x6C, 0x00};
inline constexpr std::uint8_t ESC_RIGHT_MARGIN_ZERO[] = {0x1B, 0x51, 0x00};

// Rows of dots, top to bottom; true prints a dot. Every row is as long as the first.
using DotBitmap = std::vector<std::vector<bool>>;

// One raster job with one command per row, prefixed by init, justification and
// margins, ending in a full cut. Prints and logs three progress lines (none for
// an empty bitmap, whose job is just ESC @). A bitmap wider than
// MAX_BITMAP_WIDTH_DOTS cannot be expressed in the command's width bytes and is
// refused with an error text before anything is printed or logged.
Result<std::vector<std::uint8_t>> convert_bitmap_to_esc_pos(const DotBitmap& bitmap);

// convert_bitmap_to_esc_pos(convert_image_to_monochrome(to_rgb8(image))), the
// same bytes, log lines and refusal, built in one pass over each pixel row
// into a buffer of the job's exact size.
Result<std::vector<std::uint8_t>> convert_image_to_esc_pos(const DecodedImage& image);

// Appends the banded job for `image` to `out` (bytes already there stay put),
// pausing BAND_PAUSE_MS after each band through the pause hook. Silent; cannot fail.
void write_escpos_raster_streaming(const DecodedImage& image, std::vector<std::uint8_t>& out);

// The width both 512-dot jobs print at: min(width, 512) rounded down to a multiple of 8.
std::uint32_t narrowed_width(std::uint32_t width);

// The 512-dot jobs' view of an image: narrowed to narrowed_width (height by the
// same ratio, nearest-neighbour, see image.h; unchanged when the width already
// fits) and thresholded with to_bw_luma, one packed row at a time: the same
// dots as scaling first and thresholding after, without either copy.
class NarrowedImage {
public:
    explicit NarrowedImage(const DecodedImage& image);
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t bytes_per_row() const { return (std::size_t(width_) + 7) / 8; }
    // Writes bytes_per_row() bytes of output row j.
    void pack_row(std::uint32_t j, std::uint8_t* out) const;

private:
    const DecodedImage& image_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint32_t> columns_;  // empty when nothing is narrowed
};

// Appends 1D 76 30 00 xL xH yL yH for `bytes_per_row` and `rows` (rows < 256 here).
void append_raster_header(std::vector<std::uint8_t>& out, std::size_t bytes_per_row, std::size_t rows);

// The pauses of the streaming encoders go through one process-wide hook so a
// benchmark can measure encoding alone. Products keep the default, which
// sleeps the calling thread; a null hook means "no pause".
using PauseHook = void (*)(std::chrono::milliseconds);
void set_pause_hook(PauseHook hook);
void default_pause(std::chrono::milliseconds duration);
void pause_for(std::chrono::milliseconds duration);

}  // namespace mirevale::printing
