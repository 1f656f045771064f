/*
 * Tests for the printing image code: the two rules that turn pixels into print output
 * (convert_image_to_monochrome after to_rgb8, and to_bw_luma with its per-pixel form
 * bw_luma_pixel), sniffing a format from leading bytes, decode_image's refusals and its memory
 * limit, decoding through Qt's plugins and a direct JPEG path, and nearest-neighbour scaling. Test
 * files come from small builders here (bytes_of, put_chunk, png_claiming, checker) and from the
 * testing helpers encode_file, make_rgba and jpeg_of. Each test stands alone. The plugin test
 * asserts that no QCoreApplication exists, so it relies on no test in this binary creating one.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <array>
#include <cstring>

#include "printing/image.h"
#include "hostile_images.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::encode_file;
using testing::make_rgba;

// Narrows each int to one byte, so literals such as 0x89 or 255 can be listed without casts; a
// value above 255 would wrap.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(std::uint8_t(v));
    return out;
}

// A string literal reaches this overload through string_view's length-by-NUL constructor, so text
// with embedded zero bytes must be given with an explicit length, as the AVIF cases do; the
// terminating NUL is never copied.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Grey 179 is a dot and 180 is not, so the threshold lies between them; pure green, red and blue
// each make a dot, and the last two cases show alpha has no effect.
TEST(PixelRules, MonochromeThresholdAndWeights) {
    struct Case {
        Rgba8 colour;
        bool dot;
    };
    const std::vector<Case> cases{
        {{179, 179, 179, 255}, true},  {{180, 180, 180, 255}, false}, {{0, 255, 0, 255}, true},
        {{255, 0, 0, 255}, true},      {{0, 0, 255, 255}, true},      {{255, 255, 255, 255}, false},
        // Alpha is dropped, not applied: transparent black is still a dot.
        {{0, 0, 0, 0}, true},          {{255, 255, 255, 0}, false},
    };
    for (const auto& c : cases) {
        // make_rgba builds a 1x1 image and to_rgb8 discards its alpha before
        // convert_image_to_monochrome sees it.
        const auto rgb = to_rgb8(make_rgba(1, 1, [&](auto, auto) { return c.colour; }));
        EXPECT_EQ(convert_image_to_monochrome(rgb)[0][0], c.dot)
            << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b) << "," << int(c.colour.a);
    }
}

// bw_luma_pixel lays the colour on white before thresholding: grey 127 gives 0 and 128 gives 255,
// pure green is bright enough for 255 while red and blue are not, and fully transparent black
// comes out white.
TEST(PixelRules, LumaThresholdCompositesOnWhite) {
    struct Case {
        Rgba8 colour;
        std::uint8_t sample;
    };
    const std::vector<Case> cases{
        {{127, 127, 127, 255}, 0}, {{128, 128, 128, 255}, 255}, {{0, 255, 0, 255}, 255}, {{255, 0, 0, 255}, 0},
        {{0, 0, 255, 255}, 0},     {{0, 0, 0, 0}, 255},         {{0, 0, 0, 255}, 0},     {{255, 255, 255, 255}, 255},
        // Half-covered black: k = (1 - 127/255) * 255 comes out just under 128 in float.
        {{0, 0, 0, 128}, 0},       {{0, 0, 0, 127}, 0},         {{0, 0, 0, 126}, 255},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bw_luma_pixel(c.colour), c.sample)
            << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b) << "," << int(c.colour.a);
    }
    // The row conversion must give the same answers as the pixel rule: transparent black at x 0
    // and opaque green at x 1 both become 255.
    const auto bw = to_bw_luma(make_rgba(2, 1, [](std::uint32_t x, auto) {
        return x == 0 ? Rgba8{0, 0, 0, 0} : Rgba8{0, 255, 0, 255};
    }));
    EXPECT_EQ(bw.samples, (std::vector<std::uint8_t>{255, 255}));
}

TEST(PixelRules, RowConversionAgreesWithThePixelRuleInEveryLayout) {
    // The row loops take a shortcut for opaque pixels; it must never change a sample.
    DecodedImage rgb{256 * 52, 37, PixelLayout::rgb8, {}};
    // Each row holds all 256 reds for each of 52 greens (steps of 5, 0 to 255); each of the 37
    // rows takes one blue (steps of 7, 0 to 252), so x is r * 52 + g.
    DecodedImage rgba{256 * 52, 37, PixelLayout::rgba8, {}};
    for (std::uint32_t b = 0; b < 37; ++b) {
        for (std::uint32_t r = 0; r < 256; ++r) {
            for (std::uint32_t g = 0; g < 52; ++g) {
                const auto blue = std::uint8_t(b * 7), green = std::uint8_t(g * 5);
                rgb.data.insert(rgb.data.end(), {std::uint8_t(r), green, blue});
                // Two of every three pixels are opaque and the rest take alpha equal to their red,
                // so the opaque shortcut and the general path both run, with alphas from 0 to 255.
                rgba.data.insert(rgba.data.end(), {std::uint8_t(r), green, blue, std::uint8_t((r + g + b) % 3 ? 255 : r)});
            }
        }
    }
    for (const DecodedImage* image : {&rgb, &rgba}) {
        const auto bw = to_bw_luma(*image);
        std::size_t mismatches = 0;
        for (std::uint32_t y = 0; y < image->height; ++y) {
            for (std::uint32_t x = 0; x < image->width; ++x) {
                // Samples are one byte a pixel in row-major order with no row padding, hence y *
                // width + x.
                if (bw.samples[std::size_t(y) * image->width + x] != bw_luma_pixel(pixel_rgba8(*image, x, y))) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// sample16_to_8 rounds to nearest: 128 is 0.498 of a level and gives 0, 129 gives 1, 46202 and
// 46203 (179.8) both give 180, and 65406 and 65407 fall either side of 254.5.
TEST(PixelRules, SixteenBitSamplesRoundToEightBits) {
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> cases{
        {0, 0}, {128, 0}, {129, 1}, {257, 1}, {46202, 180}, {46203, 180}, {65535, 255}, {65406, 254}, {65407, 255}};
    for (auto [v, expected] : cases) EXPECT_EQ(sample16_to_8(v), expected) << v;
}

// Each case holds just enough leading bytes: one byte short of the PNG signature is unknown, GIF
// needs 87a or 89a, RIFF needs WEBP at offset 8, PNM takes P1 to P7 but not P8, an ISO box of
// brand avif is named but heic is not, and SVG text and empty input are unknown.
TEST(Sniffing, LeadingBytesNameTheFormat) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        ImageFormat format;
    };
    const std::vector<Case> cases{
        {bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), ImageFormat::png},
        {bytes_of({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), ImageFormat::unknown},
        {bytes_of({0xFF, 0xD8, 0xFF, 0xE0}), ImageFormat::jpeg},
        {bytes_of("GIF89a"), ImageFormat::gif},
        {bytes_of("GIF87a"), ImageFormat::gif},
        {bytes_of("GIF88a"), ImageFormat::unknown},
        {bytes_of("RIFF\x01\x02\x03\x04WEBPVP8L"), ImageFormat::webp},
        {bytes_of("RIFF\x01\x02\x03\x04WAVE"), ImageFormat::unknown},
        {bytes_of({'M', 'M', 0x00, 0x2A}), ImageFormat::tiff},
        {bytes_of({'I', 'I', 0x2A, 0x00}), ImageFormat::tiff},
        {bytes_of("DDS "), ImageFormat::dds},
        {bytes_of("BM"), ImageFormat::bmp},
        {bytes_of({0x00, 0x00, 0x01, 0x00}), ImageFormat::ico},
        {bytes_of("#?RADIANCE\n"), ImageFormat::hdr},
        {bytes_of({0x76, 0x2F, 0x31, 0x01}), ImageFormat::openexr},
        {bytes_of("qoif"), ImageFormat::qoi},
        {bytes_of("P1"), ImageFormat::pnm},
        {bytes_of("P7"), ImageFormat::pnm},
        {bytes_of("P8"), ImageFormat::unknown},
        {bytes_of("farbfeld"), ImageFormat::farbfeld},
        {bytes_of(std::string_view("\0\0\0\x1C" "ftypavif", 12)), ImageFormat::avif},
        {bytes_of(std::string_view("\0\0\0\x1C" "ftypheic", 12)), ImageFormat::unknown},
        {bytes_of("<svg xmlns="), ImageFormat::unknown},
        {{}, ImageFormat::unknown},
    };
    // The case index in the failure message identifies which entry failed.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sniff_image_format(cases[i].bytes), cases[i].format) << i;
}

// Unrecognised bytes and AVIF get fixed texts; a qoif header and a P7 header, both sniffed but not
// readable, fall back to the could-not-be-determined text; a truncated PNG must get some other,
// non-empty decoder message.
TEST(Decoding, RefusalsCarryTheDecodersDescription) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // A 40x40 opaque black PNG; keeping its first 40 bytes leaves the 8-byte signature and the
    // 25-byte IHDR chunk but cuts into the chunk after them.
    auto png = encode_file(make_rgba(40, 40, [](auto, auto) { return Rgba8{0, 0, 0, 255}; }), "png");
    ASSERT_GT(png.size(), 60u);
    std::vector<std::uint8_t> truncated_png(png.begin(), png.begin() + 40);
    const std::vector<Case> cases{
        {{}, "The image format could not be determined"},
        {bytes_of("hello, world"), "The image format could not be determined"},
        {bytes_of(std::string_view("\0\0\0\x1C" "ftypavif\0\0\0\0", 16)), "The image format AVIF is not supported"},
        {bytes_of("qoif\0\0\0\x01\0\0\0\x01\x04\x00"), "The image format could not be determined"},
        {bytes_of("P7\nWIDTH 1\n"), "The image format could not be determined"},
    };
    for (const auto& c : cases) {
        auto result = decode_image(c.bytes);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    auto truncated = decode_image(truncated_png);
    ASSERT_FALSE(truncated.ok());
    EXPECT_FALSE(truncated.error().empty());
    EXPECT_NE(truncated.error(), "The image format could not be determined");
}

// Bitwise CRC-32 as PNG chunks require: 0u - (crc & 1u) is all ones only when the low bit is set,
// so the reflected polynomial is XORed in just then, and the initial and final inversions bracket
// the loop.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Big-endian, as PNG stores chunk lengths, dimensions and CRCs.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}

// The CRC covers the type and the data but not the length, so type and data are gathered in their
// own buffer before the length, bytes and CRC are written out.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk(type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32(out, std::uint32_t(data.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    put32(out, crc32(chunk.data(), chunk.size()));
}

// A valid PNG header claiming width x height RGBA pixels, with a tiny image
// data chunk that holds almost nothing.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
    // The 8-byte PNG signature.
    std::vector<std::uint8_t> out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    put32(header, width);
    put32(header, height);
    // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace methods all 0.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // zlib of nothing
    put_chunk(out, "IEND", {});
    return out;
}

TEST(Decoding, ImagesOverTheMemoryLimitAreRefusedBeforeDecoding) {
    // 12000 x 12000 RGBA needs about 549 MiB; 20000 x 1 is small but has no data.
    auto huge = decode_image(png_claiming(12000, 12000));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "Image of 12000x12000 pixels would need more than 512 MiB of memory");
    // A million squared pixels at four bytes is far beyond 32 bits; the expected text shows the
    // size is still refused with the same message rather than slipping under the limit.
    auto absurd = decode_image(png_claiming(1'000'000, 1'000'000));
    ASSERT_FALSE(absurd.ok());
    EXPECT_EQ(absurd.error(), "Image of 1000000x1000000 pixels would need more than 512 MiB of memory");
    auto small = decode_image(png_claiming(20000, 1));
    ASSERT_FALSE(small.ok());
    // Only the absence of the limit text is checked; the exact failure text for missing data is
    // left to the PNG decoder.
    EXPECT_EQ(small.error().find("512 MiB"), std::string::npos) << small.error();
    // A few dozen bytes of GIF declaring 11585 x 11585: its frame's indices
    // and its 32-bit rows pass 512 MiB, refused before the frame is read.
    const std::vector<std::uint8_t> gif = bytes_of({'G', 'I', 'F', '8', '9', 'a', 0x41, 0x2D, 0x41, 0x2D, 0x80, 0, 0,
                                                    0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0, 0x41, 0x2D, 0x41, 0x2D,
                                                    0, 2, 2, 0x44, 0x01, 0, 0x3B});
    auto bomb = decode_image(gif);
    ASSERT_FALSE(bomb.ok());
    EXPECT_EQ(bomb.error(), "Image of 11585x11585 pixels would need more than 512 MiB of memory");
    // An 8-bit palette BMP of 16000 x 16000: 768 MB in our RGB rows.
    std::vector<std::uint8_t> bmp = bytes_of({'B', 'M', 0x46, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0, 0, 0,  // file header
                                              40, 0, 0, 0, 0x80, 0x3E, 0, 0, 0x80, 0x3E, 0, 0,    // 16000 x 16000
                                              1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // 8 bits, no compression
                                              0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,     // 2 colours
                                              0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0});
    auto indexed = decode_image(bmp);
    ASSERT_FALSE(indexed.ok());
    EXPECT_EQ(indexed.error(), "Image of 16000x16000 pixels would need more than 512 MiB of memory");
}

// Black where x + y is even, white elsewhere, one transparent-black pixel at (1, 0).
Rgba8 checker(std::uint32_t x, std::uint32_t y) {
    if (x == 1 && y == 0) return {0, 0, 0, 0};
    return (x + y) % 2 == 0 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
}

// Each writer's file must be sniffed as its format, decode to 6x4 and print the checkerboard on
// both paths; BMP and PPM hold no alpha, so their transparent pixel is not checked.
TEST(Decoding, QtPluginsDecodeEveryWritableFormatWithoutAnApplicationObject) {
    // (Qt has no GIF writer; GIF decoding has its own test.) The image format
    // plugins (WebP, TIFF) must be found by a library caller
    // that never made a QCoreApplication.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const auto source = make_rgba(6, 4, checker);
    struct Case {
        const char* writer;
        ImageFormat format;
        bool keeps_alpha;
    };
    for (const Case& c : {Case{"png", ImageFormat::png, true},
                          Case{"bmp", ImageFormat::bmp, false}, Case{"webp", ImageFormat::webp, true},
                          Case{"tiff", ImageFormat::tiff, true}, Case{"ico", ImageFormat::ico, true},
                          Case{"ppm", ImageFormat::pnm, false}}) {
        const auto file = encode_file(source, c.writer);
        ASSERT_FALSE(file.empty()) << c.writer;
        EXPECT_EQ(sniff_image_format(file), c.format) << c.writer;
        auto decoded = decode_image(file);
        ASSERT_TRUE(decoded.ok()) << c.writer << ": " << decoded.error();
        EXPECT_EQ(decoded.value().width, 6u) << c.writer;
        EXPECT_EQ(decoded.value().height, 4u) << c.writer;
        // dots come from the RGB rule and bw from the luma rule, both from the same decoded image.
        const auto dots = convert_image_to_monochrome(to_rgb8(decoded.value()));
        const auto bw = to_bw_luma(decoded.value());
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 6; ++x) {
                const bool black = (x + y) % 2 == 0;
                // The pixel stored as transparent black: with alpha kept, luma lays it on white,
                // giving 255; its dot is not checked, since the RGB rule drops alpha and would
                // make it black.
                if (x == 1 && y == 0) {
                    if (c.keeps_alpha) {
                        // Row 0, so the sample index is just x.
                        EXPECT_EQ(bw.samples[x], 255) << c.writer;
                    }
                    continue;
                }
                EXPECT_EQ(dots[y][x], black) << c.writer << " " << x << "," << y;
                EXPECT_EQ(bw.samples[y * 6 + x], black ? 0 : 255) << c.writer << " " << x << "," << y;
            }
        }
    }
}

// 33 x 17 is not a multiple of the 8-pixel JPEG block, so the reported size must be the image's,
// not its padded blocks'.
TEST(Decoding, JpegDecodesToItsSize) {
    const auto file = encode_file(make_rgba(33, 17, checker), "jpeg");
    ASSERT_FALSE(file.empty());
    auto decoded = decode_image(file);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded.value().width, 33u);
    EXPECT_EQ(decoded.value().height, 17u);
}

TEST(Decoding, JpegGivesThePixelsQtsReaderGave) {
    // Gray, colour and CMYK, sequential and progressive, at a size that ends
    // inside a block: libjpeg-turbo straight into our rows must give what
    // Qt's reader (the same library underneath) gave, sample for sample.
    for (int components : {1, 3, 4}) {
        for (bool progressive : {false, true}) {
            const std::string name = std::to_string(components) + (progressive ? " progressive" : "");
            const std::uint32_t width = 37, height = 23;
            std::vector<std::uint8_t> samples;
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) {
                    // Samples vary with x, y and component, so a swapped or lost channel shows up.
                    for (int c = 0; c < components; ++c) samples.push_back(std::uint8_t((x * 7 + y * 13 + c * 61) % 256));
                }
            }
            const auto file = testing::jpeg_of(width, height, components, samples, progressive);
            ASSERT_FALSE(file.empty()) << name;
            auto decoded = decode_image(file);
            ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
            // Grey JPEGs stay one byte a pixel; colour and CMYK both arrive as RGB.
            EXPECT_EQ(decoded.value().layout, components == 1 ? PixelLayout::gray8 : PixelLayout::rgb8) << name;
            QImage qt = QImage::fromData(QByteArray(reinterpret_cast<const char*>(file.data()), qsizetype(file.size())), "jpeg");
            ASSERT_FALSE(qt.isNull()) << name;
            // Qt's image is brought to the same layout; its scanlines may be padded (37 * 3 is 111
            // bytes), so rows are compared one at a time rather than as one buffer.
            qt.convertTo(components == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
            const std::size_t row = std::size_t(width) * (components == 1 ? 1 : 3);
            ASSERT_EQ(decoded.value().data.size(), row * height) << name;
            for (std::uint32_t y = 0; y < height; ++y) {
                ASSERT_EQ(std::memcmp(decoded.value().data.data() + row * y, qt.constScanLine(int(y)), row), 0)
                    << name << " row " << y;
            }
        }
    }
}

TEST(Decoding, PngKeepsTheStoredColourOfTransparentPixels) {
    // The thermal path drops alpha: transparent black stays black.
    const auto file = encode_file(make_rgba(2, 1, [](std::uint32_t x, auto) {
        return x == 0 ? Rgba8{0, 0, 0, 0} : Rgba8{255, 255, 255, 0};
    }), "png");
    auto decoded = decode_image(file);
    ASSERT_TRUE(decoded.ok());
    // A PNG with alpha keeps rgba8, so the colour stored under alpha 0 survives to to_rgb8.
    EXPECT_EQ(decoded.value().layout, PixelLayout::rgba8);
    const auto dots = convert_image_to_monochrome(to_rgb8(decoded.value()));
    // Transparent black prints as a dot and transparent white does not.
    EXPECT_EQ(dots, (std::vector<std::vector<bool>>{{true, false}}));
}

TEST(Decoding, SixteenBitPngIsRoundedNotTruncated) {
    // 46203 / 257 is 179.78: truncation would give 179 (a dot), rounding gives 180 (blank).
    QImage gray(3, 1, QImage::Format_Grayscale16);
    // Raw 16-bit samples are written straight into Qt's scanline.
    auto* row = reinterpret_cast<quint16*>(gray.scanLine(0));
    row[0] = 46203;
    row[1] = 45900;  // 178.6 -> 179: a dot
    row[2] = 65535;
    QImage rgba(1, 1, QImage::Format_RGBA64);
    auto* px = reinterpret_cast<quint16*>(rgba.scanLine(0));
    // One RGBA64 pixel: 46203 in each colour channel, fully opaque.
    px[0] = 46203, px[1] = 46203, px[2] = 46203, px[3] = 65535;
    for (const QImage& image : {gray, rgba}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(image.save(&buffer, "png"));
        const std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
        auto decoded = decode_image(file);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        // The PNG decoder rounds while it reads: the rows arrive in 8 bits.
        const auto layout = decoded.value().layout;
        EXPECT_TRUE(layout == PixelLayout::gray8 || layout == PixelLayout::rgba8);
        const auto rgb = to_rgb8(decoded.value());
        EXPECT_EQ(rgb.data[0], 180);
        EXPECT_FALSE(convert_image_to_monochrome(rgb)[0][0]);
        // Only the grey image has three pixels; the RGBA one has one.
        if (image.width() == 3) {
            EXPECT_EQ(rgb.data[3], 179);
            EXPECT_TRUE(convert_image_to_monochrome(rgb)[0][1]);
            EXPECT_EQ(rgb.data[6], 255);
        }
    }
}

TEST(Decoding, AnimatedGifGivesItsFirstFrame) {
    // Qt writes single frames only; a two-frame GIF is assembled by hand:
    // 1x1, global palette {black, white}, frame 1 black, frame 2 white.
    const std::vector<std::uint8_t> gif = bytes_of({
        'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,  // screen, 2-colour global table
        0, 0, 0, 255, 255, 255,                                 // palette
        0x21, 0xF9, 4, 0, 10, 0, 0, 0,                          // graphic control
        0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                        // frame 1
        2, 2, 0x44, 0x01, 0,                                    // index 0
        0x21, 0xF9, 4, 0, 10, 0, 0, 0,                          //
        0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                        // frame 2
        2, 2, 0x4C, 0x01, 0,                                    // index 1
        0x3B,
    });
    auto decoded = decode_image(gif);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // The first frame is black, so a dot shows it was taken; the second frame's white would give
    // none.
    EXPECT_TRUE(convert_image_to_monochrome(to_rgb8(decoded.value()))[0][0]);
}

TEST(Scaling, NearestNeighbourCopiesSamplesExactly) {
    const auto image = make_rgba(4, 2, [](std::uint32_t x, std::uint32_t y) {
        // Each channel encodes x and y, so the copied values show exactly which source pixel was
        // taken.
        return Rgba8{std::uint8_t(x * 10 + y), std::uint8_t(x), std::uint8_t(y), std::uint8_t(200 + x)};
    });
    // 4x2 down to 2x1: two RGBA pixels, eight bytes.
    const auto scaled = scale_nearest(image, 2, 1);
    ASSERT_EQ(scaled.data.size(), 8u);
    // Columns (2i+1)*4/4 = 1, 3; row (1*2)/2 = 1.
    EXPECT_EQ(scaled.data, (PixelBuffer{11, 1, 1, 201, 31, 3, 1, 203}));
}

}  // namespace
}  // namespace mirevale::printing
