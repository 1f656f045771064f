// The GIF and BMP readers: every pixel handed on is one the file gave (or the
// transparent white of a GIF screen no frame draws), files that leave pixels
// out are refused with their exact text, and complete ordinary files give
// the pixels Qt's readers gave.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "hostile_images.h"
#include "printing/image.h"
#include "printing/image_readers.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::GifSpec;
using testing::Palette;

// What decode() gathers from the sink: the status, the dimensions and layout given to begin, and
// every row byte appended in order; the refusal tests expect rows to stay empty, so a reader must
// refuse before handing on any row.
struct Decoded {
    Status status = ok_status();
    std::uint32_t width = 0, height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<std::uint8_t> rows;
};

// The decoder process's road, in this process.
Decoded decode(const std::vector<std::uint8_t>& file) {
    // Runs decode_with_own_readers with a sink whose callbacks record what they get and return
    // true, accepting every call.
    Decoded out;
    ImageRowSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        out.width = width, out.height = height, out.layout = layout;
        return true;
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t size) {
        out.rows.insert(out.rows.end(), rows, rows + size);
        return true;
    };
    out.status = decode_with_own_readers(file, ImageJob::bitmap, sink);
    return out;
}

// Reads pixel x, y from unpadded packed rows; it takes three bytes and reports alpha 255 when the
// layout has no fourth, so it assumes rgb8 or rgba8.
Rgba8 pixel(const Decoded& d, std::uint32_t x, std::uint32_t y) {
    const std::size_t bpp = bytes_per_pixel(d.layout);
    const std::uint8_t* p = d.rows.data() + (std::size_t(y) * d.width + x) * bpp;
    return {p[0], p[1], p[2], bpp == 4 ? p[3] : std::uint8_t(255)};
}

// Equality over all four channels, alpha included, so transparent white and opaque white differ.
bool operator==(Rgba8 a, Rgba8 b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

// Transparent white: what the readers give for pixels a file leaves undrawn or a mask hides.
constexpr Rgba8 kPaper{255, 255, 255, 0};

// Each named file must be refused with exactly this text and with no row reaching the sink.
TEST(KnownPixels, RefusalsNameWhatTheFileLacks) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"gif-min-code-size-0.gif", "The image data uses a code size GIF does not allow"},
        {"gif-min-code-size-12.gif", "The image data uses a code size GIF does not allow"},
        {"gif-96x120-screen-frame-off-screen.gif", "The image has no pixels on its screen"},
        {"gif-1x1-then-4MB-of-codes.gif", "The image data goes on past its last pixel"},
        {"gif-screen-10240x11564.gif", "Image of 10240x11564 pixels would need more than 512 MiB of memory"},
        {"bmp-rle8-rows-end-early.bmp", "The image data ends too early"},
        {"bmp-rle4-rows-end-early.bmp", "The image data ends too early"},
        {"bmp-rle8-delta-past-rows.bmp", "The image data skips pixels it never writes"},
        {"bmp-offset-0.bmp", "The image data starts inside its header"},
        {"bmp-offset-14.bmp", "The image data starts inside its header"},
        {"bmp-header-size-20.bmp", "The image header is of an unknown kind"},
        {"tiff-rgb-deflate-strip-cut.tif", "The image data ends too early"},
        {"tiff-rgb-deflate-strip-past-end.tif", "The image data ends too early"},
        {"tiff-rgb-header-taller-than-strips.tif", "The image data ends too early"},
        {"tiff-rgb-60000x60000.tif", "Image of 60000x60000 pixels would need more than 512 MiB of memory"},
        {"tiff-rgb-strip-short-rows.tif", "The image data ends too early"},
        {"tiff-palette-packbits-strip-cut.tif", "The image data ends too early"},
        {"tiff-gray-4-bit-deflate-strip-cut.tif", "The image data ends too early"},
        {"tiff-gray-alpha-deflate-strip-cut.tif", "The image data ends too early"},
        {"tiff-gray-deflate-stream-longer-than-strip.tif", "The image data ends too early"},
        {"tiff-rgba-lzw-tiled-empty-tile.tif", "The image data ends too early"},
        {"tiff-rgba-lzw-tiled-tile-cut.tif", "The image data ends too early"},
        {"ico-8-bit-mask-cut.ico", "The image data ends too early"},
        {"ico-4-bit-colour-rows-cut.ico", "The image data ends too early"},
        {"ico-8-bit-header-wider.ico", "The image data ends too early"},
        {"ico-8-bit-index-past-palette.ico", "The image refers to a colour its palette does not hold"},
        {"ico-24-bit-mask-cut.ico", "The image data ends too early"},
        {"pnm-p6-cut.ppm", "The image data ends too early"},
        {"pnm-p5-header-taller.pgm", "The image data ends too early"},
        {"pnm-p5-16-bit-cut.pgm", "The image data ends too early"},
        {"pnm-p2-row-missing.pgm", "The image data ends too early"},
        {"pnm-p3-past-maximum.ppm", "The image holds a sample past its maximum"},
        {"pnm-p4-100000x100000.pbm", "Image of 100000x100000 pixels would need more than 512 MiB of memory"},
    };
    const auto images = testing::known_pixel_images(false);
    for (const Case& c : cases) {
        const auto found = std::find_if(images.begin(), images.end(), [&](const auto& i) { return i.name == c.name; });
        // A name missing from the list fails the case instead of skipping it.
        ASSERT_NE(found, images.end()) << c.name;
        const Decoded d = decode(found->bytes);
        ASSERT_FALSE(d.status) << c.name;
        EXPECT_EQ(d.status.error(), c.expected) << c.name;
        // Rows empty: the refusal came before any row was handed on.
        EXPECT_TRUE(d.rows.empty()) << c.name;
    }
}

TEST(KnownPixels, GifScreenAroundItsFrameIsTransparentWhite) {
    // Local colours {white, black} on a 96x120 screen whose global colours
    // begin with black; a frame at (20, 30) of 32x32, and one frame 1x1 on
    // a 576x24063 screen.
    auto checker = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 3 + y / 3) % 2); };
    // The local palette reverses the global one, so checker index 1 must come out black as the
    // expected value below takes it; with the global palette it would be white.
    const auto gif = testing::gif_built({96, 120, {{0, 0, 0}, {255, 255, 255}}, 20, 30, 32, 32, {{255, 255, 255}, {0, 0, 0}}}, checker);
    const Decoded d = decode(gif);
    ASSERT_TRUE(d.status) << d.status.error();
    ASSERT_EQ(d.width, 96u);
    ASSERT_EQ(d.height, 120u);
    // rgba8, since the screen outside the frame must be transparent.
    EXPECT_EQ(d.layout, PixelLayout::rgba8);
    for (std::uint32_t y = 0; y < 120; ++y) {
        for (std::uint32_t x = 0; x < 96; ++x) {
            const bool inside = x >= 20 && x < 52 && y >= 30 && y < 62;
            // Outside the frame: paper; inside: local index 1 black, index 0 white, both opaque.
            const Rgba8 want = !inside ? kPaper : checker(x - 20, y - 30) == 1 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
            ASSERT_TRUE(pixel(d, x, y) == want) << x << "," << y;
        }
    }
    // Both print paths leave the screen around the frame blank.
    DecodedImage image{d.width, d.height, d.layout, PixelBuffer(d.rows.begin(), d.rows.end())};
    const auto dots = convert_image_to_monochrome(to_rgb8(image));
    const auto bw = to_bw_luma(image);
    EXPECT_FALSE(dots[0][0]);
    EXPECT_FALSE(dots[119][95]);
    // Pixel (0, 0), transparent white, lays on white as 255.
    EXPECT_EQ(bw.samples[0], 255);

    // A screen vastly larger than its one-pixel frame: nearly every row is filled by the reader,
    // not by the file.
    const auto tall = testing::gif_built({576, 24063, {{0, 0, 0}, {255, 255, 255}}, 0, 0, 1, 1}, [](auto, auto) { return std::uint8_t(0); });
    const Decoded t = decode(tall);
    ASSERT_TRUE(t.status) << t.status.error();
    EXPECT_TRUE(pixel(t, 0, 0) == (Rgba8{0, 0, 0, 255}));
    // Starting at byte 4 skips pixel (0, 0); every other 4-byte pixel must be exactly 255, 255,
    // 255, 0.
    for (std::size_t i = 4; i < t.rows.size(); i += 4) {
        if (std::memcmp(t.rows.data() + i, "\xff\xff\xff\x00", 4) != 0) FAIL() << "pixel " << i / 4 << " is not paper";
    }
}

TEST(KnownPixels, GifFramesGiveTheirIndicesExactly) {
    // Interlaced rows, a transparent index, minimum code sizes 1 to 8.
    auto pattern = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x * 7 + y * 3) % 4); };
    // Four colours; the transparent case uses index 2, the red.
    const Palette four{{0, 0, 0}, {255, 255, 255}, {200, 0, 0}, {0, 0, 90}};
    struct Case {
        std::string name;
        GifSpec spec;
    };
    std::vector<Case> cases{
        {"interlaced", {37, 29, four, 0, 0, 37, 29, {}, 2, true}},
        {"transparent 2", {37, 29, four, 0, 0, 37, 29, {}, 2, false, 2}},
        {"interlaced local colours", {37, 29, {}, 0, 0, 37, 29, four, 2, true}},
    };
    // Code sizes 1 to 8; at size 1 only indices 0 and 1 exist.
    for (int size = 1; size <= 8; ++size) cases.push_back({"code size " + std::to_string(size), {37, 29, four, 0, 0, 37, 29, {}, size}});
    for (const Case& c : cases) {
        // The expected index is the pattern cut to the code size's bits: at size 1, pattern value
        // 3 is expected as 1 and 2 as 0.
        const std::uint32_t mask = (1u << c.spec.min_code_size) - 1;
        const Decoded d = decode(testing::gif_built(c.spec, pattern));
        ASSERT_TRUE(d.status) << c.name << ": " << d.status.error();
        // A transparent index makes the frame rgba8; without one it is rgb8.
        EXPECT_EQ(d.layout, c.spec.transparent >= 0 ? PixelLayout::rgba8 : PixelLayout::rgb8) << c.name;
        for (std::uint32_t y = 0; y < 29; ++y) {
            for (std::uint32_t x = 0; x < 37; ++x) {
                const std::uint32_t index = pattern(x, y) & mask;
                // The transparent index gives paper; any other index gives its palette colour,
                // opaque.
                const Rgba8 want = int(index) == c.spec.transparent ? kPaper
                                   : index < 4 ? Rgba8{four[index][0], four[index][1], four[index][2], 255}
                                               : kPaper;
                ASSERT_TRUE(pixel(d, x, y) == want) << c.name << " " << x << "," << y;
            }
        }
    }
}

// Qt's pixels of `file`, as 8-bit RGBA.
QImage qt_rgba(const std::vector<std::uint8_t>& file) {
    // No format is named, so Qt detects it; a null image is returned as it is so the caller can
    // assert on isNull.
    QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(file.data()), qsizetype(file.size())));
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

// Compares our reader with Qt's unpremultiplied RGBA, so colour under alpha 0 must match too;
// pixel() needs our layout to be rgb8 or rgba8.
void expect_qts_pixels(const std::string& name, const std::vector<std::uint8_t>& file) {
    const QImage qt = qt_rgba(file);
    ASSERT_FALSE(qt.isNull()) << name;
    const Decoded d = decode(file);
    ASSERT_TRUE(d.status) << name << ": " << d.status.error();
    ASSERT_EQ(d.width, std::uint32_t(qt.width())) << name;
    ASSERT_EQ(d.height, std::uint32_t(qt.height())) << name;
    for (std::uint32_t y = 0; y < d.height; ++y) {
        const std::uint8_t* q = qt.constScanLine(int(y));
        for (std::uint32_t x = 0; x < d.width; ++x) {
            const Rgba8 ours = pixel(d, x, y);
            // Qt's RGBA8888 holds bytes in R, G, B, A order, the same as ours.
            const Rgba8 theirs{q[x * 4], q[x * 4 + 1], q[x * 4 + 2], q[x * 4 + 3]};
            ASSERT_TRUE(ours == theirs) << name << " at " << x << "," << y << ": ours " << int(ours.r) << " " << int(ours.g)
                                        << " " << int(ours.b) << " " << int(ours.a) << ", Qt's " << int(theirs.r) << " "
                                        << int(theirs.g) << " " << int(theirs.b) << " " << int(theirs.a);
        }
    }
}

// Rows of a width x height bitmap of `bits` a pixel, value(x, y) each, padded
// to four bytes, stored bottom-up.
std::vector<std::uint8_t> bmp_rows(std::uint32_t width, std::uint32_t height, int bits,
                                   const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& value) {
    // Bits per row rounded up to 32 and given in bytes: 13 pixels at 4 bits is 52 bits, so 8
    // bytes; at 24 bits, 312 bits, so 40.
    const std::size_t stride = (std::size_t(width) * std::size_t(bits) + 31) / 32 * 4;
    // Zero-filled, so the padding is zero and the |= below can place sub-byte pixels.
    std::vector<std::uint8_t> out(stride * height, 0);
    for (std::uint32_t row = 0; row < height; ++row) {
        // BMP rows go bottom-up: the first stored row is the image's last.
        const std::uint32_t y = height - 1 - row;
        std::uint8_t* p = out.data() + stride * row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = value(x, y);
            if (bits < 8) {
                const int per = 8 / bits;
                // Sub-byte pixels fill from the high bits: at 4 bits x 0 shifts by 4 into the high
                // nibble and x 1 by 0; at 1 bit x 0 shifts by 7.
                p[x / std::uint32_t(per)] |= std::uint8_t(v << (8 - bits * (1 + int(x) % per)));
            } else {
                // Wider pixels are stored little-endian, byte b taking bits 8b and up.
                for (int b = 0; b < bits / 8; ++b) p[std::size_t(x) * std::size_t(bits / 8) + std::size_t(b)] = std::uint8_t(v >> (8 * b));
            }
        }
    }
    return out;
}

TEST(KnownPixels, CompleteOrdinaryFilesGiveQtsPixels) {
    const std::uint32_t w = 13, h = 7;
    // A hash of x and y, so neighbouring pixels differ in every field; masked() keeps only the
    // bits a pixel of each depth can hold.
    auto value = [](std::uint32_t x, std::uint32_t y) { return (x * 2654435761u) ^ (y * 40503u) ^ (x << 9) ^ (y << 17); };
    Palette sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back({std::uint8_t(i * 17), std::uint8_t(255 - i * 13), std::uint8_t(i * 5)});
    Palette many;
    for (int i = 0; i < 256; ++i) many.push_back({std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)});
    const Palette two{{10, 20, 30}, {240, 230, 220}};
    // Rows of `bits` per pixel with value cut by keep: 1 for 1-bit indices, 15 for 4-bit, 0x7FFF
    // for 5-5-5.
    auto masked = [&](int bits, std::uint32_t keep) {
        return bmp_rows(w, h, bits, [&](std::uint32_t x, std::uint32_t y) { return value(x, y) & keep; });
    };
    // Reverses the row order of bottom-up rows for the top-down file; stride 40 is 13 pixels at 24
    // bits padded to four bytes.
    auto flipped = [](std::vector<std::uint8_t> rows, std::size_t stride) {
        std::vector<std::uint8_t> out;
        for (std::size_t at = rows.size(); at >= stride; at -= stride) out.insert(out.end(), rows.begin() + std::ptrdiff_t(at - stride), rows.begin() + std::ptrdiff_t(at));
        return out;
    };
    // Per row, RLE8 is a run of 5, an absolute group of 4 (0 then 4), a run of 4, then end of line
    // (0, 0): 13 pixels. RLE4 is a run of 6 alternating nibbles then an absolute group of 7
    // nibbles in 4 bytes, also 13.
    std::vector<std::uint8_t> rle8, rle4;
    for (std::uint32_t row = 0; row < h; ++row) {
        rle8.insert(rle8.end(), {5, std::uint8_t(row * 9), 0, 4});
        rle8.insert(rle8.end(), {std::uint8_t(row), std::uint8_t(row + 100), std::uint8_t(row + 200), 7, 4, std::uint8_t(row * 3)});
        rle8.insert(rle8.end(), {0, 0});
        rle4.insert(rle4.end(), {6, std::uint8_t(row * 0x11 + 0x23), 0, 7, 0x12, 0x34, 0x56, std::uint8_t(0x70 + row), 0, 0});
    }
    // 0, 1 ends the bitmap.
    rle8.insert(rle8.end(), {0, 1});
    rle4.insert(rle4.end(), {0, 1});
    // Compression follows the BMP numbering: 0 plain, 1 RLE8, 2 RLE4, 3 bit fields with the masks
    // given; a negative height marks rows stored top-down.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files{
        {"1-bit", testing::bmp_built(w, h, 1, 0, two, masked(1, 1))},
        {"4-bit", testing::bmp_built(w, h, 4, 0, sixteen, masked(4, 15))},
        {"8-bit", testing::bmp_built(w, h, 8, 0, many, masked(8, 255))},
        {"16-bit 5-5-5", testing::bmp_built(w, h, 16, 0, {}, masked(16, 0x7FFF))},
        {"16-bit 5-6-5 fields", testing::bmp_built(w, h, 16, 3, {}, masked(16, 0xFFFF), 40, 0, {0xF800, 0x07E0, 0x001F})},
        {"24-bit", testing::bmp_built(w, h, 24, 0, {}, masked(24, 0xFFFFFF))},
        {"24-bit top-down", testing::bmp_built(w, -std::int32_t(h), 24, 0, {}, flipped(masked(24, 0xFFFFFF), 40))},
        {"32-bit", testing::bmp_built(w, h, 32, 0, {}, masked(32, 0xFFFFFFFF))},
        {"32-bit fields", testing::bmp_built(w, h, 32, 3, {}, masked(32, 0xFFFFFFFF), 40, 0, {0xFF0000, 0xFF00, 0xFF})},
        {"RLE8", testing::bmp_built(w, h, 8, 1, many, rle8)},
        {"RLE4", testing::bmp_built(w, h, 4, 2, sixteen, rle4)},
        {"Qt's own", testing::encode_file(testing::make_rgba(w, h, [&](std::uint32_t x, std::uint32_t y) {
                         const std::uint32_t v = value(x, y);
                         return Rgba8{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 255};
                     }), "bmp")},
    };
    for (const auto& [name, file] : files) expect_qts_pixels("BMP " + name, file);
    // GIF frames that cover their screen, with no transparent index.
    auto pattern = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x * 7 + y * 3) % 16); };
    // Frames that cover the screen with no transparent index leave no screen fill for the readers
    // to treat differently.
    expect_qts_pixels("GIF", testing::gif_built({w, h, sixteen, 0, 0, w, h, {}, 4}, pattern));
    expect_qts_pixels("GIF interlaced", testing::gif_built({w, h, {}, 0, 0, w, h, sixteen, 4, true}, pattern));
    expect_qts_pixels("GIF 8-bit codes", testing::gif_built({w, h, many, 0, 0, w, h, {}, 8}, pattern));
    // WebP as Qt writes it, with and without alpha.
    for (const std::uint8_t alpha : {std::uint8_t(255), std::uint8_t(90)}) {
        // Every third column takes the loop's alpha, 255 on the first pass and 90 on the second.
        const auto image = testing::make_rgba(37, 23, [&](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t v = value(x, y);
            return Rgba8{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), x % 3 == 0 ? alpha : std::uint8_t(255)};
        });
        expect_qts_pixels("WebP alpha " + std::to_string(alpha), testing::encode_file(image, "webp"));
    }
}

// Our rows as Qt would hold them, then premultiplied 8-bit RGBA: the layout
// both readers' pixels are compared in (a pixel no colour shows through is
// 0 there, whatever colour was stored under it).
QImage premultiplied(const Decoded& d) {
    // Each layout maps to the Qt format with the same bytes; rgba32f maps to Qt's four-float
    // format.
    QImage::Format format = QImage::Format_RGB888;
    switch (d.layout) {
        case PixelLayout::gray8: format = QImage::Format_Grayscale8; break;
        case PixelLayout::gray16: format = QImage::Format_Grayscale16; break;
        case PixelLayout::rgb8: format = QImage::Format_RGB888; break;
        case PixelLayout::rgba8: format = QImage::Format_RGBA8888; break;
        case PixelLayout::rgba16: format = QImage::Format_RGBA64; break;
        case PixelLayout::rgba32f: format = QImage::Format_RGBA32FPx4; break;
    }
    // The view wraps d.rows without copying, with an unpadded stride of width times bytes per
    // pixel; the conversion builds its own buffer, so the returned image does not refer to d.rows.
    const QImage view(d.rows.data(), int(d.width), int(d.height), qsizetype(d.width * bytes_per_pixel(d.layout)), format);
    return view.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
}

// Our reader and Qt's (told the format) give the same pixels.
void expect_readers_agree(const std::string& name, const std::vector<std::uint8_t>& file, const char* qt_format) {
    ASSERT_FALSE(file.empty()) << name;
    QByteArray raw(reinterpret_cast<const char*>(file.data()), qsizetype(file.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, qt_format);
    QImage qt;
    ASSERT_TRUE(reader.read(&qt)) << name << ": Qt: " << reader.errorString().toStdString();
    qt = qt.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const Decoded d = decode(file);
    ASSERT_TRUE(d.status) << name << ": " << d.status.error();
    ASSERT_EQ(d.width, std::uint32_t(qt.width())) << name;
    ASSERT_EQ(d.height, std::uint32_t(qt.height())) << name;
    const QImage ours = premultiplied(d);
    for (int y = 0; y < qt.height(); ++y) {
        const std::uint8_t* a = ours.constScanLine(y);
        const std::uint8_t* b = qt.constScanLine(y);
        // Four bytes a pixel: x / 4 and x % 4 give the pixel and channel for the message.
        for (int x = 0; x < qt.width() * 4; ++x) {
            ASSERT_EQ(int(a[x]), int(b[x])) << name << " at " << x / 4 << "," << y << " channel " << x % 4;
        }
    }
}

TEST(KnownPixels, TiffIconAndPnmReadersGiveQtsPixels) {
    using testing::TiffSpec;
    // Mixes x, y and the sample index s, so each channel of a pixel differs.
    auto v = [](std::uint32_t x, std::uint32_t y, std::uint32_t s) { return (x * 2654435761u) ^ (y * 40503u) ^ (s * 97u) ^ (x << 5); };
    // bits(n) keeps the low n bits, for samples of n bits.
    auto bits = [&](int n) {
        return [=](std::uint32_t x, std::uint32_t y, std::uint32_t s) { return std::uint16_t(v(x, y, s) & ((1u << n) - 1)); };
    };
    // Alpha last; colour under associated alpha may not pass it.
    auto with_alpha = [&](std::uint32_t colours, bool associated) {
        return [=](std::uint32_t x, std::uint32_t y, std::uint32_t s) {
            // With associated alpha, colour is scaled by a / 255 so it never passes alpha: c 200
            // under a 100 is stored as 78.
            const std::uint32_t a = (x * 37 + y * 11) % 256;
            if (s == colours) return std::uint16_t(a);
            const std::uint32_t c = v(x, y, s) & 255;
            return std::uint16_t(associated ? c * a / 255 : c);
        };
    };
    Palette sixteen, many;
    for (int i = 0; i < 16; ++i) sixteen.push_back({std::uint8_t(i * 17), std::uint8_t(255 - i * 13), std::uint8_t(i * 5)});
    for (int i = 0; i < 256; ++i) many.push_back({std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)});
    const std::uint32_t w = 37, h = 29;
    // The numbers are TIFF tag values: photometric 0 WhiteIsZero, 1 BlackIsZero, 2 RGB, 3 palette;
    // compression 1 none, 5 LZW, 8 Deflate, 32773 PackBits; extra sample 1 associated and 2
    // unassociated alpha.
    const std::vector<std::pair<std::string, std::pair<TiffSpec, std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>>>> tiffs{
        {"1-bit black is zero", {{w, h, 1, 1, 1, 1}, bits(1)}},
        {"1-bit white is zero, PackBits", {{w, h, 1, 1, 0, 32773}, bits(1)}},
        {"4-bit gray", {{w, h, 4, 1, 1, 1}, bits(4)}},
        {"8-bit gray, LZW, strips of 7", {{w, h, 8, 1, 1, 5, false, 7}, bits(8)}},
        {"8-bit gray, Deflate, predictor", {{w, h, 8, 1, 1, 8, true, 5}, bits(8)}},
        {"16-bit gray", {{w, h, 16, 1, 1, 1}, bits(16)}},
        {"RGB, LZW, predictor, strips of 4", {{w, h, 8, 3, 2, 5, true, 4}, bits(8)}},
        {"RGB, PackBits, tiles of 16", {{w, h, 8, 3, 2, 32773, false, 0, 16}, bits(8)}},
        {"RGB, Deflate, tiles of 32", {{w, h, 8, 3, 2, 8, false, 0, 32}, bits(8)}},
        {"RGBA, Deflate", {{w, h, 8, 4, 2, 8, false, 0, 0, {2}}, with_alpha(3, false)}},
        {"RGBA premultiplied, LZW", {{w, h, 8, 4, 2, 5, false, 0, 0, {1}}, with_alpha(3, true)}},
        {"RGB 16-bit", {{w, h, 16, 3, 2, 1}, bits(16)}},
        {"palette 4-bit", {{w, h, 4, 1, 3, 1, false, 0, 0, {}, sixteen}, bits(4)}},
        {"palette 8-bit, LZW", {{w, h, 8, 1, 3, 5, false, 10, 0, {}, many}, bits(8)}},
    };
    for (const auto& [name, tiff] : tiffs) expect_readers_agree("TIFF " + name, testing::tiff_written(tiff.first, tiff.second), "tiff");

    // Mask pattern: every fifth diagonal and the first two columns are hidden.
    auto ring = [](std::uint32_t x, std::uint32_t y) { return (x + y) % 5 == 0 || x < 2; };
    const Palette two{{10, 20, 30}, {240, 230, 220}};
    // The low n bits of v: a palette index, or at 24 bits the colour itself.
    auto index = [&](int n) { return [=](std::uint32_t x, std::uint32_t y) { return v(x, y, 0) & ((1u << n) - 1); }; };
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> icons{
        {"1-bit", testing::ico_bitmap(32, 32, 1, two, index(1), ring)},
        {"4-bit", testing::ico_bitmap(w, h, 4, sixteen, index(4), ring)},
        {"8-bit", testing::ico_bitmap(48, 48, 8, many, index(8), ring)},
        // Qt's reader leaves a 24-bit icon's mask unread; ours keeps it (below).
        {"24-bit", testing::ico_bitmap(w, h, 24, {}, index(24), [](std::uint32_t, std::uint32_t) { return false; })},
        {"32-bit with alpha", testing::ico_bitmap(64, 64, 32, {}, [&](std::uint32_t x, std::uint32_t y) { return v(x, y, 0) | ((x * 4u) << 24); }, ring)},
    };
    for (const auto& [name, file] : icons) expect_readers_agree("ICO " + name, file, "ico");

    auto text = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Header, then every sample as v modulo (maximum + 1): as decimal text with a line break after
    // each sample of a column where x % 7 is 6, as two big-endian bytes when the maximum passes
    // 255, otherwise as one byte.
    auto pnm = [&](const std::string& head, int per_pixel, std::uint32_t maximum, bool ascii) {
        std::vector<std::uint8_t> out = text(head);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                for (int c = 0; c < per_pixel; ++c) {
                    const std::uint32_t s = v(x, y, std::uint32_t(c)) % (maximum + 1);
                    if (ascii) {
                        const auto t = text(std::to_string(s) + (x % 7 == 6 ? "\n" : " "));
                        out.insert(out.end(), t.begin(), t.end());
                    } else if (maximum > 255) {
                        out.insert(out.end(), {std::uint8_t(s >> 8), std::uint8_t(s)});
                    } else {
                        out.push_back(std::uint8_t(s));
                    }
                }
            }
        }
        return out;
    };
    // P1 is text with a comment line and breaks after every ninth column; P4 packs eight pixels a
    // byte, so (37 + 7) / 8 is 5 bytes a row.
    std::string p1 = "P1\n# bits, some packed\n37 29\n", p4 = "P4 37 29\n";
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) p1 += std::to_string(v(x, y, 0) & 1) + (x % 9 == 8 ? "\n" : " ");
        p1 += "\n";
        for (std::uint32_t b = 0; b < (w + 7) / 8; ++b) p4 += char(v(b, y, 3) & 0xFF);
    }
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> netpbm{
        {"P1", text(p1)},
        {"P2 maximum 15", pnm("P2\n# gray\n37 29 15\n", 1, 15, true)},
        {"P3", pnm("P3 37 29 255\n", 3, 255, true)},
        {"P3 maximum 7", pnm("P3 37 29 7\n", 3, 7, true)},
        {"P4", text(p4)},
        {"P5", pnm("P5 37 29 255\n", 1, 255, false)},
        {"P6", pnm("P6 37 29 255\n", 3, 255, false)},
        {"P6 16-bit", pnm("P6 37 29 65535\n", 3, 65535, false)},
    };
    // Qt is told "ppm" for every kind, P1 to P6.
    for (const auto& [name, file] : netpbm) expect_readers_agree("PNM " + name, file, "ppm");

    // Other maximums: Qt's reader rounds them down; ours rounds each to the
    // nearest 8-bit level, as every 16-bit sample is rounded.
    struct Scaled {
        std::string head;
        int per_pixel;
        std::uint32_t maximum;
        bool ascii;
    };
    // Each sample is scaled by 255 / maximum and rounded half up: at maximum 100, sample 37 is
    // 94.35 and gives 94.
    for (const Scaled& c : std::vector<Scaled>{{"P5 37 29 1000\n", 1, 1000, false},
                                               {"P5\n37 29\n# wide\n65535\n", 1, 65535, false},
                                               {"P6 37 29 100\n", 3, 100, false},
                                               {"P6 37 29 1000\n", 3, 1000, false},
                                               {"P2 37 29 1000\n", 1, 1000, true}}) {
        // decode_image, the whole path, rather than decode(), so to_rgb8 can be checked.
        auto decoded = decode_image(pnm(c.head, c.per_pixel, c.maximum, c.ascii));
        ASSERT_TRUE(decoded.ok()) << c.head << decoded.error();
        const RgbImage rgb = to_rgb8(decoded.value());
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t* channels = rgb.data.data() + (std::size_t(y) * w + x) * 3;
                for (int ch = 0; ch < 3; ++ch) {
                    // A grey image repeats its one sample in all three RGB channels.
                    const std::uint32_t s = v(x, y, std::uint32_t(c.per_pixel == 1 ? 0 : ch)) % (c.maximum + 1);
                    const double exact = double(s) * 255.0 / double(c.maximum);
                    // floor(exact + 0.5) rounds halves up.
                    ASSERT_EQ(int(channels[ch]), int(std::floor(exact + 0.5))) << c.head << " at " << x << "," << y << " channel " << ch;
                }
            }
        }
    }
}

TEST(KnownPixels, IconMaskPrintsAsPaper) {
    // All black under a mask on its left half and top row: what the mask
    // hides is transparent white, so neither print path makes a dot there.
    auto masked = [](std::uint32_t x, std::uint32_t y) { return x < 8 || y == 0; };
    // 1- and 8-bit icons get a black-then-white palette and 24-bit none; every colour value is 0,
    // which is black either way.
    for (const int bits : {1, 8, 24}) {
        const auto file = testing::ico_bitmap(16, 16, bits, bits <= 8 ? Palette{{0, 0, 0}, {255, 255, 255}} : Palette{},
                                              [](std::uint32_t, std::uint32_t) { return 0u; }, masked);
        const Decoded d = decode(file);
        ASSERT_TRUE(d.status) << bits << ": " << d.status.error();
        // The mask makes even palette and 24-bit icons rgba8.
        ASSERT_EQ(d.layout, PixelLayout::rgba8);
        DecodedImage image{d.width, d.height, d.layout, PixelBuffer(d.rows.begin(), d.rows.end())};
        const auto dots = convert_image_to_monochrome(to_rgb8(image));
        const auto bw = to_bw_luma(image);
        for (std::uint32_t y = 0; y < 16; ++y) {
            for (std::uint32_t x = 0; x < 16; ++x) {
                const bool hidden = masked(x, y);
                // What the mask hides is paper; everything else is opaque black.
                ASSERT_TRUE(pixel(d, x, y) == (hidden ? kPaper : Rgba8{0, 0, 0, 255})) << bits << " bits at " << x << "," << y;
                EXPECT_EQ(dots[y][x], !hidden) << bits << " bits at " << x << "," << y;
                EXPECT_EQ(bw.samples[y * 16 + x], hidden ? 255 : 0) << bits << " bits at " << x << "," << y;
            }
        }
    }
}

// A 32-bit icon's alpha is a real channel: a pixel stored black with alpha
// 0 keeps its colour, so the RGB rule prints it (alpha dropped) and
// to_bw_luma leaves it blank (laid on white), as a PNG of the same pixels.
TEST(KnownPixels, IconAlphaKeepsTheStoredColourAsAPngDoes) {
    // Left half black with alpha 0, right half black and opaque; the AND mask hides nothing.
    auto value = [](std::uint32_t x, std::uint32_t) { return x < 4 ? 0x00000000u : 0xFF000000u; };
    // The top byte is alpha: 0x00000000 is black at alpha 0 and 0xFF000000 opaque black.
    const auto icon = testing::ico_bitmap(8, 2, 32, {}, value, [](std::uint32_t, std::uint32_t) { return false; });
    const auto png = testing::encode_file(
        testing::make_rgba(8, 2, [](std::uint32_t x, std::uint32_t) { return Rgba8{0, 0, 0, std::uint8_t(x < 4 ? 0 : 255)}; }),
        "png");
    // Both files go through decode_image and must print alike.
    for (const auto* file : {&icon, &png}) {
        auto decoded = decode_image(*file);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        const DecodedImage& image = decoded.value();
        const auto dots = convert_image_to_monochrome(to_rgb8(image));
        const auto bw = to_bw_luma(image);
        for (std::uint32_t y = 0; y < 2; ++y) {
            for (std::uint32_t x = 0; x < 8; ++x) {
                // Every pixel is a dot, since the RGB rule drops alpha and all are black.
                EXPECT_TRUE(dots[y][x]) << (file == &icon ? "icon" : "PNG") << " at " << x << "," << y;
                // Luma lays alpha 0 on white, giving 255; opaque black gives 0.
                EXPECT_EQ(bw.samples[y * 8 + x], x < 4 ? 255 : 0) << (file == &icon ? "icon" : "PNG") << " at " << x << "," << y;
            }
        }
    }
}

// One rule takes every 16-bit sample to 8 bits, (v * 255 + 32767) / 65535,
// whatever the file: 46132 is 179.5 (180, blank; rounding down would give
// 179, a dot) and 32768 is 128.
TEST(KnownPixels, SixteenBitSamplesRoundAlikeInEveryReader) {
    // By the rule above: 46132 gives 180, 32768 gives 128, 45900 gives 179, 65535 gives 255 and 0
    // gives 0.
    const std::vector<std::uint16_t> values{46132, 32768, 45900, 65535, 0};
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    {
        QImage gray(int(values.size()), 1, QImage::Format_Grayscale16);
        auto* row = reinterpret_cast<quint16*>(gray.scanLine(0));
        for (std::size_t i = 0; i < values.size(); ++i) row[i] = values[i];
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(gray.save(&buffer, "png"));
        files.push_back({"PNG 16-bit gray", {bytes.begin(), bytes.end()}});
    }
    const auto w = std::uint32_t(values.size());
    // Each column's value in every channel.
    auto sample = [&](std::uint32_t x, std::uint32_t, std::uint32_t) { return values[x]; };
    files.push_back({"TIFF 16-bit gray", testing::tiff_written({w, 1, 16, 1, 1, 1}, sample)});
    files.push_back({"TIFF 16-bit RGB", testing::tiff_written({w, 1, 16, 3, 2, 1}, sample)});
    {
        // A colour map holds 16-bit values too.
        testing::TiffSpec palette{w, 1, 8, 1, 3, 1};
        // 256 entries, the full map for 8-bit indices, all black to begin with.
        for (std::uint32_t i = 0; i < 256; ++i) palette.colormap.push_back({0, 0, 0});
        auto file = testing::tiff_written(palette, [](std::uint32_t x, std::uint32_t, std::uint32_t) { return std::uint16_t(x); });
        // The map is written from 8-bit entries; set its first entries' 16-bit values by hand.
        for (std::uint32_t c = 0; c < 3; ++c) {
            // 320 is the TIFF ColorMap tag; its 3 * 256 values run all reds, then all greens, then
            // all blues, hence c * 256 + i.
            for (std::uint32_t i = 0; i < w; ++i) testing::tiff_patch(file, 320, c * 256 + i, values[i]);
        }
        files.push_back({"TIFF palette", file});
    }
    {
        // Binary PGM with 16-bit samples as two big-endian bytes each.
        std::string head = "P5 " + std::to_string(values.size()) + " 1 65535\n";
        std::vector<std::uint8_t> pgm(head.begin(), head.end());
        for (const std::uint16_t v : values) pgm.insert(pgm.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        files.push_back({"PGM 16-bit", pgm});
        // The same values as P2 text.
        std::string text = "P2 " + std::to_string(values.size()) + " 1 65535\n";
        for (const std::uint16_t v : values) text += std::to_string(v) + " ";
        files.push_back({"PGM text 16-bit", {text.begin(), text.end()}});
    }
    const std::vector<std::uint8_t> expected{180, 128, 179, 255, 0};
    for (const auto& [name, file] : files) {
        auto decoded = decode_image(file);
        ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
        const RgbImage rgb = to_rgb8(decoded.value());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Red and blue are checked; a grey sample must land in both.
            EXPECT_EQ(int(rgb.data[i * 3]), int(expected[i])) << name << " sample " << values[i];
            EXPECT_EQ(int(rgb.data[i * 3 + 2]), int(expected[i])) << name << " sample " << values[i];
        }
        // Pixel 0, 46132, rounds to 180 and must stay blank.
        EXPECT_FALSE(convert_image_to_monochrome(rgb)[0][0]) << name;
    }
}

// A valid GIF whose encoder sends a clear code after every code (so its
// table never grows): twice as many codes as pixels, of 9 bits each, and
// every one of them draws within the frame. It prints its own pixels.
TEST(KnownPixels, GifWithAClearCodeAfterEveryCodePrints) {
    const std::uint32_t w = 2000, h = 3;
    auto index = [](std::uint32_t x, std::uint32_t y) { return std::uint32_t((x / 3 + y / 2) % 2); };
    // Width and height little-endian as GIF stores them, flag 0x80 for a two-colour global table,
    // then an image descriptor at 0, 0 covering the screen with no local table, and minimum code
    // size 8.
    std::vector<std::uint8_t> file{'G', 'I', 'F', '8', '9', 'a', std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(h), 0,
                                   0x80, 0, 0, 0, 0, 0, 255, 255, 255,  // black, white
                                   0x2C, 0, 0, 0, 0, std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(h), 0, 0, 8};
    // Codes of 9 bits (minimum code size 8: clear 256, end 257), least significant bit first.
    std::vector<std::uint8_t> data;
    std::uint32_t bits = 0, held = 0;
    // Appends one 9-bit code least significant bit first: bits holds the pending bits, held counts
    // them, and whole bytes are flushed.
    auto put = [&](std::uint32_t code) {
        bits |= code << held;
        held += 9;
        while (held >= 8) data.push_back(std::uint8_t(bits)), bits >>= 8, held -= 8;
    };
    // The stream opens with a clear code.
    put(256);
    for (std::uint32_t y = 0; y < h; ++y) {
        // A clear after every pixel code keeps the table from growing, so every code stays 9 bits.
        for (std::uint32_t x = 0; x < w; ++x) put(index(x, y)), put(256);
    }
    put(257);
    // The last partial byte, padded with zero bits.
    if (held > 0) data.push_back(std::uint8_t(bits));
    // Data sub-blocks of at most 255 bytes, each led by its length.
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        file.push_back(std::uint8_t(n));
        file.insert(file.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
    }
    // A zero-length block ends the data, then the trailer.
    file.insert(file.end(), {0, 0x3B});
    auto decoded = decode_image(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const auto dots = convert_image_to_monochrome(to_rgb8(decoded.value()));
    for (std::uint32_t y = 0; y < h; ++y) {
        // Index 0 is black, so it is the only index that makes a dot.
        for (std::uint32_t x = 0; x < w; ++x) ASSERT_EQ(dots[y][x], index(x, y) == 0) << x << "," << y;
    }
    // The same codes with one more pixel after the last: refused.
    data.clear(), bits = 0, held = 0;
    put(256);
    // i <= w * h makes 6001 pixel codes for a 6000-pixel frame.
    for (std::uint32_t i = 0; i <= w * h; ++i) put(0), put(256);
    put(257);
    if (held > 0) data.push_back(std::uint8_t(bits));
    // 6 bytes of signature, 7 of screen, 6 of palette, 10 of image descriptor and 1 of code size
    // make 30.
    std::vector<std::uint8_t> longer(file.begin(), file.begin() + 30);  // headers and minimum code size
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        longer.push_back(std::uint8_t(n));
        longer.insert(longer.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
    }
    longer.insert(longer.end(), {0, 0x3B});
    auto refused = decode_image(longer);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The image data goes on past its last pixel");
}

// A TIFF written by libtiff with the fields `tags` sets and the strips
// `strips` holds (raw, as stored), read back as bytes.
std::vector<std::uint8_t> tiff_by_libtiff(const std::function<void(TIFF*)>& tags,
                                          const std::function<bool(TIFF*)>& strips) {
    // The name carries the process id, so separate runs of this binary write different files.
    const auto path = std::filesystem::temp_directory_path() / ("kinds-" + std::to_string(::getpid()) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    // An empty result when libtiff cannot open the file; expect_pixels asserts the file is not
    // empty.
    if (tif == nullptr) return {};
    tags(tif);
    const bool written = strips(tif);
    // TIFFClose writes out the directory; the bytes are read only after it.
    TIFFClose(tif);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    // Empty when the strips failed to write, so the caller's check fails.
    return written ? bytes : std::vector<std::uint8_t>{};
}

// The TIFF kinds read through libtiff's RGBA interface, each against the
// pixels as computed here from the samples written: CMYK by the inks'
// product, separate planes as stored, subsampled YCbCr by the CCIR 601
// conversion, and JPEG-in-TIFF (lossy) within a small error and to the same
// dots. A cut JPEG strip and a short uncompressed strip are refused.
TEST(KnownPixels, EveryTiffKindReadsAsItsOwnPixels) {
    const std::uint32_t w = 32, h = 16;
    // Every kind here uses 8 bits a sample and strips of 8 rows unless changed afterwards.
    auto set_common = [&](TIFF* tif, std::uint16_t samples, std::uint16_t photometric, std::uint16_t compression) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
    };
    auto sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) { return std::uint8_t((x * 37 + y * 91 + c * 53) % 256); };
    // Checks size, then every channel of to_rgb8's output against want within the tolerance.
    auto expect_pixels = [&](const std::string& name, const std::vector<std::uint8_t>& file, int tolerance,
                             const std::function<Rgba8(std::uint32_t, std::uint32_t)>& want) {
        ASSERT_FALSE(file.empty()) << name;
        auto decoded = decode_image(file);
        ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
        ASSERT_EQ(decoded.value().width, w);
        ASSERT_EQ(decoded.value().height, h);
        const RgbImage rgb = to_rgb8(decoded.value());
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                const Rgba8 e = want(x, y);
                const std::uint8_t* g = rgb.data.data() + (std::size_t(y) * w + x) * 3;
                ASSERT_LE(std::abs(int(g[0]) - int(e.r)), tolerance) << name << " at " << x << "," << y;
                ASSERT_LE(std::abs(int(g[1]) - int(e.g)), tolerance) << name << " at " << x << "," << y;
                ASSERT_LE(std::abs(int(g[2]) - int(e.b)), tolerance) << name << " at " << x << "," << y;
            }
        }
    };

    // CMYK, one strip of 8 rows at a time.
    const auto cmyk = tiff_by_libtiff([&](TIFF* tif) { set_common(tif, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE); },
                                      [&](TIFF* tif) {
                                          // CMYK contiguous: four samples a pixel in one row.
                                          std::vector<std::uint8_t> row(w * 4);
                                          for (std::uint32_t y = 0; y < h; ++y) {
                                              for (std::uint32_t x = 0; x < w; ++x) {
                                                  for (std::uint32_t c = 0; c < 4; ++c) row[x * 4 + c] = sample(x, y, c);
                                              }
                                              if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
                                          }
                                          return true;
                                      });
    // Tolerance 0, so the reader must truncate as here: C 100 under K 50 is 205 * 155 / 255,
    // 124.6, so 124.
    expect_pixels("CMYK", cmyk, 0, [&](std::uint32_t x, std::uint32_t y) {
        const int k = 255 - sample(x, y, 3);
        auto ink = [&](std::uint32_t c) { return std::uint8_t(k * (255 - sample(x, y, c)) / 255); };
        return Rgba8{ink(0), ink(1), ink(2), 255};
    });

    // RGB in separate planes.
    const auto planar = tiff_by_libtiff(
        [&](TIFF* tif) {
            // Separate planes: each row is written once per plane, all rows of plane 0, then 1,
            // then 2.
            set_common(tif, 3, PHOTOMETRIC_RGB, COMPRESSION_DEFLATE);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
        },
        [&](TIFF* tif) {
            std::vector<std::uint8_t> row(w);
            for (std::uint16_t c = 0; c < 3; ++c) {
                for (std::uint32_t y = 0; y < h; ++y) {
                    for (std::uint32_t x = 0; x < w; ++x) row[x] = sample(x, y, c);
                    if (TIFFWriteScanline(tif, row.data(), y, c) < 0) return false;
                }
            }
            return true;
        });
    expect_pixels("planar RGB", planar, 0, [&](std::uint32_t x, std::uint32_t y) {
        return Rgba8{sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), 255};
    });

    // YCbCr subsampled 2 x 2, uncompressed: each 2 x 2 block stored as its
    // four Y samples, then its Cb and Cr.
    auto luma = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(16 + (x * 7 + y * 13) % 220); };
    // Cb and Cr stay within 30 of 128.
    auto cb = [](std::uint32_t bx, std::uint32_t by) { return std::uint8_t(128 + int((bx * 11 + by * 5) % 60) - 30); };
    auto cr = [](std::uint32_t bx, std::uint32_t by) { return std::uint8_t(128 + int((bx * 3 + by * 17) % 60) - 30); };
    const auto ycbcr = tiff_by_libtiff(
        [&](TIFF* tif) {
            set_common(tif, 3, PHOTOMETRIC_YCBCR, COMPRESSION_NONE);
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
            // One strip of all 16 rows holds whole 2x2 blocks.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        },
        [&](TIFF* tif) {
            std::vector<std::uint8_t> strip;
            for (std::uint32_t by = 0; by < h / 2; ++by) {
                for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
                    strip.insert(strip.end(), {luma(bx * 2, by * 2), luma(bx * 2 + 1, by * 2), luma(bx * 2, by * 2 + 1),
                                               luma(bx * 2 + 1, by * 2 + 1), cb(bx, by), cr(bx, by)});
                }
            }
            // The strip is written as given, bypassing libtiff's packing, so its layout is exactly
            // the one built above.
            return TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) >= 0;
        });
    // Tolerance 1 allows rounding; Cb and Cr come from the pixel's 2x2 block. Y 100 with Cr +10
    // gives red 114.02, so 114.
    expect_pixels("YCbCr 2x2", ycbcr, 1, [&](std::uint32_t x, std::uint32_t y) {
        const double Y = luma(x, y), Cb = cb(x / 2, y / 2) - 128.0, Cr = cr(x / 2, y / 2) - 128.0;
        auto level = [](double v) { return std::uint8_t(std::clamp(std::lround(v), 0l, 255l)); };
        return Rgba8{level(Y + 1.402 * Cr), level(Y - 0.344136 * Cb - 0.714136 * Cr), level(Y + 1.772 * Cb), 255};
    });

    // JPEG-in-TIFF, YCbCr: blocks of black and white.
    auto block = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t(((x / 8 + y / 8) % 2) * 255); };
    const auto jpeg = tiff_by_libtiff(
        [&](TIFF* tif) {
            set_common(tif, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
            // libtiff converts the RGB rows given to YCbCr as it writes the JPEG data.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
        },
        [&](TIFF* tif) {
            std::vector<std::uint8_t> row(w * 3);
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = block(x, y);
                if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) return false;
            }
            return true;
        });
    // Lossy: each channel may be off by up to 24.
    expect_pixels("JPEG-in-TIFF", jpeg, 24, [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t v = block(x, y);
        return Rgba8{v, v, v, 255};
    });
    {
        auto decoded = decode_image(jpeg);
        ASSERT_TRUE(decoded.ok());
        // The dots must still match exactly.
        const auto dots = convert_image_to_monochrome(to_rgb8(decoded.value()));
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) EXPECT_EQ(dots[y][x], block(x, y) == 0) << x << "," << y;
        }
    }

    // The JPEG strip's stream cut to half: libjpeg would fill the rest.
    auto cut_jpeg = jpeg;
    std::uint32_t strip_bytes = 0;
    {
        // Where the strip's byte count stands: read it back through libtiff.
        const auto path = std::filesystem::temp_directory_path() / ("kinds-count-" + std::to_string(::getpid()) + ".tif");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        if (TIFF* tif = TIFFOpen(path.c_str(), "r")) {
            // Strip 0's stored byte count as libtiff reads it.
            strip_bytes = std::uint32_t(TIFFGetStrileByteCount(tif, 0));
            TIFFClose(tif);
        }
        std::filesystem::remove(path);
    }
    // A count was read (0 if the file did not open), large enough that half is still a stream.
    ASSERT_GT(strip_bytes, 20u);
    // 279 is the TIFF StripByteCounts tag; its first entry is halved.
    testing::tiff_patch(cut_jpeg, 279, 0, strip_bytes / 2);
    auto refused = decode_image(cut_jpeg);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDataEndsEarlyText);

    // One uncompressed strip whose byte count is short: libtiff would
    // replace it and read on into what follows the strip.
    auto short_strip = testing::tiff_written({96, 120, 8, 3, 2, 1}, [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return std::uint16_t((x + y + c) % 256);
    });
    // 50 rows of 96 RGB pixels, fewer than the 120 rows the header declares.
    testing::tiff_patch(short_strip, 279, 0, 96 * 3 * 50);
    refused = decode_image(short_strip);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kDataEndsEarlyText);

    // Floating-point samples: refused in words that say so.
    const auto floats = tiff_by_libtiff(
        [&](TIFF* tif) {
            // Grey samples of 32-bit IEEE floats.
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        },
        [&](TIFF* tif) {
            // The same four floats make both rows.
            const float row[4] = {0.f, 0.25f, 0.5f, 1.f};
            return TIFFWriteScanline(tif, const_cast<float*>(row), 0, 0) >= 0 && TIFFWriteScanline(tif, const_cast<float*>(row), 1, 0) >= 0;
        });
    refused = decode_image(floats);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The image holds floating-point samples, which this program does not read");
}

// Files that hold no image to print are refused in words that say why.
TEST(KnownPixels, EmptyIconsAndMasklessBitmapsAreRefused) {
    // A 24-bit icon with a mask that hides nothing.
    auto icon = testing::ico_bitmap(8, 8, 24, {}, [](std::uint32_t, std::uint32_t) { return 0u; },
                                    [](std::uint32_t, std::uint32_t) { return false; });
    icon[4] = 0, icon[5] = 0;  // a directory of no entries
    // 8x8 pixels of 32 bits, all 0xFF.
    const std::vector<std::uint8_t> data(8 * 8 * 4, 0xFF);
    // Compression 3 with all three masks 0 must be refused.
    const auto masks_zero = testing::bmp_built(8, 8, 32, 3, {}, data, 40, 0, {0, 0, 0});
    const auto masks_set = testing::bmp_built(8, 8, 32, 3, {}, data, 40, 0, {0xFF0000, 0xFF00, 0xFF});
    for (const auto& [name, file, expected] : std::vector<std::tuple<std::string, std::vector<std::uint8_t>, std::string>>{
             {"icon of 0 entries", icon, "The icon file holds no images"},
             {"bit fields all 0", masks_zero, "The image's colour masks are not valid"},
             {"bit fields set", masks_set, ""}}) {
        const Decoded d = decode(file);
        // The error text on failure, empty on success, compared with the expected one.
        EXPECT_EQ(d.status ? std::string() : d.status.error(), expected) << name;
    }
}

TEST(KnownPixels, WebpCutShortEndsEarly) {
    const auto image = testing::make_rgba(64, 48, [](std::uint32_t x, std::uint32_t y) {
        return Rgba8{std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t(x ^ y), 255};
    });
    const auto file = testing::encode_file(image, "webp");
    ASSERT_FALSE(file.empty());
    // Cuts at 20 and 40 bytes, at half and one byte short must all end early, with no rows handed
    // on.
    for (const std::size_t keep : {std::size_t(20), std::size_t(40), file.size() / 2, file.size() - 1}) {
        const Decoded d = decode(std::vector<std::uint8_t>(file.begin(), file.begin() + std::ptrdiff_t(keep)));
        ASSERT_FALSE(d.status) << keep;
        EXPECT_EQ(d.status.error(), "The image data ends too early") << keep << " of " << file.size();
        EXPECT_TRUE(d.rows.empty());
    }
}

}  // namespace
}  // namespace mirevale::printing
