// The GIF and BMP readers: every pixel handed on is one the file gave (or the
// transparent white of a GIF screen no frame draws), files that leave pixels
// out are refused with their exact text, and complete ordinary files give
// the pixels Qt's readers gave.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostile_images.h"
#include "printing/image.h"
#include "printing/image_qt.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::GifSpec;
using testing::Palette;

struct Decoded {
    Status status = ok_status();
    std::uint32_t width = 0, height = 0;
    PixelLayout layout = PixelLayout::rgb8;
    std::vector<std::uint8_t> rows;
};

// The decoder process's road, in this process.
Decoded decode(const std::vector<std::uint8_t>& file) {
    Decoded out;
    QtImageSink sink;
    sink.begin = [&](std::uint32_t width, std::uint32_t height, PixelLayout layout) {
        out.width = width, out.height = height, out.layout = layout;
        return true;
    };
    sink.rows = [&](const std::uint8_t* rows, std::size_t size) {
        out.rows.insert(out.rows.end(), rows, rows + size);
        return true;
    };
    out.status = decode_with_qt(file, ImageJob::bitmap, sink);
    return out;
}

Rgba8 pixel(const Decoded& d, std::uint32_t x, std::uint32_t y) {
    const std::size_t bpp = bytes_per_pixel(d.layout);
    const std::uint8_t* p = d.rows.data() + (std::size_t(y) * d.width + x) * bpp;
    return {p[0], p[1], p[2], bpp == 4 ? p[3] : std::uint8_t(255)};
}

bool operator==(Rgba8 a, Rgba8 b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

constexpr Rgba8 kPaper{255, 255, 255, 0};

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
    };
    const auto images = testing::known_pixel_images(false);
    for (const Case& c : cases) {
        const auto found = std::find_if(images.begin(), images.end(), [&](const auto& i) { return i.name == c.name; });
        ASSERT_NE(found, images.end()) << c.name;
        const Decoded d = decode(found->bytes);
        ASSERT_FALSE(d.status) << c.name;
        EXPECT_EQ(d.status.error(), c.expected) << c.name;
        EXPECT_TRUE(d.rows.empty()) << c.name;
    }
}

TEST(KnownPixels, GifScreenAroundItsFrameIsTransparentWhite) {
    // Local colours {white, black} on a 96x120 screen whose global colours
    // begin with black; a frame at (20, 30) of 32x32, and one frame 1x1 on
    // a 576x24063 screen.
    auto checker = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 3 + y / 3) % 2); };
    const auto gif = testing::gif_built({96, 120, {{0, 0, 0}, {255, 255, 255}}, 20, 30, 32, 32, {{255, 255, 255}, {0, 0, 0}}}, checker);
    const Decoded d = decode(gif);
    ASSERT_TRUE(d.status) << d.status.error();
    ASSERT_EQ(d.width, 96u);
    ASSERT_EQ(d.height, 120u);
    EXPECT_EQ(d.layout, PixelLayout::rgba8);
    for (std::uint32_t y = 0; y < 120; ++y) {
        for (std::uint32_t x = 0; x < 96; ++x) {
            const bool inside = x >= 20 && x < 52 && y >= 30 && y < 62;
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
    EXPECT_EQ(bw.samples[0], 255);

    const auto tall = testing::gif_built({576, 24063, {{0, 0, 0}, {255, 255, 255}}, 0, 0, 1, 1}, [](auto, auto) { return std::uint8_t(0); });
    const Decoded t = decode(tall);
    ASSERT_TRUE(t.status) << t.status.error();
    EXPECT_TRUE(pixel(t, 0, 0) == (Rgba8{0, 0, 0, 255}));
    for (std::size_t i = 4; i < t.rows.size(); i += 4) {
        if (std::memcmp(t.rows.data() + i, "\xff\xff\xff\x00", 4) != 0) FAIL() << "pixel " << i / 4 << " is not paper";
    }
}

TEST(KnownPixels, GifFramesGiveTheirIndicesExactly) {
    // Interlaced rows, a transparent index, minimum code sizes 1 to 8.
    auto pattern = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x * 7 + y * 3) % 4); };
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
    for (int size = 1; size <= 8; ++size) cases.push_back({"code size " + std::to_string(size), {37, 29, four, 0, 0, 37, 29, {}, size}});
    for (const Case& c : cases) {
        const std::uint32_t mask = (1u << c.spec.min_code_size) - 1;
        const Decoded d = decode(testing::gif_built(c.spec, pattern));
        ASSERT_TRUE(d.status) << c.name << ": " << d.status.error();
        EXPECT_EQ(d.layout, c.spec.transparent >= 0 ? PixelLayout::rgba8 : PixelLayout::rgb8) << c.name;
        for (std::uint32_t y = 0; y < 29; ++y) {
            for (std::uint32_t x = 0; x < 37; ++x) {
                const std::uint32_t index = pattern(x, y) & mask;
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
    QImage image = QImage::fromData(QByteArray(reinterpret_cast<const char*>(file.data()), qsizetype(file.size())));
    return image.isNull() ? image : image.convertToFormat(QImage::Format_RGBA8888);
}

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
    const std::size_t stride = (std::size_t(width) * std::size_t(bits) + 31) / 32 * 4;
    std::vector<std::uint8_t> out(stride * height, 0);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint32_t y = height - 1 - row;
        std::uint8_t* p = out.data() + stride * row;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = value(x, y);
            if (bits < 8) {
                const int per = 8 / bits;
                p[x / std::uint32_t(per)] |= std::uint8_t(v << (8 - bits * (1 + int(x) % per)));
            } else {
                for (int b = 0; b < bits / 8; ++b) p[std::size_t(x) * std::size_t(bits / 8) + std::size_t(b)] = std::uint8_t(v >> (8 * b));
            }
        }
    }
    return out;
}

TEST(KnownPixels, CompleteOrdinaryFilesGiveQtsPixels) {
    const std::uint32_t w = 13, h = 7;
    auto value = [](std::uint32_t x, std::uint32_t y) { return (x * 2654435761u) ^ (y * 40503u) ^ (x << 9) ^ (y << 17); };
    Palette sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back({std::uint8_t(i * 17), std::uint8_t(255 - i * 13), std::uint8_t(i * 5)});
    Palette many;
    for (int i = 0; i < 256; ++i) many.push_back({std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)});
    const Palette two{{10, 20, 30}, {240, 230, 220}};
    auto masked = [&](int bits, std::uint32_t keep) {
        return bmp_rows(w, h, bits, [&](std::uint32_t x, std::uint32_t y) { return value(x, y) & keep; });
    };
    auto flipped = [](std::vector<std::uint8_t> rows, std::size_t stride) {
        std::vector<std::uint8_t> out;
        for (std::size_t at = rows.size(); at >= stride; at -= stride) out.insert(out.end(), rows.begin() + std::ptrdiff_t(at - stride), rows.begin() + std::ptrdiff_t(at));
        return out;
    };
    std::vector<std::uint8_t> rle8, rle4;
    for (std::uint32_t row = 0; row < h; ++row) {
        rle8.insert(rle8.end(), {5, std::uint8_t(row * 9), 0, 4});
        rle8.insert(rle8.end(), {std::uint8_t(row), std::uint8_t(row + 100), std::uint8_t(row + 200), 7, 4, std::uint8_t(row * 3)});
        rle8.insert(rle8.end(), {0, 0});
        rle4.insert(rle4.end(), {6, std::uint8_t(row * 0x11 + 0x23), 0, 7, 0x12, 0x34, 0x56, std::uint8_t(0x70 + row), 0, 0});
    }
    rle8.insert(rle8.end(), {0, 1});
    rle4.insert(rle4.end(), {0, 1});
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
    expect_qts_pixels("GIF", testing::gif_built({w, h, sixteen, 0, 0, w, h, {}, 4}, pattern));
    expect_qts_pixels("GIF interlaced", testing::gif_built({w, h, {}, 0, 0, w, h, sixteen, 4, true}, pattern));
    expect_qts_pixels("GIF 8-bit codes", testing::gif_built({w, h, many, 0, 0, w, h, {}, 8}, pattern));
    // WebP as Qt writes it, with and without alpha.
    for (const std::uint8_t alpha : {std::uint8_t(255), std::uint8_t(90)}) {
        const auto image = testing::make_rgba(37, 23, [&](std::uint32_t x, std::uint32_t y) {
            const std::uint32_t v = value(x, y);
            return Rgba8{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), x % 3 == 0 ? alpha : std::uint8_t(255)};
        });
        expect_qts_pixels("WebP alpha " + std::to_string(alpha), testing::encode_file(image, "webp"));
    }
}

TEST(KnownPixels, WebpCutShortEndsEarly) {
    const auto image = testing::make_rgba(64, 48, [](std::uint32_t x, std::uint32_t y) {
        return Rgba8{std::uint8_t(x * 4), std::uint8_t(y * 5), std::uint8_t(x ^ y), 255};
    });
    const auto file = testing::encode_file(image, "webp");
    ASSERT_FALSE(file.empty());
    for (const std::size_t keep : {std::size_t(20), std::size_t(40), file.size() / 2, file.size() - 1}) {
        const Decoded d = decode(std::vector<std::uint8_t>(file.begin(), file.begin() + std::ptrdiff_t(keep)));
        ASSERT_FALSE(d.status) << keep;
        EXPECT_EQ(d.status.error(), "The image data ends too early") << keep << " of " << file.size();
        EXPECT_TRUE(d.rows.empty());
    }
}

}  // namespace
}  // namespace mirevale::printing
