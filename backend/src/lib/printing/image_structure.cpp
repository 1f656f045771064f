#include "printing/image_structure.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace mirevale::printing {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

}  // namespace

Result<IcoImage> check_ico(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6) return make_error(kDataEndsEarlyText);
    if (le16(bytes, 4) == 0) return make_error("The icon file holds no images");
    if (bytes.size() < 6 + 16) return make_error(kDataEndsEarlyText);
    const std::uint32_t size = le32(bytes, 6 + 8);
    const std::uint32_t offset = le32(bytes, 6 + 12);
    if (offset >= bytes.size()) return make_error(kDataEndsEarlyText);
    IcoImage image;
    image.data = bytes.subspan(offset, std::min<std::size_t>(size, bytes.size() - offset));
    static constexpr std::uint8_t png_magic[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    image.png = image.data.size() >= 8 && std::equal(std::begin(png_magic), std::end(png_magic), image.data.begin());
    if (image.png) return image;
    // A bitmap without its file header; its height counts the mask rows too.
    const std::span<const std::uint8_t> rest = bytes.subspan(offset);
    if (rest.size() < 40) return make_error(kDataEndsEarlyText);
    const std::uint64_t header = le32(rest, 0);
    const std::uint64_t width = std::uint64_t(std::abs(std::int64_t(std::int32_t(le32(rest, 4)))));
    const std::uint64_t height = std::uint64_t(std::abs(std::int64_t(std::int32_t(le32(rest, 8))))) / 2;
    const std::uint64_t bits = le16(rest, 14);
    std::uint64_t colours = bits <= 8 ? (le32(rest, 32) != 0 ? le32(rest, 32) : (std::uint64_t(1) << bits)) : 0;
    const std::uint64_t stride = (multiply_sizes(width, bits) + 31) / 32 * 4;
    const std::uint64_t needed = add_sizes(add_sizes(header, multiply_sizes(colours, 4)), multiply_sizes(stride, height));
    if (needed > rest.size()) return make_error(kDataEndsEarlyText);
    return image;
}

}  // namespace mirevale::printing
