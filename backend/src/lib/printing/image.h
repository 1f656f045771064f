// Images on their way to a receipt printer: format recognition by leading
// bytes, decoding (libpng for PNG, libjpeg-turbo for JPEG, giflib, libwebp,
// libtiff and our BMP, icon and PNM readers in a process of their own,
// behind this interface), the conversions to 8-bit RGB / RGBA,
// nearest-neighbour narrowing and the two pixel rules that decide which
// pixels become dots. The two rules differ on purpose (weights,
// threshold, transparency); each print path keeps its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mirevale::printing {

// A dot when 299 R + 587 G + 114 B is below this (brightness below 180).
inline constexpr std::uint32_t MONOCHROME_THRESHOLD = 180000;
// White when the brightness composited on white is at least this.
inline constexpr int LUMA_WHITE_THRESHOLD = 128;

// Decoding refuses an image when everything its job would hold at once passes
// this: the decoder's own buffers, the decoded pixels and the print job
// built from them.
inline constexpr std::uint64_t IMAGE_MEMORY_LIMIT_BYTES = 512ull * 1024 * 1024;

// What the caller will build from the decoded image, so that a decode can
// count the job too, from the header, before any pixel.
enum class ImageJob {
    none,      // the decoded image alone
    bitmap,    // convert_image_to_esc_pos: one raster command per row at the image's own width
    narrowed,  // the 512-dot jobs: line by line, or banded (one at a time)
};
// Length of the largest job `job` builds from a width x height image.
std::uint64_t job_bytes(ImageJob job, std::uint32_t width, std::uint32_t height);

// Sums and products of sizes that stop at the largest value instead of wrapping.
std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b);
std::uint64_t multiply_sizes(std::uint64_t a, std::uint64_t b);

enum class ImageFormat {
    unknown, png, jpeg, gif, webp, tiff, dds, bmp, ico, hdr, openexr, qoi, pnm, farbfeld, avif
};

// Recognises a format from the leading bytes alone (file names and content
// types play no part).
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

// Pixel layouts a decoded image is held in. Gray with alpha comes as RGBA;
// images without alpha in 16-bit or float come as RGBA with an opaque alpha,
// which both pixel rules treat like no alpha.
enum class PixelLayout { gray8, gray16, rgb8, rgba8, rgba16, rgba32f };

// Leaves new elements uninitialised: a decoder writes every byte of its
// buffer, so zero-filling it first would only cost a pass over the memory.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    // Rows top to bottom, no padding; 16-bit and float samples in native byte order.
    PixelBuffer data;
};

std::size_t bytes_per_pixel(PixelLayout layout);
// Size of the pixel buffer of a width x height image in `layout`, without overflow.
std::uint64_t decoded_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout);
// "Image of {W}x{H} pixels would need more than 512 MiB of memory"
std::string too_large_text(std::uint64_t width, std::uint64_t height);

// 8-bit RGB, three bytes per pixel, rows top to bottom.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> data;
};

// One sample per pixel: 0 is black (a dot), 255 white.
struct BwImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> samples;
};

// "The image format could not be determined"
extern const char* const kUnknownFormatText;
// "The image data ends too early": the file ends (or its compressed data
// does) before the image's last pixel. What it does not hold is never printed.
extern const char* const kDataEndsEarlyText;

// Decodes a whole image file held in memory (GIF: first frame). Errors are the
// decoder's description: kUnknownFormatText for content of no recognised
// format, a refusal for AVIF, kDataEndsEarlyText for a file cut short, and
// too_large_text for an image whose decode and `job` together would pass
// IMAGE_MEMORY_LIMIT_BYTES, judged from the header before any pixel is
// decoded; "Out of memory" when an allocation fails all the same. PNG (also
// inside an icon) and JPEG decode here, straight into 8-bit rows (see
// image_png.h, image_jpeg.h); every other format is decoded in the image
// decoder process (image_readers.h, image_decoder_process.h), which the operating
// system bounds, and its rows are read straight into the image returned.
// Every road ends early when this thread's print step is cancelled.
// `held_beside`: what the caller holds meanwhile beside the file (the Base64
// text the file came in), counted in that bound too.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, ImageJob job = ImageJob::none,
                                  std::uint64_t held_beside = 0);

// Channel conversions to 8 bits: 16-bit v -> (v * 255 + 32767) / 65535; float
// clamped to 0..1 and rounded. Gray becomes equal R, G, B.
std::uint8_t sample16_to_8(std::uint16_t v);

// Alpha is dropped without being applied: a pixel keeps its stored colour.
RgbImage to_rgb8(const DecodedImage& image);

// 8-bit RGBA of one pixel (an image without alpha gives alpha 255).
struct Rgba8 {
    std::uint8_t r, g, b, a;
};
Rgba8 pixel_rgba8(const DecodedImage& image, std::uint32_t x, std::uint32_t y);

// Rule of the thermal image path: a dot where 299 R + 587 G + 114 B < 180000.
std::vector<std::vector<bool>> convert_image_to_monochrome(const RgbImage& image);
// The same rule on row y of a decoded image of any layout (alpha dropped),
// packed eight dots to a byte, most significant bit leftmost, into
// (width + 7) / 8 bytes at `out`; bits past the width are 0.
void pack_monochrome_row(const DecodedImage& image, std::uint32_t y, std::uint8_t* out);

// Rule of the 512-dot paths, in 32-bit float: composite on white, then
// Y = (0.299 R' + 0.587 G') + 0.114 B'; white (255) when Y >= 128, else 0.
std::uint8_t bw_luma_pixel(Rgba8 pixel);
BwImage to_bw_luma(const DecodedImage& image);
// to_bw_luma of row y at the given source columns (nullptr: every column), into `out`.
void bw_luma_row(const DecodedImage& image, std::uint32_t y, const std::uint32_t* columns, std::uint32_t count,
                 std::uint8_t* out);

// to_bw_luma of row y at the given source columns (nullptr: every column),
// packed like pack_monochrome_row with a dot where the sample is 0.
void pack_luma_row(const DecodedImage& image, std::uint32_t y, const std::uint32_t* columns, std::uint32_t count,
                   std::uint8_t* out);

// Nearest-neighbour index: ((2i + 1) * from) / (2 * to), clamped to from - 1.
std::uint32_t nearest_source_index(std::uint32_t i, std::uint32_t from, std::uint32_t to);

// Scales to width x height by nearest-neighbour sampling; samples are copied exactly.
DecodedImage scale_nearest(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace mirevale::printing
