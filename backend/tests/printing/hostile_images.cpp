#include "hostile_images.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace mirevale::testing {

std::uint32_t png_crc32(const std::uint8_t* data, std::size_t size) {
    return std::uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(size)));
}

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

}  // namespace

void put_png_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32(out, std::uint32_t(data.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    put32(out, png_crc32(chunk.data(), chunk.size()));
}

std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type) {
    std::vector<std::uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {std::uint8_t(bit_depth), std::uint8_t(color_type), 0, 0, 0});
    put_png_chunk(out, "IHDR", ihdr);
    return out;
}

std::vector<std::uint8_t> zlib_of_run(std::uint64_t size, std::uint8_t value, int level) {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("deflateInit");
    const std::vector<std::uint8_t> zeros(1 << 20, value);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 16];
    std::uint64_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::uint64_t step = std::min<std::uint64_t>(left, zeros.size());
            z.next_in = const_cast<Bytef*>(zeros.data());
            z.avail_in = uInt(step);
            left -= step;
            if (left == 0) flush = Z_FINISH;
        }
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (rc == Z_STREAM_END) break;
    } while (true);
    deflateEnd(&z);
    return out;
}

std::vector<std::uint8_t> gif_claiming(std::uint16_t width, std::uint16_t height, bool restores) {
    const std::uint8_t w0 = std::uint8_t(width), w1 = std::uint8_t(width >> 8);
    const std::uint8_t h0 = std::uint8_t(height), h1 = std::uint8_t(height >> 8);
    std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a', w0, w1, h0, h1, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    // Graphic control: disposal method 3, restore to what was there before.
    if (restores) gif.insert(gif.end(), {0x21, 0xF9, 4, 3 << 2, 0, 0, 0, 0});
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, w0, w1, h0, h1, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
    return gif;
}

namespace {

void put16le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const std::uint8_t bytes[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// LZW as GIF codes it (variable code size up to 12 bits, a clear code when the
// table is full), in sub-blocks of up to 255 bytes.
std::vector<std::uint8_t> gif_lzw(std::uint64_t count, const std::function<std::uint8_t(std::uint64_t)>& pixel,
                                  int min_code_size = 2) {
    const std::uint32_t clear = 1u << min_code_size;
    std::vector<std::uint8_t> packed;
    std::uint64_t bits = 0;
    int held = 0;
    int size = min_code_size + 1;
    auto emit = [&](std::uint32_t code) {
        bits |= std::uint64_t(code) << held;
        held += size;
        while (held >= 8) {
            packed.push_back(std::uint8_t(bits));
            bits >>= 8;
            held -= 8;
        }
    };
    const std::size_t symbols = std::size_t(1) << min_code_size;
    std::vector<std::uint16_t> child(4096 * symbols, 0);
    std::uint32_t next = clear + 2;
    emit(clear);
    std::int64_t prefix = -1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t k = pixel(i);
        if (prefix < 0) {
            prefix = k;
            continue;
        }
        const std::uint16_t found = child[std::size_t(prefix) * symbols + k];
        if (found != 0) {
            prefix = found;
            continue;
        }
        emit(std::uint32_t(prefix));
        if (next < 4096) {
            child[std::size_t(prefix) * symbols + k] = std::uint16_t(next++);
            if (next > (1u << size) && size < 12) ++size;
        } else {
            emit(clear);
            std::fill(child.begin(), child.end(), 0);
            next = clear + 2;
            size = min_code_size + 1;
        }
        prefix = k;
    }
    if (prefix >= 0) {
        emit(std::uint32_t(prefix));
        // The reader adds an entry for this code too, and may widen its codes.
        if (next < 4096 && ++next > (1u << size) && size < 12) ++size;
    }
    emit(clear + 1);
    if (held > 0) packed.push_back(std::uint8_t(bits));
    std::vector<std::uint8_t> out{std::uint8_t(min_code_size)};
    for (std::size_t at = 0; at < packed.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, packed.size() - at);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), packed.begin() + std::ptrdiff_t(at), packed.begin() + std::ptrdiff_t(at + n));
    }
    out.push_back(0);
    return out;
}

}  // namespace

std::vector<std::uint8_t> gif_of(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t width,
                                 std::uint16_t height, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& index,
                                 bool restores) {
    std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a'};
    put16le(gif, screen_width);
    put16le(gif, screen_height);
    gif.insert(gif.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});
    if (restores) gif.insert(gif.end(), {0x21, 0xF9, 4, 3 << 2, 0, 0, 0, 0});
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0});
    put16le(gif, width);
    put16le(gif, height);
    gif.push_back(0);
    const auto data = gif_lzw(std::uint64_t(width) * height, [&](std::uint64_t i) {
        return std::uint8_t(index(std::uint32_t(i % width), std::uint32_t(i / width)) & 1);
    });
    gif.insert(gif.end(), data.begin(), data.end());
    gif.push_back(0x3B);
    return gif;
}

namespace {

void put_palette(std::vector<std::uint8_t>& out, const Palette& palette) {
    std::size_t size = 2;
    while (size < palette.size()) size *= 2;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = i < palette.size() ? palette[i] : std::array<std::uint8_t, 3>{0, 0, 0};
        out.insert(out.end(), c.begin(), c.end());
    }
}

std::uint8_t palette_flags(const Palette& palette) {
    if (palette.empty()) return 0;
    std::uint8_t bits = 0;
    while ((std::size_t(2) << bits) < palette.size()) ++bits;
    return std::uint8_t(0x80 | bits);
}

}  // namespace

std::vector<std::uint8_t> gif_built(const GifSpec& spec, const std::function<std::uint8_t(std::uint32_t, std::uint32_t)>& index) {
    std::vector<std::uint8_t> gif{'G', 'I', 'F', '8', '9', 'a'};
    put16le(gif, spec.screen_width);
    put16le(gif, spec.screen_height);
    gif.insert(gif.end(), {palette_flags(spec.global), spec.background, 0});
    if (!spec.global.empty()) put_palette(gif, spec.global);
    if (spec.transparent >= 0) gif.insert(gif.end(), {0x21, 0xF9, 4, 1, 0, 0, std::uint8_t(spec.transparent), 0});
    gif.push_back(0x2C);
    put16le(gif, spec.left);
    put16le(gif, spec.top);
    put16le(gif, spec.width);
    put16le(gif, spec.height);
    gif.push_back(std::uint8_t(palette_flags(spec.local) | (spec.interlaced ? 0x40 : 0)));
    if (!spec.local.empty()) put_palette(gif, spec.local);
    // Rows in the order the file stores them.
    std::vector<std::uint32_t> rows;
    if (spec.interlaced) {
        for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}}) {
            for (std::uint32_t y = start; y < spec.height; y += step) rows.push_back(y);
        }
    } else {
        for (std::uint32_t y = 0; y < spec.height; ++y) rows.push_back(y);
    }
    const std::uint32_t mask = (1u << spec.min_code_size) - 1;
    const auto data = gif_lzw(
        std::uint64_t(spec.width) * spec.height,
        [&](std::uint64_t i) {
            return std::uint8_t(index(std::uint32_t(i % spec.width), rows[std::size_t(i / spec.width)]) & mask);
        },
        spec.min_code_size);
    gif.insert(gif.end(), data.begin(), data.end());
    gif.push_back(0x3B);
    return gif;
}

std::vector<std::uint8_t> bmp_built(std::uint32_t width, std::int32_t height, int bits, int compression,
                                    const Palette& palette, const std::vector<std::uint8_t>& data, std::uint32_t header,
                                    std::uint32_t data_offset, const std::vector<std::uint32_t>& masks) {
    const std::uint32_t pixels_at = 14 + 40 + 4 * std::uint32_t(masks.size()) + 4 * std::uint32_t(palette.size());
    std::vector<std::uint8_t> out{'B', 'M'};
    put32le(out, pixels_at + std::uint32_t(data.size()));
    put32le(out, 0);
    put32le(out, data_offset != 0 ? data_offset : pixels_at);
    put32le(out, header);
    put32le(out, width);
    put32le(out, std::uint32_t(height));
    put16le(out, 1);
    put16le(out, std::uint32_t(bits));
    put32le(out, std::uint32_t(compression));
    put32le(out, std::uint32_t(data.size()));
    put32le(out, 2835);
    put32le(out, 2835);
    put32le(out, std::uint32_t(palette.size()));
    put32le(out, 0);
    for (std::uint32_t m : masks) put32le(out, m);
    for (const auto& c : palette) out.insert(out.end(), {c[2], c[1], c[0], 0});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<HostileImage> known_pixel_images(bool small) {
    const Palette bw{{0, 0, 0}, {255, 255, 255}};
    const Palette wb{{255, 255, 255}, {0, 0, 0}};
    auto checker = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 3 + y / 3) % 2); };
    auto black = [](std::uint32_t, std::uint32_t) { return std::uint8_t(0); };
    std::vector<HostileImage> out;
    // Global and local colour tables, a 32x32 frame inside a 96x120 screen
    // (Qt's reader once left the screen around such a frame unwritten).
    out.push_back({"gif-32x32-frame-on-96x120-screen.gif",
                   gif_built({96, 120, {{0, 0, 0}, {255, 255, 255}, {200, 0, 0}, {0, 0, 90}}, 20, 30, 32, 32, wb, 2, false, -1},
                             checker)});
    out.push_back({"gif-interlaced-96x120-transparent-index.gif",
                   gif_built({96, 120, {{0, 0, 0}, {255, 255, 255}, {200, 0, 0}, {0, 0, 90}}, 0, 0, 96, 120, {}, 2, true, 2},
                             [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 5 + y / 7) % 4); })});
    out.push_back({"gif-min-code-size-1.gif", gif_built({96, 120, bw, 0, 0, 96, 120, {}, 1, false, -1}, checker)});
    out.push_back({"gif-min-code-size-8.gif",
                   gif_built({40, 30, bw, 0, 0, 40, 30, {}, 8, false, -1}, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x % 2); })});
    for (std::uint8_t size : {0, 12}) {
        auto file = gif_claiming(small ? 96 : 8000, small ? 120 : 8000);
        file[file.size() - 6] = size;  // the frame's minimum code size
        out.push_back({"gif-min-code-size-" + std::to_string(size) + ".gif", file});
    }
    out.push_back({"gif-96x120-screen-frame-off-screen.gif", gif_built({96, 120, bw, 96, 0, 8, 8, {}, 2, false, -1}, black)});
    {
        // One pixel, then megabytes of codes the full frame has no room for.
        auto file = gif_built({1, 1, bw, 0, 0, 1, 1, {}, 2, false, -1}, black);
        file.erase(file.end() - 2, file.end());  // the terminator and trailer
        for (std::size_t i = 0; i < (small ? 1000u : 16450u); ++i) {
            file.push_back(255);
            file.insert(file.end(), 255, 0);
        }
        file.insert(file.end(), {0, 0x3B});
        out.push_back({small ? "gif-1x1-then-250KB-of-codes.gif" : "gif-1x1-then-4MB-of-codes.gif", file});
    }
    if (!small) {
        out.push_back({"gif-8000x8000-screen-1x1-frame.gif", gif_built({8000, 8000, bw, 0, 0, 1, 1, {}, 2, false, -1}, black)});
        out.push_back({"gif-576x24063-screen-1x1-frame.gif", gif_built({576, 24063, bw, 0, 0, 1, 1, {}, 2, false, -1}, black)});
        out.push_back({"gif-screen-10240x11564.gif", gif_claiming(10240, 11564)});
    }
    // RLE bitmaps of 96 x 120, two colours.
    auto rle8_row = [](std::vector<std::uint8_t>& data, std::uint32_t pixels, std::uint8_t index) {
        data.insert(data.end(), {std::uint8_t(pixels), index});
    };
    std::vector<std::uint8_t> whole8, short8, short4, delta8;
    for (std::uint32_t y = 0; y < 120; ++y) {
        rle8_row(whole8, 50, std::uint8_t(y % 2)), rle8_row(whole8, 46, std::uint8_t(1 - y % 2));
        whole8.insert(whole8.end(), {0, 0});
        rle8_row(short8, 50, std::uint8_t(y % 2));
        short8.insert(short8.end(), {0, 0});
        short4.insert(short4.end(), {50, std::uint8_t(y % 2 == 0 ? 0x01 : 0x10), 0, 0});
        if (y < 10 || y >= 110) {
            rle8_row(delta8, 96, std::uint8_t(y % 2));
            delta8.insert(delta8.end(), {0, 0});
        }
        if (y == 10) delta8.insert(delta8.end(), {0, 2, 0, 100});
    }
    whole8.insert(whole8.end(), {0, 1});
    short8.insert(short8.end(), {0, 1});
    short4.insert(short4.end(), {0, 1});
    delta8.insert(delta8.end(), {0, 1});
    out.push_back({"bmp-rle8-whole.bmp", bmp_built(96, 120, 8, 1, wb, whole8)});
    out.push_back({"bmp-rle8-rows-end-early.bmp", bmp_built(96, 120, 8, 1, wb, short8)});
    out.push_back({"bmp-rle4-rows-end-early.bmp", bmp_built(96, 120, 4, 2, wb, short4)});
    out.push_back({"bmp-rle8-delta-past-rows.bmp", bmp_built(96, 120, 8, 1, wb, delta8)});
    // Uncompressed 8-bit rows (96 bytes, no padding needed).
    std::vector<std::uint8_t> rows8;
    for (std::uint32_t y = 0; y < 120; ++y) {
        for (std::uint32_t x = 0; x < 96; ++x) rows8.push_back(checker(x, y));
    }
    out.push_back({"bmp-8-bit-whole.bmp", bmp_built(96, 120, 8, 0, wb, rows8)});
    {
        auto file = bmp_built(96, 120, 8, 0, wb, rows8);
        file[10] = 0;  // the pixel offset field: 0
        out.push_back({"bmp-offset-0.bmp", file});
        file[10] = 14;
        out.push_back({"bmp-offset-14.bmp", file});
    }
    out.push_back({"bmp-header-size-20.bmp", bmp_built(96, 120, 8, 0, wb, rows8, 20)});
    {
        const auto webp = webp_animated_lossless(96, 120);
        out.push_back({"webp-animated-96x120.webp", webp});
        out.push_back({"webp-animated-96x120-cut.webp", std::vector<std::uint8_t>(webp.begin(), webp.end() - 4)});
    }
    // TIFF: 96 x 120 in four strips of 30 rows, each shape beside its whole file.
    auto rgb = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) { return std::uint16_t(((x / 3 + y / 3) % 2) * 255 ^ s * 40); };
    {
        const auto whole = tiff_written({96, 120, 8, 3, 2, 8, false, 30}, rgb);
        out.push_back({"tiff-rgb-deflate-whole.tif", whole});
        auto cut = whole;
        tiff_patch(cut, 279, 2, 40);  // the third strip's deflate stream stops after 40 bytes
        out.push_back({"tiff-rgb-deflate-strip-cut.tif", cut});
        auto past = whole;
        tiff_patch(past, 279, 3, 1000000);  // the last strip runs past the end of the file
        out.push_back({"tiff-rgb-deflate-strip-past-end.tif", past});
        auto taller = whole;
        tiff_patch(taller, 257, 0, 240);  // twice the rows the strips hold
        out.push_back({"tiff-rgb-header-taller-than-strips.tif", taller});
        auto absurd = whole;
        tiff_patch(absurd, 256, 0, 60000), tiff_patch(absurd, 257, 0, 60000);
        out.push_back({"tiff-rgb-60000x60000.tif", absurd});
    }
    {
        const auto whole = tiff_written({96, 120, 8, 3, 2, 1, false, 30}, rgb);
        auto short_rows = whole;
        tiff_patch(short_rows, 279, 3, 96 * 3 * 29 + 100);  // the last strip one row short, mid-row
        out.push_back({"tiff-rgb-strip-short-rows.tif", short_rows});
        const auto palette = tiff_written({96, 120, 4, 1, 3, 32773, false, 30, 0, {}, wb},
                                          [&](std::uint32_t x, std::uint32_t y, std::uint32_t) { return checker(x, y); });
        out.push_back({"tiff-palette-packbits-whole.tif", palette});
        auto palette_cut = palette;
        tiff_patch(palette_cut, 279, 0, 20);
        out.push_back({"tiff-palette-packbits-strip-cut.tif", palette_cut});
        // Layouts that Qt's reader took through libtiff's RGBA reader, which goes on past a bad strip.
        auto gray4 = tiff_written({96, 120, 4, 1, 1, 8, false, 30},
                                  [&](std::uint32_t x, std::uint32_t y, std::uint32_t) { return std::uint16_t(checker(x, y) * 15); });
        tiff_patch(gray4, 279, 1, 12);
        out.push_back({"tiff-gray-4-bit-deflate-strip-cut.tif", gray4});
        auto gray_alpha = tiff_written({96, 120, 8, 2, 1, 8, false, 30, 0, {2}}, [&](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
            return std::uint16_t(s == 1 ? 255 : checker(x, y) * 255);
        });
        tiff_patch(gray_alpha, 279, 1, 12);
        out.push_back({"tiff-gray-alpha-deflate-strip-cut.tif", gray_alpha});
        // A zlib stream that holds four times its strip: libtiff's Deflate
        // decoder (through libdeflate) stops for want of room, leaves most of
        // the strip unwritten and reports it read in full.
        std::vector<std::uint8_t> fourfold(96 * 120 * 4), stream(4096);
        for (std::size_t i = 0; i < fourfold.size(); ++i) fourfold[i] = std::uint8_t(i % 3 == 0 ? 0 : 255);
        uLongf stream_size = uLongf(stream.size());
        compress(stream.data(), &stream_size, fourfold.data(), uLong(fourfold.size()));
        stream.resize(stream_size);
        out.push_back({"tiff-gray-deflate-stream-longer-than-strip.tif",
                       tiff_written({96, 120, 8, 1, 1, 8, false, 0, 0, {}, {}, {stream}}, [](auto, auto, auto) { return std::uint16_t(0); })});
    }
    {
        // Two extra samples nobody reads; alpha in a tiled LZW file, one tile of it empty.
        out.push_back({"tiff-rgb-2-extra-samples.tif", tiff_written({96, 120, 8, 5, 2, 8, false, 30, 0, {0, 0}}, rgb)});
        const auto tiled = tiff_written({96, 120, 8, 4, 2, 5, true, 0, 32, {2}}, rgb);
        out.push_back({"tiff-rgba-lzw-tiled-whole.tif", tiled});
        auto empty_tile = tiled;
        tiff_patch(empty_tile, 325, 4, 0);
        out.push_back({"tiff-rgba-lzw-tiled-empty-tile.tif", empty_tile});
        auto tile_cut = tiled;
        tiff_patch(tile_cut, 325, 7, 30);
        out.push_back({"tiff-rgba-lzw-tiled-tile-cut.tif", tile_cut});
    }
    // Icons of 48 x 48, their mask a frame of 4 pixels.
    {
        auto frame = [](std::uint32_t x, std::uint32_t y) { return x < 4 || y < 4 || x >= 44 || y >= 44; };
        auto index = [&](std::uint32_t x, std::uint32_t y) { return std::uint32_t(checker(x, y)); };
        const auto icon8 = ico_bitmap(48, 48, 8, wb, index, frame);
        out.push_back({"ico-8-bit-whole.ico", icon8});
        out.push_back({"ico-8-bit-mask-cut.ico", std::vector<std::uint8_t>(icon8.begin(), icon8.end() - 100)});
        const auto whole4 = ico_bitmap(48, 48, 4, wb, index, frame);
        out.push_back({"ico-4-bit-colour-rows-cut.ico", std::vector<std::uint8_t>(whole4.begin(), whole4.begin() + 22 + 40 + 64 + 600)});
        auto wider = icon8;
        wider[22 + 4] = 200;  // the bitmap claims 200 columns
        out.push_back({"ico-8-bit-header-wider.ico", wider});
        auto absurd = icon8;
        for (std::size_t at : {std::size_t(22 + 4), std::size_t(22 + 8)}) absurd[at] = 0, absurd[at + 1] = 0, absurd[at + 2] = 0x10;
        out.push_back({"ico-8-bit-1048576x524288.ico", absurd});
        out.push_back({"ico-32-bit-alpha-whole.ico",
                       ico_bitmap(48, 48, 32, {}, [](std::uint32_t x, std::uint32_t y) { return (x * 5u) << 24 | (y * 5u) << 8 | 0x40; }, frame)});
        const auto colours2 = ico_bitmap(48, 48, 8, Palette{{0, 0, 0}, {255, 255, 255}, {200, 0, 0}, {0, 0, 90}},
                                         [](std::uint32_t x, std::uint32_t) { return x % 4; }, frame);
        auto short_palette = colours2;
        short_palette[22 + 32] = 2;  // colours used: 2, yet indices 2 and 3 are in the rows
        out.push_back({"ico-8-bit-index-past-palette.ico", short_palette});
        // 5-5-5 colour under a mask.
        out.push_back({"ico-16-bit-whole.ico",
                       ico_bitmap(48, 48, 16, {}, [](std::uint32_t x, std::uint32_t y) { return ((x / 3 + y / 3) % 2) * 0x7FFFu; }, frame)});
        // Its mask cut: a 24-bit icon needs it, a 32-bit one (alpha of its own) does not.
        auto ico24 = ico_bitmap(48, 48, 24, {}, [&](std::uint32_t x, std::uint32_t y) { return checker(x, y) * 0xFFFFFFu; }, frame);
        out.push_back({"ico-24-bit-mask-cut.ico", std::vector<std::uint8_t>(ico24.begin(), ico24.end() - 100)});
        auto ico32 = ico_bitmap(48, 48, 32, {}, [&](std::uint32_t x, std::uint32_t y) { return checker(x, y) * 0xFFFFFFu | 0xFF000000u; }, frame);
        out.push_back({"ico-32-bit-mask-cut.ico", std::vector<std::uint8_t>(ico32.begin(), ico32.end() - 100)});
    }
    // PNM of 96 x 120.
    {
        auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
        std::vector<std::uint8_t> p6 = text("P6\n# a comment\n96 120\n255\n");
        std::vector<std::uint8_t> p5 = text("P5 96 240 255\n");  // claims twice its rows
        std::vector<std::uint8_t> p5_16 = text("P5 96 120 65535\n");
        std::string p2 = "P2 96 120 15\n", p3 = "P3 96 120 255\n";
        for (std::uint32_t y = 0; y < 120; ++y) {
            for (std::uint32_t x = 0; x < 96; ++x) {
                const std::uint8_t v = checker(x, y) * 255;
                p6.insert(p6.end(), {v, std::uint8_t(v ^ 40), std::uint8_t(v ^ 80)});
                p5.push_back(v);
                p5_16.insert(p5_16.end(), {v, 7});
                if (y < 119) p2 += std::to_string(checker(x, y) * 15) + " ";
                p3 += x == 50 && y == 60 ? std::string("999 ") : std::to_string(v) + " ";
            }
        }
        out.push_back({"pnm-p6-whole.ppm", p6});
        out.push_back({"pnm-p6-cut.ppm", std::vector<std::uint8_t>(p6.begin(), p6.begin() + std::ptrdiff_t(p6.size() / 2))});
        out.push_back({"pnm-p5-header-taller.pgm", p5});
        out.push_back({"pnm-p5-16-bit-cut.pgm", std::vector<std::uint8_t>(p5_16.begin(), p5_16.end() - 3)});
        out.push_back({"pnm-p2-row-missing.pgm", text(p2)});
        out.push_back({"pnm-p3-past-maximum.ppm", text(p3)});
        out.push_back({"pnm-p4-100000x100000.pbm", text("P4 100000 100000\n")});
    }
    return out;
}

namespace {

struct TiffMemory {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
};

tmsize_t tiff_read(thandle_t h, void* buffer, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    const std::uint64_t n = m->at >= m->bytes.size() ? 0 : std::min<std::uint64_t>(std::uint64_t(size), m->bytes.size() - m->at);
    if (n > 0) std::memcpy(buffer, m->bytes.data() + m->at, std::size_t(n));
    m->at += n;
    return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t h, void* buffer, tmsize_t size) {
    auto* m = static_cast<TiffMemory*>(h);
    if (m->at + std::uint64_t(size) > m->bytes.size()) m->bytes.resize(std::size_t(m->at + std::uint64_t(size)));
    std::memcpy(m->bytes.data() + m->at, buffer, std::size_t(size));
    m->at += std::uint64_t(size);
    return size;
}
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    m->at = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->bytes.size()) + offset;
    return m->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

}  // namespace

std::vector<std::uint8_t> tiff_written(const TiffSpec& spec,
                                       const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample) {
    TiffMemory memory;
    TIFF* tif = TIFFClientOpen("fixture", "wl", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap);
    if (tif == nullptr) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (spec.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (!spec.extra.empty()) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t(spec.extra.size()), spec.extra.data());
    std::vector<std::uint16_t> red, green, blue;
    if (spec.photometric == PHOTOMETRIC_PALETTE) {
        for (std::size_t i = 0; i < (std::size_t(1) << spec.bits); ++i) {
            const auto c = i < spec.colormap.size() ? spec.colormap[i] : std::array<std::uint8_t, 3>{};
            red.push_back(std::uint16_t(c[0] * 257)), green.push_back(std::uint16_t(c[1] * 257)), blue.push_back(std::uint16_t(c[2] * 257));
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    // One stored row of pixels [left, left + count) of row y.
    const std::size_t pixel_bits = std::size_t(spec.bits) * spec.samples;
    auto stored_row = [&](std::uint32_t y, std::uint32_t left, std::uint32_t count, std::uint8_t* out) {
        std::memset(out, 0, (count * pixel_bits + 7) / 8);
        for (std::uint32_t x = 0; x < count; ++x) {
            for (std::uint32_t s = 0; s < spec.samples; ++s) {
                const std::uint16_t v = left + x < spec.width && y < spec.height ? sample(left + x, y, s) : 0;
                const std::size_t bit = x * pixel_bits + s * spec.bits;
                if (spec.bits == 16) std::memcpy(out + bit / 8, &v, 2);
                else if (spec.bits == 8) out[bit / 8] = std::uint8_t(v);
                else out[bit / 8] |= std::uint8_t((v & ((1u << spec.bits) - 1)) << (8 - spec.bits - bit % 8));
            }
        }
    };
    bool ok = true;
    if (!spec.raw.empty()) {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip == 0 ? spec.height : spec.rows_per_strip);
        for (std::size_t i = 0; i < spec.raw.size() && ok; ++i) {
            auto strip = spec.raw[i];
            ok = TIFFWriteRawStrip(tif, std::uint32_t(i), strip.data(), tmsize_t(strip.size())) >= 0;
        }
    } else if (spec.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tile);
        const std::size_t row = (spec.tile * pixel_bits + 7) / 8;
        std::vector<std::uint8_t> tile(row * spec.tile);
        for (std::uint32_t top = 0; top < spec.height && ok; top += spec.tile) {
            for (std::uint32_t left = 0; left < spec.width && ok; left += spec.tile) {
                for (std::uint32_t r = 0; r < spec.tile; ++r) stored_row(top + r, left, spec.tile, tile.data() + row * r);
                ok = TIFFWriteTile(tif, tile.data(), left, top, 0, 0) >= 0;
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip == 0 ? spec.height : spec.rows_per_strip);
        std::vector<std::uint8_t> row((spec.width * pixel_bits + 7) / 8);
        for (std::uint32_t y = 0; y < spec.height && ok; ++y) {
            stored_row(y, 0, spec.width, row.data());
            ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
        }
    }
    TIFFClose(tif);
    return ok ? memory.bytes : std::vector<std::uint8_t>{};
}

void tiff_patch(std::vector<std::uint8_t>& file, std::uint16_t tag, std::uint32_t index, std::uint32_t value) {
    auto le = [&](std::size_t at, int size) {
        std::uint32_t v = 0;
        for (int i = 0; i < size; ++i) v |= std::uint32_t(file.at(at + std::size_t(i))) << (8 * i);
        return v;
    };
    auto put = [&](std::size_t at, int size, std::uint32_t v) {
        for (int i = 0; i < size; ++i) file.at(at + std::size_t(i)) = std::uint8_t(v >> (8 * i));
    };
    const std::size_t ifd = le(4, 4);
    for (std::uint32_t e = 0; e < le(ifd, 2); ++e) {
        const std::size_t entry = ifd + 2 + 12 * std::size_t(e);
        if (le(entry, 2) != tag) continue;
        const int size = le(entry + 2, 2) == 3 ? 2 : 4;
        const std::uint32_t count = le(entry + 4, 4);
        const std::size_t values = std::size_t(count) * std::size_t(size) <= 4 ? entry + 8 : le(entry + 8, 4);
        put(values + std::size_t(index) * std::size_t(size), size, value);
        return;
    }
    throw std::runtime_error("no such TIFF tag");
}

std::vector<std::uint8_t> ico_bitmap(std::uint32_t width, std::uint32_t height, int bits, const Palette& palette,
                                     const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& value,
                                     const std::function<bool(std::uint32_t, std::uint32_t)>& masked) {
    std::vector<std::uint8_t> dib;
    put32le(dib, 40);
    put32le(dib, width);
    put32le(dib, height * 2);
    put16le(dib, 1);
    put16le(dib, std::uint32_t(bits));
    for (int i = 0; i < 6; ++i) put32le(dib, i == 4 && bits <= 8 ? std::uint32_t(palette.size()) : 0);
    for (const auto& c : palette) dib.insert(dib.end(), {c[2], c[1], c[0], 0});
    const std::size_t stride = (std::size_t(width) * std::size_t(bits) + 31) / 32 * 4;
    for (std::uint32_t row = 0; row < height; ++row) {
        std::vector<std::uint8_t> line(stride, 0);
        const std::uint32_t y = height - 1 - row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = value(x, y);
            if (bits < 8) {
                const std::uint32_t per = 8u / std::uint32_t(bits);
                line[x / per] |= std::uint8_t(v << (8 - bits * int(1 + x % per)));
            } else {
                for (int b = 0; b < bits / 8; ++b) line[std::size_t(x) * std::size_t(bits / 8) + std::size_t(b)] = std::uint8_t(v >> (8 * b));
            }
        }
        dib.insert(dib.end(), line.begin(), line.end());
    }
    const std::size_t mask_stride = (std::size_t(width) + 31) / 32 * 4;
    for (std::uint32_t row = 0; row < height; ++row) {
        std::vector<std::uint8_t> line(mask_stride, 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            if (masked(x, height - 1 - row)) line[x / 8] |= std::uint8_t(0x80 >> (x % 8));
        }
        dib.insert(dib.end(), line.begin(), line.end());
    }
    return ico_holding(dib, std::uint8_t(width), std::uint8_t(height));
}

std::vector<std::uint8_t> ico_holding(const std::vector<std::uint8_t>& image, std::uint8_t width, std::uint8_t height) {
    std::vector<std::uint8_t> out{0, 0, 1, 0, 1, 0, width, height, 0, 0, 1, 0, 32, 0};
    put32le(out, std::uint32_t(image.size()));
    put32le(out, 22);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

std::vector<std::uint8_t> tiff_of_samples(std::uint32_t width, std::uint32_t height, std::uint16_t samples) {
    const auto strip = zlib_of_run(std::uint64_t(width) * height * samples, 0, 1);
    std::vector<std::uint8_t> out{'I', 'I', 42, 0};
    put32le(out, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count, value;
    };
    const std::uint32_t entries = 10;
    const std::uint32_t bits_at = 8 + 2 + entries * 12 + 4;
    const std::uint32_t extra_at = bits_at + 2u * samples;
    const std::uint32_t strip_at = extra_at + 2u * (samples - 1u);
    const std::vector<Entry> ifd{
        {256, 4, 1, width}, {257, 4, 1, height}, {258, 3, samples, bits_at}, {259, 3, 1, 8},
        {262, 3, 1, 1},     {273, 4, 1, strip_at}, {277, 3, 1, samples},   {278, 4, 1, height},
        {279, 4, 1, std::uint32_t(strip.size())}, {338, 3, std::uint32_t(samples - 1), extra_at},
    };
    put16le(out, entries);
    for (const Entry& e : ifd) {
        put16le(out, e.tag);
        put16le(out, e.type);
        put32le(out, e.count);
        if (e.type == 3 && e.count == 1) {
            put16le(out, e.value);
            put16le(out, 0);
        } else {
            put32le(out, e.value);
        }
    }
    put32le(out, 0);
    for (int i = 0; i < samples; ++i) put16le(out, 8);
    for (int i = 1; i < samples; ++i) put16le(out, 0);
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

std::vector<std::uint8_t> webp_animated_lossless(std::uint32_t width, std::uint32_t height) {
    // VP8L: signature, sizes, then no transform, no colour cache, no meta
    // codes and five prefix codes of one symbol each (a pixel takes 0 bits).
    std::vector<std::uint8_t> vp8l{0x2F};
    put32le(vp8l, (width - 1) | (height - 1) << 14 | 1u << 28);
    std::uint64_t bits = 0;
    int held = 0;
    auto put = [&](std::uint32_t value, int count) {
        bits |= std::uint64_t(value) << held;
        held += count;
    };
    put(0, 1);  // no transform
    put(0, 1);  // no colour cache
    put(0, 1);  // no meta prefix codes
    for (int code = 0; code < 4; ++code) {
        put(1, 1);  // simple code
        put(0, 1);  // one symbol
        put(1, 1);  // of 8 bits
        put(code == 3 ? 255 : 0, 8);  // green, red, blue 0; alpha 255
    }
    put(1, 1);  // distance: simple code, one 1-bit symbol 0
    put(0, 1);
    put(0, 1);
    put(0, 1);
    while (held > 0) {
        vp8l.push_back(std::uint8_t(bits));
        bits >>= 8;
        held -= 8;
    }
    auto chunk = [](std::vector<std::uint8_t>& out, const char* fourcc, const std::vector<std::uint8_t>& data) {
        out.insert(out.end(), fourcc, fourcc + 4);
        put32le(out, std::uint32_t(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        if (data.size() % 2 != 0) out.push_back(0);
    };
    auto put24 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v >> 16));
    };
    std::vector<std::uint8_t> vp8x{0x12, 0, 0, 0};  // animation and alpha
    put24(vp8x, width - 1);
    put24(vp8x, height - 1);
    std::vector<std::uint8_t> anim{255, 255, 255, 255, 0, 0};
    std::vector<std::uint8_t> anmf;
    put24(anmf, 0);
    put24(anmf, 0);
    put24(anmf, width - 1);
    put24(anmf, height - 1);
    put24(anmf, 100);
    anmf.push_back(0);
    chunk(anmf, "VP8L", vp8l);
    std::vector<std::uint8_t> body{'W', 'E', 'B', 'P'};
    chunk(body, "VP8X", vp8x);
    chunk(body, "ANIM", anim);
    chunk(body, "ANMF", anmf);
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    put32le(out, std::uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

namespace {

std::size_t last_marker(const std::vector<std::uint8_t>& file, std::uint8_t marker) {
    for (std::size_t i = file.size() - 2; i > 1; --i) {
        if (file[i] == 0xFF && file[i + 1] == marker) return i;
    }
    return 0;
}

std::size_t first_marker(const std::vector<std::uint8_t>& file, std::uint8_t marker) {
    for (std::size_t i = 2; i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == marker) return i;
    }
    return 0;
}

}  // namespace

std::vector<std::uint8_t> jpeg_repeating_last_scan(const std::vector<std::uint8_t>& file, int times) {
    const std::size_t scan = last_marker(file, 0xDA);
    const std::size_t end = file.size() - 2;  // the end marker
    std::vector<std::uint8_t> out(file.begin(), file.begin() + std::ptrdiff_t(end));
    for (int i = 0; i < times; ++i) out.insert(out.end(), file.begin() + std::ptrdiff_t(scan), file.begin() + std::ptrdiff_t(end));
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

std::vector<std::uint8_t> jpeg_with_empty_scans(const std::vector<std::uint8_t>& file, int times) {
    const std::size_t scan = first_marker(file, 0xDA);
    const std::size_t header = 2 + (std::size_t(file[scan + 2]) << 8 | file[scan + 3]);
    const std::size_t end = file.size() - 2;
    std::vector<std::uint8_t> out(file.begin(), file.begin() + std::ptrdiff_t(end));
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), file.begin() + std::ptrdiff_t(scan), file.begin() + std::ptrdiff_t(scan + header));
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

namespace {

struct JpegWriter {
    jpeg_error_mgr err{};
    std::jmp_buf failed;
};

void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegWriter*>(cinfo->err)->failed, 1); }

// Writes the samples as a JPEG; false when libjpeg failed.
bool write_jpeg(jpeg_compress_struct& cinfo, JpegWriter& writer, unsigned char** buffer, unsigned long* size,
                std::uint32_t width, std::uint32_t height, int components,
                const std::function<const std::uint8_t*(std::uint32_t)>& row, bool progressive) {
    if (setjmp(writer.failed)) return false;
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = {const_cast<JSAMPLE*>(row(cinfo.next_scanline))};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

}  // namespace

namespace {

std::vector<std::uint8_t> jpeg_from_rows(std::uint32_t width, std::uint32_t height, int components,
                                         const std::function<const std::uint8_t*(std::uint32_t)>& row, bool progressive) {
    jpeg_compress_struct cinfo{};
    JpegWriter writer;
    cinfo.err = jpeg_std_error(&writer.err);
    writer.err.error_exit = &jpeg_fail;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_create_compress(&cinfo);
    std::vector<std::uint8_t> out;
    if (write_jpeg(cinfo, writer, &buffer, &size, width, height, components, row, progressive)) {
        out.assign(buffer, buffer + size);
    }
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

}  // namespace

std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height, int components,
                                  const std::vector<std::uint8_t>& samples, bool progressive) {
    if (samples.size() != std::size_t(width) * height * std::size_t(components)) return {};
    return jpeg_from_rows(
        width, height, components,
        [&](std::uint32_t y) { return samples.data() + std::size_t(y) * width * std::size_t(components); }, progressive);
}

std::vector<std::uint8_t> jpeg_filled(std::uint32_t width, std::uint32_t height, int components, std::uint8_t value,
                                      bool progressive) {
    const std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(components), value);
    return jpeg_from_rows(width, height, components, [&](std::uint32_t) { return row.data(); }, progressive);
}

std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive, bool gray) {
    const int components = gray ? 1 : 3;
    auto out = jpeg_of(16, 16, components, std::vector<std::uint8_t>(16 * 16 * std::size_t(components), 255), progressive);
    // The frame header: FF C0 (baseline) or FF C2 (progressive), length, precision, height, width.
    for (std::size_t i = 2; i + 9 < out.size(); ++i) {
        if (out[i] == 0xFF && (out[i + 1] == 0xC0 || out[i + 1] == 0xC2)) {
            out[i + 5] = std::uint8_t(height >> 8);
            out[i + 6] = std::uint8_t(height);
            out[i + 7] = std::uint8_t(width >> 8);
            out[i + 8] = std::uint8_t(width);
            return out;
        }
    }
    return {};
}

std::vector<HostileImage> hostile_images() {
    std::vector<HostileImage> out;
    const std::vector<std::uint8_t> nothing = zlib_of_run(0);
    auto png = [&](std::uint32_t width, std::uint32_t height, int depth, int type, const std::vector<std::uint8_t>& idat) {
        auto file = png_header(width, height, depth, type);
        put_png_chunk(file, "IDAT", idat);
        put_png_chunk(file, "IEND", {});
        return file;
    };
    out.push_back({"tall-1x536870912-gray.png", png(1, 536870912, 8, 0, nothing)});
    out.push_back({"wide-300000000x1000-rgba16.png", png(300000000, 1000, 16, 6, nothing)});
    {
        // The chunk's length field says two gigabytes; the file ends right after it.
        auto file = png_header(8, 8, 8, 0);
        put32(file, 2000000000u);
        file.insert(file.end(), {'t', 'E', 'X', 't'});
        out.push_back({"text-chunk-2GB.png", file});
    }
    {
        // Each zTXt inflates to 7.8 MB of text (under libpng's own 8 MB cap); together 3 GB.
        std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const auto packed = zlib_of_run(7800000, 'a');
        text.insert(text.end(), packed.begin(), packed.end());
        auto file = png_header(8, 8, 8, 0);
        for (int i = 0; i < 400; ++i) put_png_chunk(file, "zTXt", text);
        put_png_chunk(file, "IDAT", zlib_of_run(8 * 9));
        put_png_chunk(file, "IEND", {});
        out.push_back({"ztxt-400-chunks.png", file});
    }
    out.push_back({"header-12000x12000-rgba.png", png(12000, 12000, 8, 6, nothing)});
    out.push_back({"valid-134217728x1-rgba8.png", png(134217728, 1, 8, 6, zlib_of_run(1 + 134217728ull * 4))});
    auto black = [](std::uint32_t, std::uint32_t) { return std::uint8_t(0); };
    out.push_back({"gif-8000x8000.gif", gif_of(8000, 8000, 8000, 8000, black)});
    out.push_back({"gif-8000x8000-restoring.gif", gif_of(8000, 8000, 8000, 8000, black, true)});
    out.push_back({"gif-8000x8000-one-pixel-of-data.gif", gif_claiming(8000, 8000)});
    out.push_back({"gif-screen-11585x11585.gif", gif_claiming(11585, 11585)});
    {
        // Qt's own PNG reader inflates and keeps every text chunk of an icon's PNG.
        std::vector<std::uint8_t> text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const auto packed = zlib_of_run(7800000, 'a');
        text.insert(text.end(), packed.begin(), packed.end());
        auto png8 = png_header(8, 8, 8, 0);
        for (int i = 0; i < 40; ++i) put_png_chunk(png8, "zTXt", text);
        put_png_chunk(png8, "IDAT", zlib_of_run(8 * 9));
        put_png_chunk(png8, "IEND", {});
        out.push_back({"ico-png-8x8-40-ztxt.ico", ico_holding(png8, 8, 8)});
        out.push_back({"ico-png-11585x11585.ico", ico_holding(png(11585, 11585, 8, 6, nothing), 0, 0)});
    }
    out.push_back({"tiff-64-samples-4000x4000.tif", tiff_of_samples(4000, 4000, 64)});
    out.push_back({"webp-animated-lossless-8000x8000.webp", webp_animated_lossless(8000, 8000)});
    out.push_back({"jpeg-12000x12000-gray-20000-empty-scans.jpg",
                   jpeg_with_empty_scans(jpeg_claiming(12000, 12000, true, true), 20000)});
    out.push_back({"jpeg-8000x8000.jpg", jpeg_filled(8000, 8000, 3, 200)});
    out.push_back({"jpeg-8000x8000-progressive.jpg", jpeg_filled(8000, 8000, 3, 200, true)});
    out.push_back({"jpeg-12000x12000.jpg", jpeg_filled(12000, 12000, 3, 200)});
    return out;
}

}  // namespace mirevale::testing
