// Small image files that claim far more than they hold, or that a careless
// decoder turns into gigabytes: tall and wide headers, huge or countless
// ancillary chunks, GIF and JPEG headers near the memory limit. Built in
// memory with a few kilobytes of work each (the valid 134217728 x 1 PNG
// deflates half a gigabyte of zeros, in 1 MiB steps). The memory tests and
// the peak-memory benchmark print the same files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mirevale::testing {

std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size);
// Appends a PNG chunk: length, type, data, CRC.
void put_png_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data);
// Signature and IHDR.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type);
// zlib stream of `size` bytes of `value`, deflated in steps so that nothing of that size is held.
std::vector<std::uint8_t> zlib_of_run(std::uint64_t size, std::uint8_t value = 0, int level = 9);

// A GIF whose screen and only frame declare width x height, with one pixel of
// data; `restores`: the frame asks for what it covers to be restored after it.
std::vector<std::uint8_t> gif_claiming(std::uint16_t width, std::uint16_t height, bool restores = false);
// A GIF with a 2-colour palette {black, white} whose frame (at 0, 0) has all
// its pixels, index(x, y) each, LZW-coded in full.
std::vector<std::uint8_t> gif_of(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t width,
                                 std::uint16_t height, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& index,
                                 bool restores = false);
using Palette = std::vector<std::array<std::uint8_t, 3>>;
// A GIF built field by field: a screen with `global` colours (none when
// empty), one frame at (left, top) with `local` colours (none when empty),
// index(x, y) LZW-coded in full with `min_code_size` (1 to 8), optionally
// stored interlaced and with a transparent index (-1: none). Browsers, and
// this program, leave the background colour unused.
struct GifSpec {
    std::uint16_t screen_width = 0, screen_height = 0;
    Palette global;
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    Palette local;
    int min_code_size = 2;
    bool interlaced = false;
    int transparent = -1;
    std::uint8_t background = 0;  // the screen's background colour index
};
std::vector<std::uint8_t> gif_built(const GifSpec& spec, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& index);

// A BMP of width x height (bottom-up; a negative height: top-down), `bits`
// a pixel with `palette`, uncompressed (`compression` 0), RLE (1, 2) or bit
// fields (3, with `masks` after a 40-byte header) whose data is `data` as
// given; `header` is the info header's size field (40, or an unknown one),
// `data_offset` where the file says the pixels start (0: right after the palette).
std::vector<std::uint8_t> bmp_built(std::uint32_t width, std::int32_t height, int bits, int compression,
                                    const Palette& palette, const std::vector<std::uint8_t>& data,
                                    std::uint32_t header = 40, std::uint32_t data_offset = 0,
                                    const std::vector<std::uint32_t>& masks = {});

// The shapes of file that decoders once printed with pixels the file never
// gave (a GIF frame smaller than its screen, LZW code sizes at and past the
// edges, RLE bitmaps that end rows early or jump past rows, a pixel offset
// inside the header, an unknown header size, a huge screen, codes after a
// full frame), and whole files beside them (an animated WebP among them). `small`: only those of a few
// thousand pixels, for valgrind.
struct HostileImage;
std::vector<HostileImage> known_pixel_images(bool small);

// An icon file whose one image is `image` (PNG or bitmap bytes).
std::vector<std::uint8_t> ico_holding(const std::vector<std::uint8_t>& image, std::uint8_t width, std::uint8_t height);
// An 8-bit TIFF of width x height with `samples` samples a pixel, all zero, in one deflated strip.
std::vector<std::uint8_t> tiff_of_samples(std::uint32_t width, std::uint32_t height, std::uint16_t samples);
// An animated lossless WebP of one frame of width x height, one colour: its
// pixels take no bits at all.
std::vector<std::uint8_t> webp_animated_lossless(std::uint32_t width, std::uint32_t height);
// `file` with the scan that starts at its last SOS marker (header and data)
// repeated `times` more before the end marker.
std::vector<std::uint8_t> jpeg_repeating_last_scan(const std::vector<std::uint8_t>& file, int times);
// `file` with `times` bare copies of its first scan header (no data) before the end marker.
std::vector<std::uint8_t> jpeg_with_empty_scans(const std::vector<std::uint8_t>& file, int times);
// A JPEG of width x height from interleaved samples: 1 (gray), 3 (RGB) or 4
// (CMYK, stored as given) a pixel; empty when the samples do not fit.
std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, int components,
                                  const std::vector<std::uint8_t>& samples, bool progressive = false);
// A JPEG of width x height, every sample `value`, written a row at a time.
std::vector<std::uint8_t> jpeg_filled(std::uint32_t width, std::uint32_t height, int components, std::uint8_t value,
                                      bool progressive = false);
// A white JPEG of 16 x 16 (colour, 4:2:0; gray with one component) whose
// frame header is then rewritten to declare width x height: libjpeg reads the
// short scan, warns that the data ended early and fills the rest.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive, bool gray = false);

// A TIFF written by libtiff into memory: width x height, `bits` a sample,
// `samples` a pixel (those past the colour ones declared by `extra`), the
// given photometric interpretation, compression (1 none, 5 LZW, 8 Deflate,
// 32773 PackBits; with horizontal prediction when `predictor`), in strips
// of `rows_per_strip` rows (0: one strip) or in tiles of `tile` x `tile`
// (a multiple of 16), a colour map for palette images; sample(x, y, s) each,
// or, when `raw` is given, those bytes as the strips, stored as they are.
struct TiffSpec {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8, samples = 1, photometric = 1, compression = 1;
    bool predictor = false;
    std::uint32_t rows_per_strip = 0, tile = 0;
    std::vector<std::uint16_t> extra;
    Palette colormap;
    std::vector<std::vector<std::uint8_t>> raw;
};
std::vector<std::uint8_t> tiff_written(const TiffSpec& spec,
                                       const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample);
// Sets element `index` of tag `tag` in the first directory of a little-endian
// TIFF (SHORT or LONG values, inline or not).
void tiff_patch(std::vector<std::uint8_t>& file, std::uint16_t tag, std::uint32_t index, std::uint32_t value);

// An icon whose one image is a bitmap (40-byte header, `bits` 1 to 32,
// `palette` for 8 bits and fewer): value(x, y) a pixel (an index, or 0xAARRGGBB),
// and below 32 bits an AND mask, masked(x, y) each.
std::vector<std::uint8_t> ico_bitmap(std::uint32_t width, std::uint32_t height, int bits, const Palette& palette,
                                     const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& value,
                                     const std::function<bool(std::uint32_t, std::uint32_t)>& masked);

struct HostileImage {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// The inputs of the memory table, in its order.
std::vector<HostileImage> hostile_images();

}  // namespace mirevale::testing
