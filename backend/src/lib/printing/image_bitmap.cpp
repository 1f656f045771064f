#include "printing/image_bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace mirevale::printing {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// One colour channel of a 16- or 32-bit pixel: its bits and their scale to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;  // the largest value the channel holds (0: no such channel)

    static bool make(std::uint32_t mask, Channel& out) {
        out = {};
        if (mask == 0) return true;
        out.mask = mask;
        out.shift = std::countr_zero(mask);
        const std::uint32_t value = mask >> out.shift;
        if ((value & (value + 1)) != 0) return false;  // not one run of bits
        out.max = value;
        return true;
    }
    // A narrow channel's bits as the top bits of 8 (31 of 5 bits is 248);
    // a wider one scaled and rounded like every other sample past 8 bits
    // (16 bits: (v * 255 + 32767) / 65535).
    std::uint8_t of(std::uint32_t pixel) const {
        if (max == 0) return 0;
        const std::uint32_t v = (pixel & mask) >> shift;
        const int bits = std::popcount(max);
        if (bits > 8) return std::uint8_t((std::uint64_t(v) * 255 + max / 2) / max);
        return std::uint8_t(v << (8 - bits));
    }
};

struct Bitmap {
    std::uint32_t width = 0, height = 0;
    bool top_down = false;
    std::uint32_t bits = 0, compression = 0;
    std::vector<std::array<std::uint8_t, 3>> palette;  // R, G, B
    Channel red, green, blue, alpha;
    std::size_t data_at = 0;
    std::size_t stride = 0;
};

const char* const kHeaderKindText = "The image header is of an unknown kind";

// Where a DIB's fields lie: after a BMP's 14-byte file header, or at the
// start of an icon's image, whose height counts the colour rows and then as
// many rows of its AND mask.
struct DibPlace {
    std::size_t at = 14;
    bool icon = false;
};

Result<Bitmap> read_headers(std::span<const std::uint8_t> bytes, DibPlace place = {}) {
    const std::size_t at = place.at;
    if (bytes.size() < at + 4) return make_error(kDataEndsEarlyText);
    const std::uint32_t header = le32(bytes, at);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 && header != 124) {
        return make_error(kHeaderKindText);
    }
    if (bytes.size() < at + std::size_t(header)) return make_error(kDataEndsEarlyText);
    Bitmap bmp;
    std::size_t palette_at = at + std::size_t(header);
    std::size_t entry = 4;
    std::uint32_t colours_used = 0;
    std::array<std::uint32_t, 4> masks{};
    if (header == 12) {
        bmp.width = le16(bytes, at + 4);
        bmp.height = le16(bytes, at + 6);
        bmp.bits = le16(bytes, at + 10);
        entry = 3;
    } else {
        const std::int64_t w = std::int32_t(le32(bytes, at + 4));
        const std::int64_t h = std::int32_t(le32(bytes, at + 8));
        if (w <= 0 || h == 0) return make_error("The image has no pixels");
        bmp.width = std::uint32_t(w);
        bmp.height = std::uint32_t(std::abs(h));
        bmp.top_down = h < 0;
        bmp.bits = le16(bytes, at + 14);
        bmp.compression = le32(bytes, at + 16);
        colours_used = le32(bytes, at + 32);
        // The masks follow a 40-byte header, or are part of a longer one.
        std::size_t masks_at = at + 40;
        std::size_t mask_count = header >= 56 ? 4 : header >= 52 ? 3 : 0;
        if (header == 40 && bmp.compression == kBitFields) mask_count = 3, palette_at += 12;
        if (header == 40 && bmp.compression == kAlphaBitFields) mask_count = 4, palette_at += 16;
        if (bytes.size() < masks_at + 4 * mask_count) return make_error(kDataEndsEarlyText);
        for (std::size_t i = 0; i < mask_count; ++i) masks[i] = le32(bytes, masks_at + 4 * i);
    }
    if (place.icon) {
        // Stored bottom-up, uncompressed, colour rows over mask rows.
        if (bmp.top_down || bmp.compression != kRgb) return make_error("The image uses an encoding this program does not read");
        bmp.height /= 2;
    }
    if (bmp.width == 0 || bmp.height == 0) return make_error("The image has no pixels");
    const std::uint32_t bits = bmp.bits;
    const std::uint32_t comp = bmp.compression;
    const bool known = (comp == kRgb && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                       (comp == kRle8 && bits == 8) || (comp == kRle4 && bits == 4) ||
                       ((comp == kBitFields || comp == kAlphaBitFields) && (bits == 16 || bits == 32));
    if (!known) return make_error("The image uses an encoding this program does not read");
    if ((comp == kRle8 || comp == kRle4) && bmp.top_down) return make_error("The image uses an encoding this program does not read");

    std::size_t colours = 0;
    if (bits <= 8) {
        colours = colours_used != 0 ? colours_used : (std::size_t(1) << bits);
        if (colours > (std::size_t(1) << bits)) colours = std::size_t(1) << bits;
        if (add_sizes(palette_at, multiply_sizes(colours, entry)) > bytes.size()) return make_error(kDataEndsEarlyText);
        for (std::size_t i = 0; i < colours; ++i) {
            const std::uint8_t* p = bytes.data() + palette_at + i * entry;
            bmp.palette.push_back({p[2], p[1], p[0]});
        }
    }
    if (place.icon) {
        // An icon's pixels follow its palette; it has no offset field.
        bmp.data_at = palette_at + colours * entry;
    } else {
        bmp.data_at = le32(bytes, 10);
        if (bmp.data_at < palette_at + colours * entry) return make_error("The image data starts inside its header");
    }

    if (bits == 16 || bits == 32) {
        if (comp == kRgb) {
            masks = bits == 16 ? std::array<std::uint32_t, 4>{0x7C00, 0x03E0, 0x001F, 0}
                               : std::array<std::uint32_t, 4>{0xFF0000, 0x00FF00, 0x0000FF, 0};
            // An icon's fourth byte is its alpha.
            if (place.icon && bits == 32) masks[3] = 0xFF000000u;
        }
        if (comp == kBitFields) masks[3] = header >= 56 ? masks[3] : 0;
        // No colour bits at all: every pixel would print black from nothing the file holds.
        if (masks[0] == 0 && masks[1] == 0 && masks[2] == 0) return make_error("The image's colour masks are not valid");
        const std::uint32_t limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
        bool valid = Channel::make(masks[0], bmp.red) && Channel::make(masks[1], bmp.green) &&
                     Channel::make(masks[2], bmp.blue) && Channel::make(masks[3], bmp.alpha);
        for (std::uint32_t m : masks) valid = valid && (m & ~limit) == 0;
        if (!valid) return make_error("The image's colour masks are not valid");
    }
    bmp.stride = std::size_t((multiply_sizes(bmp.width, bits) + 31) / 32 * 4);
    return bmp;
}

PixelLayout layout_of(const Bitmap& bmp) { return bmp.alpha.max != 0 ? PixelLayout::rgba8 : PixelLayout::rgb8; }

// The palette indices of an RLE bitmap, rows bottom to top as stored. Every
// index is written, or the file is refused.
Status decode_rle(std::span<const std::uint8_t> bytes, const Bitmap& bmp, PixelBuffer& out) {
    const bool four = bmp.compression == kRle4;
    const std::size_t width = bmp.width, height = bmp.height;
    std::size_t at = bmp.data_at, x = 0, y = 0;
    const std::size_t colours = bmp.palette.size();
    auto put = [&](std::uint8_t index) {
        out[y * width + x++] = index;
        return index < colours;
    };
    const Status bad_colour = make_error("The image refers to a colour its palette does not hold");
    while (y < height) {
        if (x == width && y + 1 == height) break;  // every pixel written: what follows changes nothing
        if (at + 2 > bytes.size()) return make_error(kDataEndsEarlyText);
        const std::uint8_t count = bytes[at], value = bytes[at + 1];
        at += 2;
        if (count != 0) {
            if (x + count > width) return make_error("The image data runs past the end of a row");
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t index = four ? std::uint8_t(i % 2 == 0 ? value >> 4 : value & 0x0F) : value;
                if (!put(index)) return bad_colour;
            }
        } else if (value == 0) {  // end of row
            if (x != width) return make_error(kDataEndsEarlyText);
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap, before its last pixel
            return make_error(kDataEndsEarlyText);
        } else if (value == 2) {  // a jump leaves the pixels it passes unwritten
            if (at + 2 > bytes.size()) return make_error(kDataEndsEarlyText);
            if (bytes[at] != 0 || bytes[at + 1] != 0) return make_error("The image data skips pixels it never writes");
            at += 2;
        } else {  // a literal run, padded to a 16-bit boundary
            std::size_t stored = four ? (std::size_t(value) + 1) / 2 : value;
            stored += stored & 1;
            if (at + stored > bytes.size()) return make_error(kDataEndsEarlyText);
            if (x + value > width) return make_error("The image data runs past the end of a row");
            for (std::size_t i = 0; i < value; ++i) {
                const std::uint8_t b = bytes[at + (four ? i / 2 : i)];
                const std::uint8_t index = four ? std::uint8_t(i % 2 == 0 ? b >> 4 : b & 0x0F) : b;
                if (!put(index)) return bad_colour;
            }
            at += stored;
        }
    }
    return ok_status();
}

constexpr std::size_t kStripBytes = 1 << 20;

// The rows of a bitmap whose headers are read, handed to `sink`. An icon's
// pixels come as rgba8: transparent white where its AND mask leaves no
// colour (what prints there is paper); at 32 bits its alpha channel beside
// the colour as stored, however transparent.
Status send_bitmap(std::span<const std::uint8_t> bytes, const Bitmap& bmp, ImageJob job, const ImageRowSink& sink, bool icon) {
    const bool rle = bmp.compression == kRle8 || bmp.compression == kRle4;
    const PixelLayout layout = icon ? PixelLayout::rgba8 : layout_of(bmp);
    // An icon's mask: one bit a pixel, rows padded to four bytes, after the colour rows.
    const bool masked = icon && bmp.bits < 32;
    const std::size_t mask_stride = std::size_t((std::uint64_t(bmp.width) + 31) / 32 * 4);
    const std::uint64_t mask_at = add_sizes(bmp.data_at, multiply_sizes(bmp.stride, icon ? bmp.height : 0));
    const std::uint64_t pixels = multiply_sizes(bmp.width, bmp.height);
    const std::uint64_t whole = add_sizes(add_sizes(multiply_sizes(pixels, bytes_per_pixel(layout)), rle ? pixels : 0),
                                          job_bytes(job, bmp.width, bmp.height));
    if (whole > IMAGE_MEMORY_LIMIT_BYTES) return make_error(too_large_text(bmp.width, bmp.height));
    if (!rle && add_sizes(bmp.data_at, multiply_sizes(bmp.stride, bmp.height)) > bytes.size()) {
        return make_error(kDataEndsEarlyText);
    }
    if (masked && add_sizes(mask_at, multiply_sizes(mask_stride, bmp.height)) > bytes.size()) {
        return make_error(kDataEndsEarlyText);
    }
    try {
        PixelBuffer indices;
        if (rle) {
            indices.resize(std::size_t(pixels));
            fill_unwritten(indices.data(), indices.size());
            const Status whole_bitmap = decode_rle(bytes, bmp, indices);
            if (!whole_bitmap) return whole_bitmap;
        }
        const std::size_t bpp = bytes_per_pixel(layout);
        const std::size_t row_bytes = std::size_t(bmp.width) * bpp;
        const std::size_t rows_per_strip = std::max<std::size_t>(1, kStripBytes / row_bytes);
        const std::size_t colours = bmp.palette.size();
        if (!rle && bmp.bits <= 8 && colours < (std::size_t(1) << bmp.bits)) {
            // Checked before the first row goes out: a refusal after it
            // could only cut the image short.
            for (std::uint32_t y = 0; y < bmp.height; ++y) {
                const std::uint8_t* in = bytes.data() + bmp.data_at + std::size_t(y) * bmp.stride;
                for (std::uint32_t x = 0; x < bmp.width; ++x) {
                    const std::uint32_t index = bmp.bits == 8   ? in[x]
                                                : bmp.bits == 4 ? (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F
                                                                : (in[x / 8] >> (7 - x % 8)) & 1;
                    if (index >= colours) return make_error("The image refers to a colour its palette does not hold");
                }
            }
        }
        const bool bytewise = bmp.bits == 32 && bmp.red.mask == 0xFF0000u && bmp.green.mask == 0xFF00u &&
                              bmp.blue.mask == 0xFFu && (bmp.alpha.mask == 0 || bmp.alpha.mask == 0xFF000000u);
        if (!sink.begin(bmp.width, bmp.height, layout)) return make_error("The image could not be passed on");
        PixelBuffer strip;
        for (std::uint32_t first = 0; first < bmp.height; first += std::uint32_t(rows_per_strip)) {
            const std::uint32_t count = std::uint32_t(std::min<std::size_t>(rows_per_strip, bmp.height - first));
            strip.resize(row_bytes * count);
            fill_unwritten(strip.data(), strip.size());
            for (std::uint32_t r = 0; r < count; ++r) {
                const std::size_t stored_row = bmp.top_down ? first + r : bmp.height - 1 - (first + r);
                std::uint8_t* out = strip.data() + row_bytes * r;
                // RLE rows come from the indices; the others from the file, which holds them all.
                const std::uint8_t* in = rle ? nullptr : bytes.data() + bmp.data_at + stored_row * bmp.stride;
                for (std::uint32_t x = 0; x < bmp.width; ++x, out += bpp) {
                    if (bmp.bits <= 8) {
                        std::uint32_t index;
                        if (rle) index = indices[stored_row * bmp.width + x];
                        else if (bmp.bits == 8) index = in[x];
                        else if (bmp.bits == 4) index = (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
                        else index = (in[x / 8] >> (7 - x % 8)) & 1;
                        if (index >= colours) return make_error("The image refers to a colour its palette does not hold");
                        std::memcpy(out, bmp.palette[index].data(), 3);
                    } else if (bmp.bits == 24) {
                        const std::uint8_t* p = in + std::size_t(x) * 3;
                        out[0] = p[2], out[1] = p[1], out[2] = p[0];
                    } else if (bytewise) {
                        // Blue, green, red (and alpha) a byte each: no shifts needed.
                        const std::uint8_t* p = in + std::size_t(x) * 4;
                        out[0] = p[2], out[1] = p[1], out[2] = p[0];
                        if (bpp == 4) out[3] = p[3];
                    } else {
                        const std::uint32_t v = bmp.bits == 16 ? le16(bytes, bmp.data_at + stored_row * bmp.stride + x * 2)
                                                               : le32(bytes, bmp.data_at + stored_row * bmp.stride + x * 4);
                        out[0] = bmp.red.of(v), out[1] = bmp.green.of(v), out[2] = bmp.blue.of(v);
                        if (bpp == 4) out[3] = bmp.alpha.of(v);
                    }
                    if (masked) {
                        // The AND mask has no colour of its own: what it leaves out is paper.
                        const std::uint8_t bit = bytes[mask_at + stored_row * mask_stride + x / 8] >> (7 - x % 8) & 1;
                        out[3] = bit != 0 ? 0 : 255;
                        if (bit != 0) std::memset(out, 255, 3);
                    }
                }
            }
            if (!sink.rows(strip.data(), strip.size())) return make_error("The image could not be passed on");
        }
        return ok_status();
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory");
    }
}

}  // namespace

Status decode_bmp(std::span<const std::uint8_t> bytes, ImageJob job, const ImageRowSink& sink) {
    auto headers = read_headers(bytes);
    if (!headers) return make_error(headers.error());
    return send_bitmap(bytes, headers.value(), job, sink, false);
}

Status decode_icon_bitmap(std::span<const std::uint8_t> dib, ImageJob job, const ImageRowSink& sink) {
    auto headers = read_headers(dib, {0, true});
    if (!headers) return make_error(headers.error());
    return send_bitmap(dib, headers.value(), job, sink, true);
}

}  // namespace mirevale::printing
