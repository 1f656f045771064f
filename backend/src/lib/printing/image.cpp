/*
 * Decodes image files by picking a decoder from their leading bytes. It then turns decoded pixels
 * of any layout into 8-bit RGB, dot flags or packed raster bytes under the two pixel rules, and
 * narrows images by nearest-neighbour sampling. PNG and JPEG decode in this process, and so does
 * an icon that holds a PNG; other recognised formats go to the decoder process. Row helpers work
 * on stack chunks of kChunkPixels: luma_samples or the monochrome flag loops write one flag byte
 * per pixel, and pack_in_chunks packs those eight to a byte. Eight-bit layouts take loops built to
 * vectorise, while 16-bit and float layouts go one pixel at a time through pixel_rgba8.
 */
#include "printing/image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "printing/image_decoder_process.h"
#include "printing/image_jpeg.h"
#include "printing/image_png.h"
#include "printing/image_readers.h"
#include "printing/image_structure.h"

namespace mirevale::printing {

namespace {

// Rounds to nearest: 0.5 gives 0.5 * 255 + 0.5 = 128.0, which becomes 128. The negated comparison
// sends negative values and NaN to 0, because every comparison with NaN is false.
std::uint8_t float_to_8(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return std::uint8_t(v * 255.0f + 0.5f);
}

// Loads through memcpy, so a pixel pointer needs no alignment. DecodedImage keeps 16-bit and float
// samples in native byte order, so no byte swap is needed here or in load_float.
std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float load_float(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// AVIF is refused with its own text before the general name check, so it never gets the
// unknown-format text. job and held_beside pass unchanged to whichever decoder runs, which counts
// them against IMAGE_MEMORY_LIMIT_BYTES.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, ImageJob job, std::uint64_t held_beside) {
    const ImageFormat format = sniff_image_format(bytes);
    if (format == ImageFormat::png) return decode_png(bytes, job, held_beside);
    if (format == ImageFormat::jpeg) return decode_jpeg(bytes, job, held_beside);
    if (format == ImageFormat::avif) return make_error("The image format AVIF is not supported");
    // P7 (PAM) has no decoder here; the other rare formats are refused like unknown content.
    if (format == ImageFormat::pnm && bytes[1] == '7') return make_error(kUnknownFormatText);
    // Formats for which decoder_format_name gives no name are refused here instead of going to the
    // decoder process.
    if (decoder_format_name(format) == nullptr) return make_error(kUnknownFormatText);
    if (format == ImageFormat::ico) {
        // An icon stored as PNG goes through our own PNG decoder, which
        // skips its text chunks and refuses its size from its header.
        auto ico = check_ico(bytes);
        if (!ico) return make_error(ico.error());
        // An icon whose image is not PNG falls through and goes to the decoder process as the
        // whole file, not as its extracted image.
        if (ico.value().png) return decode_png(ico.value().data, job, held_beside);
    }
    return decode_in_decoder_process(bytes, job, held_beside);
}

// The offset (y * width + x) * bpp is computed in size_t, so large images do not wrap 32-bit
// arithmetic. x and y must lie inside the image; nothing here checks them.
Rgba8 pixel_rgba8(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t bpp = bytes_per_pixel(image.layout);
    const std::uint8_t* p = image.data.data() + (std::size_t(y) * image.width + x) * bpp;
    switch (image.layout) {
        case PixelLayout::gray8:
            return {p[0], p[0], p[0], 255};
        case PixelLayout::gray16: {
            const std::uint8_t v = sample16_to_8(load16(p));
            return {v, v, v, 255};
        }
        case PixelLayout::rgb8:
            return {p[0], p[1], p[2], 255};
        case PixelLayout::rgba8:
            return {p[0], p[1], p[2], p[3]};
        case PixelLayout::rgba16:
            return {sample16_to_8(load16(p)), sample16_to_8(load16(p + 2)), sample16_to_8(load16(p + 4)),
                    sample16_to_8(load16(p + 6))};
        case PixelLayout::rgba32f:
            return {float_to_8(load_float(p)), float_to_8(load_float(p + 4)), float_to_8(load_float(p + 8)),
                    float_to_8(load_float(p + 12))};
    }
    // Reached only for a layout value outside the enumeration, and gives opaque black.
    return {0, 0, 0, 255};
}

// Three routes: rgb8 is copied whole, rgba8 drops every fourth byte in a straight loop, and every
// other layout goes pixel by pixel through pixel_rgba8, whose alpha is discarded too.
RgbImage to_rgb8(const DecodedImage& image) {
    RgbImage out;
    out.width = image.width;
    out.height = image.height;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    if (image.layout == PixelLayout::rgb8) {
        out.data.assign(image.data.begin(), image.data.end());
        return out;
    }
    out.data.resize(pixels * 3);
    std::uint8_t* dst = out.data.data();
    if (image.layout == PixelLayout::rgba8) {
        const std::uint8_t* src = image.data.data();
        for (std::size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
        return out;
    }
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x, dst += 3) {
            const Rgba8 p = pixel_rgba8(image, x, y);
            dst[0] = p.r;
            dst[1] = p.g;
            dst[2] = p.b;
        }
    }
    return out;
}

// Expects width * height * 3 bytes of data. Gray 128,128,128 weighs 128000, below 180000, so it
// gets a dot; gray 200,200,200 weighs 200000 and gets none.
std::vector<std::vector<bool>> convert_image_to_monochrome(const RgbImage& image) {
    std::vector<std::vector<bool>> rows(image.height, std::vector<bool>(image.width, false));
    const std::uint8_t* p = image.data.data();
    for (std::uint32_t y = 0; y < image.height; ++y) {
        auto& row = rows[y];
        for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
            const std::uint32_t weighted = 299u * p[0] + 587u * p[1] + 114u * p[2];
            if (weighted < MONOCHROME_THRESHOLD) row[x] = true;
        }
    }
    return rows;
}

namespace {

// Built twice, for AVX2 and for any x86-64, and picked when the program loads:
// the wider vectors roughly halve the time of the commonest loops.
#if defined(__x86_64__) && defined(__linux__)
#define MIREVALE_WIDE_VECTORS [[gnu::target_clones("avx2", "default")]]
#else
#define MIREVALE_WIDE_VECTORS
#endif

// 32-bit float throughout, in the order written; the library is built without
// contraction so no fused multiply-add changes a rounding. True for white.
inline bool luma_white(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    // Fully transparent pixels give a = 0 and k = 255, so every channel composites to 255 and the
    // pixel is white whatever its stored colour. Opaque pure red gives luma 0.299 * 255 = 76.245,
    // which becomes 76 and is black.
    const float a = static_cast<float>(alpha) / 255.0f;
    const float k = (1.0f - a) * 255.0f;
    auto composite = [&](std::uint8_t c) {
        const float v = std::clamp(static_cast<float>(c) * a + k, 0.0f, 255.0f);
        // Each composited channel is truncated to a whole number before the weighting, as an 8-bit
        // composite would be.
        return static_cast<float>(static_cast<int>(v));
    };
    const float r = composite(red);
    const float g = composite(green);
    const float b = composite(blue);
    const float luma = std::clamp((0.299f * r + 0.587f * g) + 0.114f * b, 0.0f, 255.0f);
    return static_cast<int>(luma) >= LUMA_WHITE_THRESHOLD;
}

// Opaque pixels: a = 1 and k = 0 make the composite the channel itself, exactly.
inline bool opaque_luma_white(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    // Adds in the same grouping as luma_white, so both functions agree on every opaque pixel.
    const float luma = (0.299f * static_cast<float>(red) + 0.587f * static_cast<float>(green)) +
                       0.114f * static_cast<float>(blue);
    return static_cast<int>(luma) >= LUMA_WHITE_THRESHOLD;
}

// out[i] = `white` or `black` for n contiguous pixels of an 8-bit layout.
// Without branches, so that the loops vectorise: the full rule gives the
// opaque shortcut's result for opaque pixels anyway.
MIREVALE_WIDE_VECTORS void luma_contiguous(PixelLayout layout, const std::uint8_t* pixels, std::uint32_t n,
                                           std::uint8_t* out, std::uint8_t white, std::uint8_t black) {
    // gray8 feeds one value to all three channels. Every layout but gray8 and rgb8 is read as four
    // bytes a pixel with alpha, so callers pass only 8-bit layouts.
    switch (layout) {
        case PixelLayout::gray8:
            for (std::uint32_t i = 0; i < n; ++i) out[i] = opaque_luma_white(pixels[i], pixels[i], pixels[i]) ? white : black;
            return;
        case PixelLayout::rgb8:
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint8_t* p = pixels + std::size_t(i) * 3;
                out[i] = opaque_luma_white(p[0], p[1], p[2]) ? white : black;
            }
            return;
        default:  // rgba8
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint8_t* p = pixels + std::size_t(i) * 4;
                out[i] = luma_white(p[0], p[1], p[2], p[3]) ? white : black;
            }
            return;
    }
}

// Rows are handled in chunks of this many pixels (flags, gathered pixels) on the stack.
constexpr std::uint32_t kChunkPixels = 512;

template <std::size_t Bpp>
void gather(const std::uint8_t* row, const std::uint32_t* columns, std::uint32_t n, std::uint8_t* out) {
    // A constant Bpp lets each memcpy become a fixed-size copy. Every listed column must lie
    // inside the row.
    for (std::uint32_t i = 0; i < n; ++i) std::memcpy(out + i * Bpp, row + std::size_t(columns[i]) * Bpp, Bpp);
}

void gather_pixels(std::size_t bpp, const std::uint8_t* row, const std::uint32_t* columns, std::uint32_t n,
                   std::uint8_t* out) {
    if (bpp == 1) return gather<1>(row, columns, n, out);
    if (bpp == 3) return gather<3>(row, columns, n, out);
    // Any bpp other than 1 or 3 is taken as 4.
    gather<4>(row, columns, n, out);
}

// out[i] = `white` or `black` for source column columns[i] (without a column
// table: first + i) of row y. Narrowed rows gather their pixels into a small
// contiguous buffer first, so the same vectorised loop serves both.
void luma_samples(const DecodedImage& image, std::uint32_t y, const std::uint32_t* columns, std::uint32_t first,
                  std::uint32_t count, std::uint8_t* out, std::uint8_t white, std::uint8_t black) {
    const std::size_t bpp = bytes_per_pixel(image.layout);
    const std::uint8_t* row = image.data.data() + std::size_t(y) * image.width * bpp;
    const bool eight_bit = image.layout == PixelLayout::gray8 || image.layout == PixelLayout::rgb8 ||
                           image.layout == PixelLayout::rgba8;
    // 16-bit and float layouts use the full compositing rule pixel by pixel, since their opaque
    // alpha comes through pixel_rgba8 as 255.
    if (!eight_bit) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const Rgba8 p = pixel_rgba8(image, columns != nullptr ? columns[i] : first + i, y);
            out[i] = luma_white(p.r, p.g, p.b, p.a) ? white : black;
        }
        return;
    }
    if (columns == nullptr) {
        luma_contiguous(image.layout, row + std::size_t(first) * bpp, count, out, white, black);
        return;
    }
    // The buffer holds kChunkPixels pixels of up to four bytes. Longer column lists go in chunks:
    // 1200 columns give 512, 512 and 176.
    std::uint8_t gathered[kChunkPixels * 4];
    for (std::uint32_t done = 0; done < count; done += kChunkPixels) {
        const std::uint32_t n = std::min(kChunkPixels, count - done);
        gather_pixels(bpp, row, columns + done, n, gathered);
        luma_contiguous(image.layout, gathered, n, out + done, white, black);
    }
}

}  // namespace

// Alpha 0 always gives 255, because the pixel composites to white.
std::uint8_t bw_luma_pixel(Rgba8 pixel) { return luma_white(pixel.r, pixel.g, pixel.b, pixel.a) ? 255 : 0; }

void bw_luma_row(const DecodedImage& image, std::uint32_t y, const std::uint32_t* columns, std::uint32_t count,
                 std::uint8_t* out) {
    // first is 0 because, without a column table, the row is read from column 0.
    luma_samples(image, y, columns, 0, count, out, 255, 0);
}

namespace {

// Each chunk of a row becomes one flag byte per pixel, then eight flags to a
// byte: splitting the two keeps each loop simple enough to vectorise.

// Eight flag bytes (0 or 1, the first at the lowest address) to one byte with
// the first flag in the most significant bit.
inline std::uint8_t pack_eight(const std::uint8_t* flags) {
    std::uint64_t v;
    std::memcpy(&v, flags, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    // The multiply gathers the low bit of each byte into the top byte, with the lowest-addressed
    // flag highest. On big-endian hosts the swap first puts the lowest-addressed flag in the low
    // byte, as a little-endian load does, so the bit order is the same on both. Flags
    // 1,0,0,0,0,0,0,1 give 0x81. Flags must be 0 or 1.
    return std::uint8_t((v * 0x8040201008040201ull) >> 56);
}

// Writes (count + 7) / 8 bytes. A tail of one to seven flags is copied into a zeroed block, so its
// unused bits are 0: 13 flags give two bytes, the second with its low three bits clear.
void pack_flags(const std::uint8_t* flags, std::uint32_t count, std::uint8_t* out) {
    std::uint32_t i = 0;
    for (; i + 8 <= count; i += 8) *out++ = pack_eight(flags + i);
    if (i < count) {
        std::uint8_t last[8] = {};
        std::memcpy(last, flags + i, count - i);
        *out = pack_eight(last);
    }
}

// Calls flag(first, n, flags) for successive chunks of the `count` outputs and
// packs what it writes (1 for a dot) into `out`.
template <typename Flags>
void pack_in_chunks(std::uint32_t count, std::uint8_t* out, Flags&& flag) {
    std::uint8_t flags[kChunkPixels];
    // first steps by 512, a multiple of 8, so out + first / 8 starts each chunk on a byte boundary
    // right after the previous chunk's bytes; only the last chunk can end mid-byte.
    for (std::uint32_t first = 0; first < count; first += kChunkPixels) {
        const std::uint32_t n = std::min(kChunkPixels, count - first);
        flag(first, n, flags);
        pack_flags(flags, n, out + first / 8);
    }
}

inline std::uint8_t monochrome_dot(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    // The same test as convert_image_to_monochrome, giving 1 for a dot.
    return (299u * r + 587u * g + 114u * b) < MONOCHROME_THRESHOLD ? 1 : 0;
}

template <std::size_t Bpp>
[[gnu::always_inline]] inline void monochrome_flags(const std::uint8_t* pixels, std::uint32_t n, std::uint8_t* flags) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = pixels + std::size_t(i) * Bpp;
        flags[i] = Bpp == 1 ? monochrome_dot(p[0], p[0], p[0]) : monochrome_dot(p[0], p[1], p[2]);
    }
}

// One entry point per pixel size, so the target clones are made for each specialised loop.
MIREVALE_WIDE_VECTORS void monochrome_flags_gray(const std::uint8_t* pixels, std::uint32_t n, std::uint8_t* flags) {
    monochrome_flags<1>(pixels, n, flags);
}
MIREVALE_WIDE_VECTORS void monochrome_flags_rgb(const std::uint8_t* pixels, std::uint32_t n, std::uint8_t* flags) {
    monochrome_flags<3>(pixels, n, flags);
}
MIREVALE_WIDE_VECTORS void monochrome_flags_rgba(const std::uint8_t* pixels, std::uint32_t n, std::uint8_t* flags) {
    monochrome_flags<4>(pixels, n, flags);
}

}  // namespace

// out must hold (width + 7) / 8 bytes. 8-bit layouts use the cloned flag loops; the others go
// through pixel_rgba8, and their alpha plays no part.
void pack_monochrome_row(const DecodedImage& image, std::uint32_t y, std::uint8_t* out) {
    const std::size_t bpp = bytes_per_pixel(image.layout);
    const std::uint8_t* row = image.data.data() + std::size_t(y) * image.width * bpp;
    pack_in_chunks(image.width, out, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* flags) {
        const std::uint8_t* pixels = row + std::size_t(first) * bpp;
        switch (image.layout) {
            case PixelLayout::gray8: return monochrome_flags_gray(pixels, n, flags);
            case PixelLayout::rgb8: return monochrome_flags_rgb(pixels, n, flags);
            case PixelLayout::rgba8: return monochrome_flags_rgba(pixels, n, flags);
            default:
                for (std::uint32_t i = 0; i < n; ++i) {
                    const Rgba8 p = pixel_rgba8(image, first + i, y);
                    flags[i] = monochrome_dot(p.r, p.g, p.b);
                }
                return;
        }
    });
}

void pack_luma_row(const DecodedImage& image, std::uint32_t y, const std::uint32_t* columns, std::uint32_t count,
                   std::uint8_t* out) {
    pack_in_chunks(count, out, [&](std::uint32_t first, std::uint32_t n, std::uint8_t* flags) {
        // With white 0 and black 1, luma_samples writes the flag itself, 1 for a dot. columns is
        // offset by first, so each chunk reads its own slice of the column table.
        luma_samples(image, y, columns != nullptr ? columns + first : nullptr, first, n, flags, 0, 1);
    });
}

BwImage to_bw_luma(const DecodedImage& image) {
    BwImage out;
    out.width = image.width;
    out.height = image.height;
    // One byte per pixel, filled row by row through bw_luma_row over every column.
    out.samples.resize(std::size_t(image.width) * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        bw_luma_row(image, y, nullptr, image.width, out.samples.data() + std::size_t(y) * image.width);
    }
    return out;
}

std::uint32_t nearest_source_index(std::uint32_t i, std::uint32_t from, std::uint32_t to) {
    // Samples at the centre of each target pixel, in 64-bit so that (2i + 1) * from cannot wrap.
    // From 1000 to 512, i = 0 gives 1000 / 1024 = 0 and i = 511 gives 1023000 / 1024 = 999. From 2
    // to 4, the indices are 0, 0, 1, 1. Callers pass a nonzero from.
    const std::uint64_t index = ((2 * std::uint64_t(i) + 1) * from) / (2 * std::uint64_t(to));
    return std::uint32_t(std::min<std::uint64_t>(index, from - 1));
}

DecodedImage scale_nearest(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
    DecodedImage out;
    out.width = width;
    out.height = height;
    out.layout = image.layout;
    const std::size_t bpp = bytes_per_pixel(image.layout);
    out.data.resize(std::size_t(width) * height * bpp);
    // A zero size on either side gives empty data with the requested width and height, and returns
    // before any source row is read.
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
        out.data.clear();
        return out;
    }
    // Source columns are worked out once and reused for every row.
    std::vector<std::uint32_t> columns(width);
    for (std::uint32_t i = 0; i < width; ++i) columns[i] = nearest_source_index(i, image.width, width);
    std::uint8_t* dst = out.data.data();
    for (std::uint32_t j = 0; j < height; ++j) {
        const std::uint32_t sy = nearest_source_index(j, image.height, height);
        const std::uint8_t* row = image.data.data() + std::size_t(sy) * image.width * bpp;
        for (std::uint32_t i = 0; i < width; ++i, dst += bpp) std::memcpy(dst, row + std::size_t(columns[i]) * bpp, bpp);
    }
    return out;
}

}  // namespace mirevale::printing
