// Helpers shared by the image tests: small images built in memory, image files
// encoded by Qt's writers, and the log lines written since a test began.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "printing/image.h"

namespace mirevale::testing {

// An 8-bit RGBA image whose pixel (x, y) is `colour(x, y)`.
printing::DecodedImage make_rgba(std::uint32_t width, std::uint32_t height,
                                 const std::function<printing::Rgba8(std::uint32_t, std::uint32_t)>& colour);
// An 8-bit gray image filled with one level.
printing::DecodedImage make_gray(std::uint32_t width, std::uint32_t height, std::uint8_t level);

// The image file Qt's writer makes for `format` ("png", "gif", "bmp", "webp",
// "tiff", "ico", "jpeg") from an RGBA image; empty when the writer fails.
std::vector<std::uint8_t> encode_file(const printing::DecodedImage& rgba, const char* format);

std::string to_base64(const std::vector<std::uint8_t>& bytes);

// Log messages (time stamp removed), oldest first.
std::vector<std::string> log_messages();

std::string hex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> from_hex(const std::string& text);

}  // namespace mirevale::testing
