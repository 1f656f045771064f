/*
 * Tests the encoders that turn dot bitmaps and decoded images into printer byte jobs: the bitmap
 * encoder, the one-pass image encoder, the banded streaming writer and the line-by-line job. A
 * fixture clears logs and routes pauses to a counter, so streaming tests record each pause instead
 * of sleeping. Jobs are checked against literal hex, against length formulas built from a fixed
 * prefix, per-row or per-band 8-byte headers and a fixed tail, and against reference builders made
 * from `narrowed_width`, `scale_nearest`, `to_bw_luma` and `append_raster_header`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "config/log.h"
#include "printing/fast80.h"
#include "printing/raster.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::from_hex;
using testing::hex;
using testing::log_messages;

// The opening two bytes and the six closing bytes of a streaming job, with no band between them.
// This is what the writer appends when nothing is left after narrowing.
const std::vector<std::uint8_t> kEmptyStreamingJob = from_hex("1B 40 1B 64 03 1D 56 00");

// Counts the pauses instead of sleeping.
std::atomic<int> g_pauses{0};
// The total requested pause. Tests expect 8 ms for each band.
std::atomic<long> g_paused_ms{0};
void count_pause(std::chrono::milliseconds d) {
    ++g_pauses;
    g_paused_ms += long(d.count());
}

class RasterTest : public ::testing::Test {
protected:
    // Counters are reset in every test because they are globals shared across tests.
    void SetUp() override {
        clear_logs_for_testing();
        g_pauses = 0;
        g_paused_ms = 0;
        set_pause_hook(&count_pause);
    }
    // Restores the real pause, including after tests that set a null hook.
    void TearDown() override { set_pause_hook(&default_pause); }
};

DotBitmap bitmap_of(std::size_t width, std::size_t height, bool value = false) {
    // Rows are the outer vector, so cells are addressed as `bitmap[y][x]`.
    return DotBitmap(height, std::vector<bool>(width, value));
}

TEST_F(RasterTest, OneDotBitmapGivesTheTwentyNineByteJobAndItsThreeLines) {
    DotBitmap bitmap{{true}};
    auto job = convert_bitmap_to_esc_pos(bitmap);
    ASSERT_TRUE(job.ok());
    // 14 prefix bytes, an 8-byte header for one row one byte wide, the data byte 0x80 (the
    // leftmost dot is the top bit), and a 6-byte tail: 29 bytes in all.
    EXPECT_EQ(hex(job.value()),
              "1B 40 1B 61 00 1B 6C 00 1B 51 00 0A 0A 0A 1D 76 30 00 01 00 01 00 80 0A 0A 0A 1D 56 00");
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"Converting bitmap: 1x1 pixels", "Bytes per line: 1",
                                                        "Generated 29 bytes of ESC/POS commands"}));
}

TEST_F(RasterTest, NineDotRowsUseTwoBytesWithTheSpareBitsClear) {
    DotBitmap bitmap = bitmap_of(9, 2);
    bitmap[0][8] = true;
    bitmap[1].assign(9, true);
    auto job = convert_bitmap_to_esc_pos(bitmap);
    ASSERT_TRUE(job.ok());
    // Dot 8 lands in the top bit of the second byte, so a full 9-dot row is FF 80 with the 7 spare
    // bits clear. Each row has its own one-row header.
    EXPECT_EQ(hex(job.value()),
              "1B 40 1B 61 00 1B 6C 00 1B 51 00 0A 0A 0A "
              "1D 76 30 00 02 00 01 00 00 80 "
              "1D 76 30 00 02 00 01 00 FF 80 "
              "0A 0A 0A 1D 56 00");
    EXPECT_EQ(job.value().size(), 20u + 2 * (8 + 2));
}

TEST_F(RasterTest, EmptyBitmapsGiveOnlyInitAndLogNothing) {
    // Covers both no rows at all and rows of width zero.
    for (const DotBitmap& bitmap : {DotBitmap{}, DotBitmap{{}, {}}}) {
        auto job = convert_bitmap_to_esc_pos(bitmap);
        ASSERT_TRUE(job.ok());
        EXPECT_EQ(hex(job.value()), "1B 40");
    }
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(RasterTest, BitmapPathNeverNarrows) {
    struct Case {
        std::size_t width;
        std::uint8_t xl, xh;
    };
    // Bytes per row is stored low then high at offsets 18 and 19. For example, 1000 dots is 125 =
    // 0x7D, and 2056 dots is 257 = 01 01. None of these widths is narrowed on this path.
    for (const Case& c : {Case{1000, 0x7D, 0x00}, Case{2000, 0xFA, 0x00}, Case{2048 + 8, 0x01, 0x01}}) {
        DotBitmap bitmap = bitmap_of(c.width, 3);
        bitmap[1][c.width - 1] = true;
        auto job = convert_bitmap_to_esc_pos(bitmap);
        ASSERT_TRUE(job.ok());
        const auto& bytes = job.value();
        const std::size_t per_row = (c.width + 7) / 8;
        ASSERT_EQ(bytes.size(), 20 + 3 * (8 + per_row)) << c.width;
        EXPECT_EQ(bytes[18], c.xl);
        EXPECT_EQ(bytes[19], c.xh);
        // The last dot of the middle row sits in the last byte of that row.
        const std::size_t middle_last = 14 + (8 + per_row) + 8 + per_row - 1;
        EXPECT_EQ(bytes[middle_last], 0x80 >> ((c.width - 1) % 8)) << c.width;
    }
}

TEST_F(RasterTest, WidestExpressibleBitmapIsEncodedAndOneDotMoreIsRefused) {
    auto widest = convert_bitmap_to_esc_pos(bitmap_of(MAX_BITMAP_WIDTH_DOTS, 1, true));
    ASSERT_TRUE(widest.ok());
    // 524280 dots is 65535 bytes per row, the largest that two bytes hold.
    EXPECT_EQ(widest.value()[18], 0xFF);
    EXPECT_EQ(widest.value()[19], 0xFF);
    EXPECT_EQ(widest.value().size(), 20u + 8 + 65535);

    clear_logs_for_testing();
    auto too_wide = convert_bitmap_to_esc_pos(bitmap_of(MAX_BITMAP_WIDTH_DOTS + 1, 1, true));
    ASSERT_FALSE(too_wide.ok());
    EXPECT_EQ(too_wide.error(), "Image is 524281 dots wide; a raster row holds at most 524280 dots");
    // The refusal comes before any logging.
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(RasterTest, NarrowedWidths) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{
        {600, 512}, {512, 512}, {576, 512}, {100, 96}, {384, 384}, {7, 0}, {0, 0}, {8, 8}, {519, 512}};
    for (auto [width, expected] : cases) EXPECT_EQ(narrowed_width(width), expected) << width;
}

TEST_F(RasterTest, NearestNeighbourIndicesSampleTheCentres) {
    struct Case {
        std::uint32_t i, from, to, expected;
    };
    // Each expected index is the source pixel under output centre i+0.5. For example, 47.5*100/96
    // = 49.48 gives 49, and 48.5*100/96 gives 50. The last case's product passes 32 bits.
    for (const Case& c : {Case{0, 100, 96, 0}, Case{47, 100, 96, 49}, Case{48, 100, 96, 50}, Case{95, 100, 96, 99},
                          Case{511, 600, 512, 599}, Case{84, 100, 85, 99}, Case{0, 1, 5, 0}, Case{4, 1, 5, 0},
                          Case{511, 500'000'000, 512, 499'511'718}}) {
        EXPECT_EQ(nearest_source_index(c.i, c.from, c.to), c.expected) << c.i << " " << c.from << " " << c.to;
    }
}

// Source size, expected bytes per output row, and the row count of each band in order.
struct BandCase {
    std::uint32_t width, height;
    std::uint32_t out_bytes_per_row;
    std::vector<std::uint8_t> band_rows;
};

TEST_F(RasterTest, StreamingJobsHaveTheirBandsAndLengths) {
    // The narrowed height is height*512/width rounded down. For example, 100*512/600 = 85 rows
    // gives bands 24+24+24+13.
    const std::vector<BandCase> cases{
        {600, 100, 64, {24, 24, 24, 13}},  // scaled to 512 x 85
        {384, 24, 48, {24}},               // kept
        {576, 48, 64, {24, 18}},           // 512 x 42
        {100, 50, 12, {24, 24}},           // 96 x 48: narrower than 512, still scaled
        {512, 30, 64, {24, 6}},
        {8, 1, 1, {1}},
    };
    for (const auto& c : cases) {
        g_pauses = 0;
        std::vector<std::uint8_t> job;
        write_escpos_raster_streaming(testing::make_gray(c.width, c.height, 255), job);
        std::size_t rows = 0;
        // Starts after the two-byte prefix. Each band is an 8-byte header, holding bytes per row
        // and the band's rows, followed by its data.
        std::size_t at = 2;
        ASSERT_EQ(hex({job.begin(), job.begin() + 2}), "1B 40");
        for (std::uint8_t band : c.band_rows) {
            ASSERT_LE(at + 8, job.size());
            EXPECT_EQ(hex({job.begin() + long(at), job.begin() + long(at) + 8}),
                      hex({0x1D, 0x76, 0x30, 0x00, std::uint8_t(c.out_bytes_per_row), 0x00, band, 0x00}))
                << c.width << "x" << c.height;
            at += 8 + std::size_t(band) * c.out_bytes_per_row;
            rows += band;
        }
        EXPECT_EQ(hex({job.begin() + long(at), job.end()}), "1B 64 03 1D 56 00") << c.width << "x" << c.height;
        EXPECT_EQ(job.size(), 8 + 8 * c.band_rows.size() + rows * c.out_bytes_per_row);
        // Exactly one pause per band.
        EXPECT_EQ(g_pauses.load(), int(c.band_rows.size()));
        EXPECT_EQ(g_paused_ms.load() % 8, 0);
    }
}

TEST_F(RasterTest, SixHundredByHundredIsFiftyFourHundredEightyBytesWithEightMsPerBand) {
    g_paused_ms = 0;
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(600, 100, 0), job);
    // The image is 512 dots (64 bytes) by 85 rows: 8 + 4*8 + 85*64 = 5480.
    EXPECT_EQ(job.size(), 5480u);
    EXPECT_EQ(g_paused_ms.load(), 4 * 8);
    // Offset 10 is the first data byte, after the 2-byte prefix and the 8-byte header.
    EXPECT_EQ(job[10], 0xFF);  // black prints every dot
}

TEST_F(RasterTest, LargePhotoBecomes512By1024) {
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(1000, 2000, 255), job);
    // 2000*512/1000 = 1024 rows, in 43 bands of at most 24.
    EXPECT_EQ(job.size(), 8u + 8 * 43 + 1024 * 64);
    EXPECT_EQ(g_pauses.load(), 43);
}

TEST_F(RasterTest, ImagesThatNarrowToNothingGiveTheEmptyJobAfterTheCallersBytes) {
    // Width 7 and width 1 narrow to 0 dots, and 1000x1 scales to 0 rows. Each leaves the caller's
    // bytes in place and only appends.
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 50}, {1, 1}, {1000, 1}, {0, 0}}) {
        std::vector<std::uint8_t> job{0xAA, 0xBB};
        write_escpos_raster_streaming(testing::make_gray(w, h, 0), job);
        EXPECT_EQ(hex(job), "AA BB " + hex(kEmptyStreamingJob)) << w << "x" << h;
    }
    EXPECT_EQ(g_pauses.load(), 0);
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(RasterTest, ScaledBandsSampleTheRightColumns) {
    // One black column at x = 49 of 100: after narrowing to 96 only output
    // column 47 samples it (byte 5, lowest bit).
    auto image = testing::make_rgba(100, 25, [](std::uint32_t x, std::uint32_t) {
        return x == 49 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
    });
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(image, job);
    // 100 columns narrow to 96 (12 bytes), and 25 rows scale to 24, which is one band.
    ASSERT_EQ(job.size(), 8u + 8 + 24 * 12);
    for (std::size_t row = 0; row < 24; ++row) {
        std::vector<std::uint8_t> data(job.begin() + 10 + long(row * 12), job.begin() + 10 + long(row * 12 + 12));
        EXPECT_EQ(hex(data), "00 00 00 00 00 01 00 00 00 00 00 00") << row;
    }
}

TEST_F(RasterTest, TransparentPixelsStayBlankOnTheStreamingJob) {
    // Transparent black on the left half, opaque black on the right.
    auto image = testing::make_rgba(16, 1, [](std::uint32_t x, std::uint32_t) {
        return x < 8 ? Rgba8{0, 0, 0, 0} : Rgba8{0, 0, 0, 255};
    });
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(image, job);
    // Width 16 is kept as is. The left byte stays 00 even though its pixels are black.
    EXPECT_EQ(hex(job), "1B 40 1D 76 30 00 02 00 01 00 00 FF 1B 64 03 1D 56 00");
}

TEST_F(RasterTest, NullPauseHookSkipsPauses) {
    set_pause_hook(nullptr);
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(64, 48, 0), job);
    EXPECT_EQ(g_pauses.load(), 0);
    // Two bands of 24 rows, each 64 dots (8 bytes) wide.
    EXPECT_EQ(job.size(), 8u + 16 + 48 * 8);
}

// The encoders build their jobs in one pass per row; these references build
// them step by step from the named pieces (scale, threshold, then pack) as
// the byte layout is described, for comparison.
std::vector<std::uint8_t> packed_reference_row(const BwImage& bw, std::uint32_t y) {
    std::vector<std::uint8_t> row((bw.width + 7) / 8, 0);
    for (std::uint32_t x = 0; x < bw.width; ++x) {
        // A zero sample sets a dot, with column 0 in the top bit of byte 0.
        if (bw.samples[std::size_t(y) * bw.width + x] == 0) row[x / 8] |= std::uint8_t(0x80u >> (x % 8));
    }
    return row;
}

BwImage reference_narrowed(const DecodedImage& image) {
    const std::uint32_t target = narrowed_width(image.width);
    if (target == image.width) return to_bw_luma(image);
    // Height is scaled in 64 bits and rounded down, the same way the band tests expect. For
    // example, 600x100 gives 512x85.
    return to_bw_luma(scale_nearest(image, target, std::uint32_t(std::uint64_t(image.height) * target / image.width)));
}

std::vector<std::uint8_t> reference_banded_job(const DecodedImage& image) {
    const BwImage bw = reference_narrowed(image);
    std::vector<std::uint8_t> job{0x1B, 0x40};
    for (std::uint32_t top = 0; top < bw.height; top += 24) {
        // The last band takes whatever rows remain. For example, 85 rows give 24, 24, 24 and 13.
        const std::uint32_t rows = std::min(24u, bw.height - top);
        append_raster_header(job, (bw.width + 7) / 8, rows);
        for (std::uint32_t y = top; y < top + rows; ++y) {
            const auto row = packed_reference_row(bw, y);
            job.insert(job.end(), row.begin(), row.end());
        }
    }
    job.insert(job.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
    return job;
}

std::vector<std::uint8_t> reference_line_by_line_job(const DecodedImage& image) {
    const BwImage bw = reference_narrowed(image);
    // Unlike the banded job, this prefix is 8 bytes and every row gets its own one-row header.
    std::vector<std::uint8_t> job{0x1B, 0x40, 0x1B, 0x21, 0x00, 0x1B, 0x61, 0x00};
    for (std::uint32_t y = 0; y < bw.height; ++y) {
        append_raster_header(job, bw.width / 8, 1);
        const auto row = packed_reference_row(bw, y);
        job.insert(job.end(), row.begin(), row.end());
    }
    job.insert(job.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
    return job;
}

// Pixels of every layout around both thresholds, with some transparency.
DecodedImage noisy_image(PixelLayout layout, std::uint32_t width, std::uint32_t height) {
    DecodedImage image{width, height, layout, {}};
    const std::size_t bytes = std::size_t(width) * height * bytes_per_pixel(layout);
    image.data.resize(bytes);
    // The seed depends on the size, so each size gets different bytes.
    std::uint32_t state = width * 7919u + height;
    for (std::size_t i = 0; i < bytes; ++i) {
        // A linear congruential step. Only the top byte is kept as each pixel byte.
        state = state * 1664525u + 1013904223u;
        image.data[i] = std::uint8_t(state >> 24);
    }
    if (layout == PixelLayout::rgba32f) {
        // Floats in and around 0..1 (the random bytes above are mostly NaN or huge).
        for (std::size_t i = 0; i < bytes / 4; ++i) {
            // Maps bytes to the range -0.05 to about 1.06. For example, 0 gives -0.05 and 230
            // gives 0.95, so floats fall on both sides of 0 and 1.
            const float v = float(image.data[i * 4]) / 230.0f - 0.05f;
            std::memcpy(image.data.data() + i * 4, &v, 4);
        }
    }
    return image;
}

TEST_F(RasterTest, OnePassJobsEqualTheStepByStepJobsInEveryLayout) {
    // With pauses off, the streaming writer runs without recording any.
    set_pause_hook(nullptr);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
        {1, 1}, {7, 3}, {8, 2}, {9, 5}, {100, 30}, {384, 49}, {513, 7}, {600, 100}, {1030, 21}, {2000, 3}};
    for (PixelLayout layout : {PixelLayout::gray8, PixelLayout::gray16, PixelLayout::rgb8, PixelLayout::rgba8,
                               PixelLayout::rgba16, PixelLayout::rgba32f}) {
        for (auto [w, h] : sizes) {
            const DecodedImage image = noisy_image(layout, w, h);
            const std::string name = std::to_string(int(layout)) + " " + std::to_string(w) + "x" + std::to_string(h);

            clear_logs_for_testing();
            // The three-step bitmap path is the expected output, and its log lines are captured
            // for the comparison below.
            const auto expected = convert_bitmap_to_esc_pos(convert_image_to_monochrome(to_rgb8(image)));
            const auto expected_log = log_messages();
            clear_logs_for_testing();
            const auto job = convert_image_to_esc_pos(image);
            ASSERT_TRUE(job.ok() && expected.ok()) << name;
            EXPECT_EQ(job.value(), expected.value()) << name;
            // Size equal to capacity shows the one-pass encoder reserved exactly the bytes it
            // wrote.
            EXPECT_EQ(job.value().size(), job.value().capacity()) << name;
            EXPECT_EQ(log_messages(), expected_log) << name;

            // The leading 0x42 checks that the writer appends after the caller's bytes.
            std::vector<std::uint8_t> banded{0x42};
            write_escpos_raster_streaming(image, banded);
            auto expected_banded = reference_banded_job(image);
            expected_banded.insert(expected_banded.begin(), 0x42);
            EXPECT_EQ(banded, expected_banded) << name;
            EXPECT_EQ(build_line_by_line_job(image), reference_line_by_line_job(image)) << name;
        }
    }
}

TEST_F(RasterTest, OnePassJobRefusesTheSameWidthsAsTheBitmapEncoder) {
    const DecodedImage too_wide{std::uint32_t(MAX_BITMAP_WIDTH_DOTS + 1), 1, PixelLayout::gray8,
                                PixelBuffer(MAX_BITMAP_WIDTH_DOTS + 1, 0)};
    auto job = convert_image_to_esc_pos(too_wide);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error(), "Image is 524281 dots wide; a raster row holds at most 524280 dots");
    EXPECT_TRUE(log_messages().empty());
    // A zero width or a zero height gives only the two prefix bytes and writes no log.
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 3}, {3, 0}}) {
        auto empty = convert_image_to_esc_pos(testing::make_gray(w, h, 0));
        ASSERT_TRUE(empty.ok());
        EXPECT_EQ(hex(empty.value()), "1B 40") << w << "x" << h;
    }
    EXPECT_TRUE(log_messages().empty());
}

}  // namespace
}  // namespace mirevale::printing
