// The fast 80 mm image path: a Base64 image printed at most 512 dots wide.
// Printers whose names mark them as fast / 80 mm / thermal / receipt printers
// get a line-by-line job (one raster command per row); the others get the
// banded job of write_escpos_raster_streaming. A failed line-by-line print is
// retried once with the banded job.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printing/image.h"
#include "printing/image_print.h"
#include "support/result.h"

namespace mirevale::printing {

// Tested in this order as substrings of the lower-cased name.
inline constexpr std::array<std::string_view, 7> FAST_PRINTER_MARKERS{"pos80",   "80mm",    "fast",     "thermal",
                                                                      "receipt", "thermal80", "80"};
inline constexpr std::chrono::milliseconds ROW_PAUSE_MS{2};

bool is_fast_printer_name(const std::string& printer);

// ESC @, ESC ! 0, ESC a 0, one raster command per row of the narrowed
// black-and-white image (pausing ROW_PAUSE_MS after each through the pause
// hook of raster.h), ESC d 3, GS V 0.
std::vector<std::uint8_t> build_line_by_line_job(const DecodedImage& image);

// Errors: "Failed to decode base64 image: {error}", "Failed to load image:
// {error}", "Failed to print image to 80mm printer: {error}", "Both fast and
// standard approaches failed: {error} / {error2}". Blocks for the encoding
// with its pauses and one or two print runs; run it on the blocking pool.
Status print_image_to_80mm_fast_printer_sync(const std::string& printer, const std::string& base64);
Status print_image_to_80mm_fast_printer_with(const std::string& printer, const std::string& base64,
                                             const RawSender& send);

}  // namespace mirevale::printing
