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

// Bits of a GIF frame's LZW data, least significant first, across its sub-blocks.
class SubBlockBits {
public:
    SubBlockBits(std::span<const std::uint8_t> bytes, std::size_t at) : bytes_(bytes), at_(at) {}

    // False when the data has no more bits: `cut` says whether the file ended
    // before the terminating empty sub-block.
    bool read(int count, std::uint32_t& code) {
        while (held_ < count) {
            if (left_in_block_ == 0) {
                if (at_ >= bytes_.size()) {
                    cut_ = true;
                    return false;
                }
                left_in_block_ = bytes_[at_++];
                if (left_in_block_ == 0) return false;
            }
            if (at_ >= bytes_.size()) {
                cut_ = true;
                return false;
            }
            bits_ |= std::uint64_t(bytes_[at_++]) << held_;
            held_ += 8;
            --left_in_block_;
        }
        code = std::uint32_t(bits_ & ((1u << count) - 1));
        bits_ >>= count;
        held_ -= count;
        return true;
    }
    bool cut() const { return cut_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_;
    std::size_t left_in_block_ = 0;
    std::uint64_t bits_ = 0;
    int held_ = 0;
    bool cut_ = false;
};

// Pixels an LZW stream yields, up to `wanted`.
std::uint64_t lzw_pixels(SubBlockBits& bits, int min_code_size, std::uint64_t wanted) {
    const std::uint32_t clear = 1u << min_code_size;
    const std::uint32_t end = clear + 1;
    std::array<std::uint32_t, 4096> length{};
    for (std::uint32_t i = 0; i < clear; ++i) length[i] = 1;
    std::uint32_t next = clear + 2;
    int size = min_code_size + 1;
    std::int64_t previous = -1;
    std::uint64_t pixels = 0;
    std::uint32_t code = 0;
    while (pixels < wanted && bits.read(size, code)) {
        if (code == clear) {
            next = clear + 2;
            size = min_code_size + 1;
            previous = -1;
            continue;
        }
        if (code == end) break;
        std::uint32_t out;
        if (code < clear) {
            out = 1;
        } else if (code < next && code > end) {
            out = length[code];
        } else if (code == next && previous >= 0) {
            out = length[std::size_t(previous)] + 1;
        } else {
            break;  // a code the table does not hold yet: nothing after it decodes
        }
        if (previous >= 0 && next < 4096) {
            length[next++] = length[std::size_t(previous)] + 1;
            if (next == (1u << size) && size < 12) ++size;
        }
        previous = code;
        pixels += out;
    }
    return pixels;
}

std::size_t skip_sub_blocks(std::span<const std::uint8_t> bytes, std::size_t at) {
    while (at < bytes.size() && bytes[at] != 0) at += std::size_t(bytes[at]) + 1;
    return at + 1;  // past the terminator (or past the end when cut)
}

}  // namespace

GifLayout gif_screen(std::span<const std::uint8_t> bytes) {
    GifLayout layout;
    layout.screen_width = le16(bytes, 6);
    layout.screen_height = le16(bytes, 8);
    std::size_t at = 13;
    if ((bytes[10] & 0x80) != 0) at += 3 * (std::size_t(2) << (bytes[10] & 0x07));
    while (at + 1 < bytes.size() && bytes[at] == 0x21) {
        const std::uint8_t label = bytes[at + 1];
        at += 2;
        if (label == 0xF9 && at + 1 < bytes.size() && bytes[at] >= 1) {
            layout.first_frame_restores = ((bytes[at + 1] >> 2) & 0x07) == 3;
        }
        at = skip_sub_blocks(bytes, at);
    }
    return layout;
}

Status check_gif(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 13) return make_error(kDataEndsEarlyText);
    std::size_t at = 13;
    if ((bytes[10] & 0x80) != 0) at += 3 * (std::size_t(2) << (bytes[10] & 0x07));
    while (at < bytes.size()) {
        const std::uint8_t introducer = bytes[at];
        if (introducer == 0x2C) {
            if (at + 10 > bytes.size()) break;
            const std::uint64_t width = le16(bytes, at + 5);
            const std::uint64_t height = le16(bytes, at + 7);
            const std::uint8_t flags = bytes[at + 9];
            at += 10;
            if ((flags & 0x80) != 0) at += 3 * (std::size_t(2) << (flags & 0x07));
            if (at >= bytes.size()) break;
            const int min_code_size = bytes[at++];
            // Out of the range the format allows: Qt's reader refuses it itself.
            if (min_code_size < 1 || min_code_size > 11) return ok_status();
            SubBlockBits bits(bytes, at);
            if (lzw_pixels(bits, min_code_size, width * height) < width * height) return make_error(kDataEndsEarlyText);
            return ok_status();
        }
        if (introducer != 0x21 || at + 1 >= bytes.size()) break;
        at = skip_sub_blocks(bytes, at + 2);
    }
    // A trailer (or anything else) before any frame: Qt's reader finds no
    // image and says so; a file that simply stops is cut short.
    if (at >= bytes.size()) return make_error(kDataEndsEarlyText);
    return ok_status();
}

namespace {

// BI_RLE8 (1) and BI_RLE4 (2) from `at`: complete when the row past the last,
// or the end-of-bitmap marker on the last row, comes before the file ends. A
// marker that ends the bitmap rows before that leaves them for the reader to
// fill in.
bool rle_complete(std::span<const std::uint8_t> bytes, std::size_t at, bool four_bit, std::uint64_t rows) {
    std::uint64_t y = 0;
    while (y < rows) {
        if (at + 2 > bytes.size()) return false;
        const std::uint8_t count = bytes[at];
        const std::uint8_t value = bytes[at + 1];
        at += 2;
        if (count != 0) continue;
        if (value == 0) {
            ++y;
        } else if (value == 1) {
            return y + 1 >= rows;
        } else if (value == 2) {
            if (at + 2 > bytes.size()) return false;
            y += bytes[at + 1];
            at += 2;
        } else {
            std::size_t run = four_bit ? (std::size_t(value) + 1) / 2 : value;
            run += run & 1;  // each run is padded to a 16-bit boundary
            if (at + run > bytes.size()) return false;
            at += run;
        }
    }
    return true;
}

}  // namespace

Status check_bmp(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 18) return make_error(kDataEndsEarlyText);
    const std::uint32_t offset = le32(bytes, 10);
    const std::uint32_t header = le32(bytes, 14);
    if (bytes.size() < 14 + std::uint64_t(std::max<std::uint32_t>(header, 12))) return make_error(kDataEndsEarlyText);
    std::uint64_t width, height, bits, compression = 0;
    if (header == 12) {
        width = le16(bytes, 18);
        height = le16(bytes, 20);
        bits = le16(bytes, 24);
    } else if (header >= 40) {
        const auto w = std::int32_t(le32(bytes, 18));
        const auto h = std::int32_t(le32(bytes, 22));
        width = std::uint64_t(std::abs(std::int64_t(w)));
        height = std::uint64_t(std::abs(std::int64_t(h)));
        bits = le16(bytes, 28);
        compression = le32(bytes, 30);
    } else {
        return ok_status();  // no header Qt's reader knows: it refuses the file itself
    }
    if (compression == 1 || compression == 2) {
        if (!rle_complete(bytes, offset, compression == 2, height)) return make_error(kDataEndsEarlyText);
        return ok_status();
    }
    if (compression != 0 && compression != 3 && compression != 6) return ok_status();
    const std::uint64_t stride = (multiply_sizes(width, bits) + 31) / 32 * 4;
    if (add_sizes(offset, multiply_sizes(stride, height)) > bytes.size()) return make_error(kDataEndsEarlyText);
    return ok_status();
}

Result<IcoImage> check_ico(std::span<const std::uint8_t> bytes) {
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
