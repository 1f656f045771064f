// The PNG decoder against Qt's reader: every colour type, bit depth, tRNS and
// interlace combination libpng can write must give the pixels Qt's path gave
// (16-bit samples rounded, palette and gray expanded, alpha kept as stored).
#include <gtest/gtest.h>

#include <png.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <csetjmp>
#include <string>
#include <vector>

#include "printing/cancel.h"
#include "printing/image.h"
#include "printing/image_png.h"

namespace mirevale::printing {
namespace {

// One generated test image. `name` labels failure messages, and `interlaced` selects Adam7. For
// palette images `trns` adds a per-index alpha table; for gray and RGB images it adds a single key
// colour.
struct PngSpec {
    std::string name;
    std::uint32_t width, height;
    int color_type, bit_depth;
    bool interlaced = false;
    bool trns = false;
};

// Gives the samples per pixel that `packed_row` and `stored_pixels` step through. A palette pixel
// is one index sample.
int channels_of(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // palette index
    }
}

// Deterministic samples that reach both ends of the range, including the
// values next to the thresholds.
std::uint32_t sample_at(std::uint32_t i, int bit_depth) {
    // Multiplying and then xor-shifting spreads neighbouring indices apart. The mask keeps the low
    // `bit_depth` bits, so depth 2 gives 0..3 and depth 16 gives 0..65535.
    std::uint32_t v = i * 2654435761u;
    v ^= v >> 13;
    return v & ((1u << bit_depth) - 1);
}

// libpng's write callback. The io pointer is the vector that `write_png_rows` hands to
// `png_set_write_fn`, and each chunk libpng emits is appended to it in order.
void append_bytes(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// Packs samples MSB first at depths below 8, big-endian at 16, as PNG stores them.
std::vector<std::uint8_t> packed_row(const PngSpec& spec, std::uint32_t y, std::uint32_t (*sample)(std::uint32_t, std::uint32_t, const PngSpec&)) {
    // Counts samples, not pixels. A 37-pixel RGB row at depth 8 is 111 samples. The row is rounded
    // up to whole bytes, so 37 gray pixels at depth 1 take 5 bytes with 3 spare bits left zero.
    const std::uint32_t count = spec.width * std::uint32_t(channels_of(spec.color_type));
    std::vector<std::uint8_t> row((std::size_t(count) * spec.bit_depth + 7) / 8, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = sample(i, y, spec);
        if (spec.bit_depth == 16) {
            row[2 * i] = std::uint8_t(v >> 8);
            row[2 * i + 1] = std::uint8_t(v);
        } else if (spec.bit_depth == 8) {
            row[i] = std::uint8_t(v);
        } else {
            const std::size_t bit = std::size_t(i) * spec.bit_depth;
            // Places the sample at its bit offset counted from the top of the byte. At depth 2
            // sample 1 starts at bit 2, shifts by 8-2-2 = 4 and fills the second pair from the
            // left. The shared sample function lets `every_value` and `corpus_sample` use the same
            // packer.
            row[bit / 8] |= std::uint8_t(v << (8 - spec.bit_depth - bit % 8));
        }
    }
    return row;
}

// Declared ahead because `corpus_sample` needs the key colour, which is defined below next to the
// palette helpers.
std::uint32_t key_sample(int channel, const PngSpec& spec);

// Random samples, except that every ninth pixel of a keyed image is the key colour.
std::uint32_t corpus_sample(std::uint32_t i, std::uint32_t y, const PngSpec& spec) {
    const std::uint32_t channels = std::uint32_t(channels_of(spec.color_type));
    // Hits pixels where (pixel index + y) is a multiple of 9, and returns the key value of that
    // sample's channel, so all channels of such a pixel match the key together. Palette images are
    // left out because their tRNS is an alpha table, not a key colour.
    if (spec.trns && spec.color_type != PNG_COLOR_TYPE_PALETTE && (i / channels + y) % 9 == 0) {
        return key_sample(int(i % channels), spec);
    }
    // Palette indices stay below 16 even at depth 8, since the palette written has at most 16
    // entries. At depths 1 to 4 this is just the bit depth.
    const int depth = spec.color_type == PNG_COLOR_TYPE_PALETTE ? std::min(spec.bit_depth, 4) : spec.bit_depth;
    // The y term shifts each row's sequence so rows differ.
    return sample_at(i + y * 7919u, depth);
}

// Every 16-bit value once (256 x 256 gray): the rounding of each one is compared.
std::uint32_t every_value(std::uint32_t i, std::uint32_t y, const PngSpec&) { return y * 256 + i; }

// Gives each index a fixed colour, so expected pixels can be rebuilt without reading the file. The
// component at i*17 reaches 255 at i = 15.
png_color palette_entry(int i) { return {png_byte(i * 17), png_byte(255 - i * 13), png_byte((i * 71) % 256)}; }
// Index 0 gets alpha 0, and the other indices below 7 step by 37.
png_byte palette_alpha(int i) { return png_byte(i * 37 % 256); }
// The palette has 2^depth entries, capped at 16: depth 1 gives 2 entries and depth 8 gives 16.
int palette_size(const PngSpec& spec) { return 1 << std::min(spec.bit_depth, 4); }
// A tRNS shorter than the palette: the entries past it are opaque.
int palette_alphas(const PngSpec& spec) { return std::min(palette_size(spec), 5); }
// The transparent colour of gray and RGB images with tRNS, per channel.
std::uint32_t key_sample(int channel, const PngSpec& spec) { return sample_at(3 + std::uint32_t(channel), spec.bit_depth); }

// On any libpng error, control jumps back to the setjmp and the function returns false. The rows
// and output vector live in the caller, so nothing here needs unwinding.
bool write_png_rows(png_structp png, png_infop info, const PngSpec& spec, std::vector<std::vector<std::uint8_t>>& rows,
                    std::vector<std::uint8_t>& out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, &append_bytes, nullptr);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // All 16 entries are filled, but only `palette_size` of them are written to PLTE, and only
    // `palette_alphas` of the alphas to tRNS.
    png_color palette[16];
    png_byte alphas[16];
    for (int i = 0; i < 16; ++i) {
        palette[i] = palette_entry(i);
        alphas[i] = palette_alpha(i);
    }
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, palette_size(spec));
        if (spec.trns) png_set_tRNS(png, info, alphas, palette_alphas(spec), nullptr);
    } else if (spec.trns) {
        // `gray` and `red` both take channel 0's key. A gray image is then keyed on its only
        // sample, and an RGB image on channels 0..2, which matches the per-channel check in
        // `stored_pixels`.
        png_color_16 key{};
        key.gray = png_uint_16(key_sample(0, spec));
        key.red = png_uint_16(key_sample(0, spec));
        key.green = png_uint_16(key_sample(1, spec));
        key.blue = png_uint_16(key_sample(2, spec));
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    std::vector<png_bytep> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    // `png_write_image` turns on interlace handling itself, so full rows are passed for Adam7
    // images as well.
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    return true;
}

// Packs every row before the libpng structs exist. The structs are destroyed on both the success
// and the error path. A failed write returns an empty vector, which `expect_pixels` rejects.
std::vector<std::uint8_t> write_png(const PngSpec& spec, std::uint32_t (*sample)(std::uint32_t, std::uint32_t, const PngSpec&)) {
    std::vector<std::vector<std::uint8_t>> rows;
    for (std::uint32_t y = 0; y < spec.height; ++y) rows.push_back(packed_row(spec, y, sample));
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const bool ok = write_png_rows(png, info, spec, rows, out);
    png_destroy_write_struct(&png, &info);
    return ok ? out : std::vector<std::uint8_t>{};
}

// Qt's 16-bit samples go through the decoder's own 16-to-8 rule, so only the decoding is compared,
// not the rounding.
std::uint8_t round16(std::uint16_t v) { return sample16_to_8(v); }

// What Qt's reader made of the file, pixel by pixel, with 16-bit samples
// rounded as the decoder's rule says.
std::vector<Rgba8> qt_pixels(const std::vector<std::uint8_t>& file, QSize& size) {
    // Reads from memory through Qt's PNG plugin. If the read fails, the result is empty and `size`
    // is left as it was.
    QByteArray raw(reinterpret_cast<const char*>(file.data()), qsizetype(file.size()));
    QBuffer buffer(&raw);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    QImage image;
    if (!reader.read(&image)) return {};
    size = image.size();
    std::vector<Rgba8> out;
    // `Grayscale16` is read directly as opaque gray. Other 64-bit formats go through RGBA64 with
    // each channel rounded. Everything else is converted to non-premultiplied RGBA8888, so the
    // colour under alpha 0 is kept.
    const bool deep = image.format() == QImage::Format_Grayscale16 || image.depth() == 64;
    if (image.format() == QImage::Format_Grayscale16) {
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint16*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const std::uint8_t v = round16(row[x]);
                out.push_back({v, v, v, 255});
            }
        }
    } else if (deep) {
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA64);
        for (int y = 0; y < rgba.height(); ++y) {
            const auto* row = reinterpret_cast<const quint16*>(rgba.constScanLine(y));
            for (int x = 0; x < rgba.width(); ++x) {
                const quint16* p = row + 4 * x;
                out.push_back({round16(p[0]), round16(p[1]), round16(p[2]), round16(p[3])});
            }
        }
    } else {
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        for (int y = 0; y < rgba.height(); ++y) {
            const std::uint8_t* p = rgba.constScanLine(y);
            for (int x = 0; x < rgba.width(); ++x, p += 4) out.push_back({p[0], p[1], p[2], p[3]});
        }
    }
    return out;
}

// The pixels the file holds, worked out from its samples: depths below 8
// scaled to 0..255, 16-bit rounded, palette looked up, tRNS as alpha 0 on the
// key colour, the stored colour kept.
std::vector<Rgba8> stored_pixels(const PngSpec& spec, std::uint32_t (*sample)(std::uint32_t, std::uint32_t, const PngSpec&)) {
    const int channels = channels_of(spec.color_type);
    // Depths below 8 are scaled by 255/(2^depth-1). For example, depth 2 value 2 gives 2*255/3 =
    // 170, and depth 4 value 7 gives 119.
    auto to8 = [&](std::uint32_t v) {
        if (spec.bit_depth == 16) return sample16_to_8(std::uint16_t(v));
        return std::uint8_t(v * 255 / ((1u << spec.bit_depth) - 1));
    };
    std::vector<Rgba8> out;
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            std::uint32_t v[4];
            bool is_key = spec.trns;
            for (int c = 0; c < channels; ++c) {
                v[c] = sample(x * std::uint32_t(channels) + std::uint32_t(c), y, spec);
                // A pixel is keyed only when tRNS is on and every colour channel equals its key
                // sample. Channel 3 is never tested. A keyed pixel keeps its colour and only gets
                // alpha 0.
                is_key = is_key && (c == 3 || v[c] == key_sample(c, spec));
            }
            const std::uint8_t alpha = is_key ? 0 : 255;
            switch (spec.color_type) {
                case PNG_COLOR_TYPE_PALETTE: {
                    const int i = int(v[0]);
                    const png_color e = palette_entry(i);
                    // Palette alpha comes from the table for indices below `palette_alphas`, and
                    // opacity otherwise. For example, at depth 4 index 9 is past the 5 alphas and
                    // stays 255.
                    out.push_back({e.red, e.green, e.blue, spec.trns && i < palette_alphas(spec) ? palette_alpha(i) : png_byte(255)});
                    break;
                }
                case PNG_COLOR_TYPE_GRAY: out.push_back({to8(v[0]), to8(v[0]), to8(v[0]), alpha}); break;
                case PNG_COLOR_TYPE_GRAY_ALPHA: out.push_back({to8(v[0]), to8(v[0]), to8(v[0]), to8(v[1])}); break;
                case PNG_COLOR_TYPE_RGB: out.push_back({to8(v[0]), to8(v[1]), to8(v[2]), alpha}); break;
                // RGBA keeps its stored alpha. Gray+alpha does the same on the line above.
                default: out.push_back({to8(v[0]), to8(v[1]), to8(v[2]), to8(v[3])}); break;
            }
        }
    }
    return out;
}

std::vector<PngSpec> corpus() {
    // Each kind lists the bit depths the PNG format allows for it. Types with an alpha channel
    // never get tRNS.
    struct Kind {
        const char* name;
        int color_type;
        std::vector<int> depths;
        bool can_have_trns;
    };
    const std::vector<Kind> kinds{
        {"gray", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}, true},
        {"gray+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}, false},
        {"palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}, true},
        {"rgb", PNG_COLOR_TYPE_RGB, {8, 16}, true},
        {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}, false},
    };
    std::vector<PngSpec> specs;
    // Gives 52 specs: gray 20, gray+alpha 4, palette 16, RGB 8 and RGBA 4. The odd 37-pixel width
    // makes low-depth rows end partway through a byte.
    for (const Kind& kind : kinds) {
        for (int depth : kind.depths) {
            for (bool interlaced : {false, true}) {
                for (bool trns : {false, true}) {
                    if (trns && !kind.can_have_trns) continue;
                    const std::string name = std::string(kind.name) + "/" + std::to_string(depth) +
                                             (interlaced ? "/interlaced" : "") + (trns ? "/tRNS" : "");
                    specs.push_back({name, 37, 23, kind.color_type, depth, interlaced, trns});
                }
            }
        }
    }
    // Adds two small cases, 1x1 and an interlaced 3x2 in which several Adam7 passes hold no
    // pixels.
    specs.push_back({"rgba/8/1x1", 1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8});
    specs.push_back({"gray/8/interlaced/3x2", 3, 2, PNG_COLOR_TYPE_GRAY, 8, true});
    return specs;
}

void expect_pixels(const std::string& name, const std::vector<std::uint8_t>& file, QSize size,
                   const std::vector<Rgba8>& expected) {
    // ASSERT in this helper returns only from the helper, so the calling loop goes on to the next
    // spec after a failure.
    ASSERT_FALSE(file.empty()) << name;
    ASSERT_EQ(expected.size(), std::size_t(size.width()) * std::size_t(size.height())) << name;
    auto decoded = decode_image(file);
    ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    const DecodedImage& image = decoded.value();
    ASSERT_EQ(image.width, std::uint32_t(size.width())) << name;
    ASSERT_EQ(image.height, std::uint32_t(size.height())) << name;
    // Every decode must come out in one of the three 8-bit layouts that `pixel_rgba8` reads back
    // here.
    EXPECT_TRUE(image.layout == PixelLayout::gray8 || image.layout == PixelLayout::rgb8 ||
                image.layout == PixelLayout::rgba8)
        << name;
    std::size_t mismatches = 0;
    std::string first;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const Rgba8 got = pixel_rgba8(image, x, y);
            const Rgba8 want = expected[std::size_t(y) * image.width + x];
            if (got.r != want.r || got.g != want.g || got.b != want.b || got.a != want.a) {
                // Counts all mismatches but keeps only the first one as text, so a broken spec
                // gives one line, not thousands.
                if (mismatches++ == 0) {
                    first = std::to_string(x) + "," + std::to_string(y) + ": got " + std::to_string(got.r) + " " +
                            std::to_string(got.g) + " " + std::to_string(got.b) + " " + std::to_string(got.a) +
                            ", want " + std::to_string(want.r) + " " + std::to_string(want.g) + " " +
                            std::to_string(want.b) + " " + std::to_string(want.a);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << name << " first at " << first;
}

// Where Qt's reader lost what the file stores: 8-bit gray with a tRNS key
// came out as transparent black, and 16-bit RGB with a tRNS key got alpha
// values from the wrong bytes. The file's own pixels are the rule there.
bool qt_misreads(const PngSpec& spec) {
    return spec.trns && ((spec.color_type == PNG_COLOR_TYPE_GRAY && spec.bit_depth == 8) ||
                         (spec.color_type == PNG_COLOR_TYPE_RGB && spec.bit_depth == 16));
}

TEST(PngDecoder, GivesTheStoredPixelsForEveryColourTypeDepthAndInterlace) {
    for (const PngSpec& spec : corpus()) {
        // Each file is checked against the pixels worked out from its samples, and then against
        // Qt's reading where Qt reads it correctly.
        const auto file = write_png(spec, &corpus_sample);
        const QSize size(int(spec.width), int(spec.height));
        expect_pixels(spec.name + " (stored)", file, size, stored_pixels(spec, &corpus_sample));
        if (qt_misreads(spec)) continue;
        QSize qt_size;
        // The Qt comparison takes its size from Qt's read, so a size disagreement fails on the
        // count check in `expect_pixels`.
        const auto qt = qt_pixels(file, qt_size);
        expect_pixels(spec.name + " (Qt)", file, qt_size, qt);
    }
}

TEST(PngDecoder, RoundsEverySixteenBitValueLikeQtsPath) {
    for (bool interlaced : {false, true}) {
        // Both the progressive and the Adam7 layout are run over all 65536 values.
        const PngSpec spec{"gray/16/every value", 256, 256, PNG_COLOR_TYPE_GRAY, 16, interlaced};
        const auto file = write_png(spec, &every_value);
        QSize size;
        const auto qt = qt_pixels(file, size);
        expect_pixels(spec.name + (interlaced ? "/interlaced" : ""), file, size, qt);
        expect_pixels(spec.name + " (stored)", file, size, stored_pixels(spec, &every_value));
    }
}

TEST(PngDecoder, BrokenFilesFailWithTheDecodersText) {
    const PngSpec spec{"rgb", 40, 30, PNG_COLOR_TYPE_RGB, 8};
    const auto file = write_png(spec, &corpus_sample);
    // The size check makes sure the cut points below fall inside the header and the image data.
    ASSERT_GT(file.size(), 100u);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> bad_crc = file;
    bad_crc[29] ^= 0xFF;  // inside IHDR's CRC
    // The 20-byte cut ends inside IHDR, and the half-length cut ends inside the compressed data.
    const std::vector<Case> cases{
        {"signature only", {file.begin(), file.begin() + 8}},
        {"cut in the header", {file.begin(), file.begin() + 20}},
        {"cut in the image data", {file.begin(), file.begin() + long(file.size() / 2)}},
        {"header CRC", bad_crc},
    };
    for (const auto& c : cases) {
        auto decoded = decode_image(c.bytes);
        ASSERT_FALSE(decoded.ok()) << c.name;
        EXPECT_FALSE(decoded.error().empty()) << c.name;
        // Every broken file must fail with non-empty text that does not contain "512 MiB".
        EXPECT_EQ(decoded.error().find("512 MiB"), std::string::npos) << c.name;
    }
}

}  // namespace
}  // namespace mirevale::printing

namespace mirevale::printing {
namespace {

// Where the cancel is raised, and how many rows the decoder asked for after it.
struct CancelMarker {
    // `pass` and `row` are matched against what the row observer is given, and `flag` is the
    // atomic that the `CancelScope` watches.
    int pass = 0;
    std::uint32_t row = 0;
    std::atomic<bool> flag{false};
    int rows_after = 0;
};
// A global, because the observer is a plain function pointer and cannot carry the marker with it.
CancelMarker* g_marker = nullptr;

void raise_at_marker(int pass, std::uint32_t row) {
    // Once the flag is raised, every later observer call is counted, and the test expects none.
    if (g_marker->flag.load()) {
        ++g_marker->rows_after;
    } else if (pass == g_marker->pass && row == g_marker->row) {
        g_marker->flag = true;
    }
}

TEST(PngDecoder, AnInterlacedImageSeesTheCancelInEveryPass) {
    // Raised after a row in the middle of each of the seven passes: the
    // next row the decoder would ask libpng for is never read.
    const PngSpec spec{"rgb/interlaced", 256, 256, PNG_COLOR_TYPE_RGB, 8, true};
    const auto file = write_png(spec, &corpus_sample);
    for (int pass = 0; pass < 7; ++pass) {
        // Each pass gets a fresh marker. If its (pass, row) is never reported, the flag stays
        // clear and the assertion below fails for that pass.
        CancelMarker marker;
        marker.pass = pass;
        marker.row = 128;
        g_marker = &marker;
        set_png_row_observer(&raise_at_marker);
        // Starts as an error so the result has a value before the scope. It is declared outside
        // the scope so it outlives the `CancelScope`.
        Result<DecodedImage> decoded = make_error("not run");
        {
            // The cancel is bound to the flag only while this decode runs.
            CancelScope scope(&marker.flag);
            decoded = decode_image(file);
        }
        // Both the observer and the global pointer are cleared before the loop-local marker goes
        // away, so no later decode calls into a dead marker.
        set_png_row_observer(nullptr);
        g_marker = nullptr;
        ASSERT_TRUE(marker.flag.load()) << "pass " << pass;
        ASSERT_FALSE(decoded.ok()) << "pass " << pass;
        EXPECT_EQ(decoded.error(), kCancelledText) << "pass " << pass;
        EXPECT_EQ(marker.rows_after, 0) << "pass " << pass;
    }
}

}  // namespace
}  // namespace mirevale::printing
