// What the image readers share with the rest of image.h: format recognition
// by leading bytes, the texts every reader refuses with, and the one 16-to-8-bit
// rule. Apart from image.cpp so that the decoder process, which links the
// readers alone (no Qt, no printing library), has them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

#include "printing/image.h"

namespace mirevale::printing {

const char* const kUnknownFormatText = "The image format could not be determined";
const char* const kDataEndsEarlyText = "The image data ends too early";

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
    if (bytes.size() < at + prefix.size()) return false;
    return std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t png_magic[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    auto has = [&](std::initializer_list<std::uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (bytes.size() >= 8 && std::equal(std::begin(png_magic), std::end(png_magic), bytes.begin()))
        return ImageFormat::png;
    if (has({0xFF, 0xD8, 0xFF})) return ImageFormat::jpeg;
    if (starts_with(bytes, "GIF89a") || starts_with(bytes, "GIF87a")) return ImageFormat::gif;
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::webp;
    if (has({'M', 'M', 0x00, 0x2A}) || has({'I', 'I', 0x2A, 0x00})) return ImageFormat::tiff;
    if (starts_with(bytes, "DDS ")) return ImageFormat::dds;
    if (starts_with(bytes, "BM")) return ImageFormat::bmp;
    if (has({0x00, 0x00, 0x01, 0x00})) return ImageFormat::ico;
    if (starts_with(bytes, "#?RADIANCE")) return ImageFormat::hdr;
    if (has({0x76, 0x2F, 0x31, 0x01})) return ImageFormat::openexr;
    if (starts_with(bytes, "qoif")) return ImageFormat::qoi;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') return ImageFormat::pnm;
    if (starts_with(bytes, "farbfeld")) return ImageFormat::farbfeld;
    if (starts_with(bytes, "ftypavif", 4)) return ImageFormat::avif;
    return ImageFormat::unknown;
}

std::uint8_t sample16_to_8(std::uint16_t v) { return std::uint8_t((std::uint32_t(v) * 255u + 32767u) / 65535u); }

}  // namespace mirevale::printing
