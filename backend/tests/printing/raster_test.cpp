#include <gtest/gtest.h>

#include <atomic>

#include "config/log.h"
#include "printing/raster.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::from_hex;
using testing::hex;
using testing::log_messages;

const std::vector<std::uint8_t> kEmptyStreamingJob = from_hex("1B 40 1B 64 03 1D 56 00");

// Counts the pauses instead of sleeping.
std::atomic<int> g_pauses{0};
std::atomic<long> g_paused_ms{0};
void count_pause(std::chrono::milliseconds d) {
    ++g_pauses;
    g_paused_ms += long(d.count());
}

class RasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_logs_for_testing();
        g_pauses = 0;
        g_paused_ms = 0;
        set_pause_hook(&count_pause);
    }
    void TearDown() override { set_pause_hook(&default_pause); }
};

DotBitmap bitmap_of(std::size_t width, std::size_t height, bool value = false) {
    return DotBitmap(height, std::vector<bool>(width, value));
}

TEST_F(RasterTest, OneDotBitmapGivesTheTwentyNineByteJobAndItsThreeLines) {
    DotBitmap bitmap{{true}};
    auto job = convert_bitmap_to_esc_pos(bitmap);
    ASSERT_TRUE(job.ok());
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
    EXPECT_EQ(hex(job.value()),
              "1B 40 1B 61 00 1B 6C 00 1B 51 00 0A 0A 0A "
              "1D 76 30 00 02 00 01 00 00 80 "
              "1D 76 30 00 02 00 01 00 FF 80 "
              "0A 0A 0A 1D 56 00");
    EXPECT_EQ(job.value().size(), 20u + 2 * (8 + 2));
}

TEST_F(RasterTest, EmptyBitmapsGiveOnlyInitAndLogNothing) {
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
    EXPECT_EQ(widest.value()[18], 0xFF);
    EXPECT_EQ(widest.value()[19], 0xFF);
    EXPECT_EQ(widest.value().size(), 20u + 8 + 65535);

    clear_logs_for_testing();
    auto too_wide = convert_bitmap_to_esc_pos(bitmap_of(MAX_BITMAP_WIDTH_DOTS + 1, 1, true));
    ASSERT_FALSE(too_wide.ok());
    EXPECT_EQ(too_wide.error(), "Image is 524281 dots wide; a raster row holds at most 524280 dots");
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
    for (const Case& c : {Case{0, 100, 96, 0}, Case{47, 100, 96, 49}, Case{48, 100, 96, 50}, Case{95, 100, 96, 99},
                          Case{511, 600, 512, 599}, Case{84, 100, 85, 99}, Case{0, 1, 5, 0}, Case{4, 1, 5, 0},
                          Case{511, 500'000'000, 512, 499'511'718}}) {
        EXPECT_EQ(nearest_source_index(c.i, c.from, c.to), c.expected) << c.i << " " << c.from << " " << c.to;
    }
}

struct BandCase {
    std::uint32_t width, height;
    std::uint32_t out_bytes_per_row;
    std::vector<std::uint8_t> band_rows;
};

TEST_F(RasterTest, StreamingJobsHaveTheirBandsAndLengths) {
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
        EXPECT_EQ(g_pauses.load(), int(c.band_rows.size()));
        EXPECT_EQ(g_paused_ms.load() % 8, 0);
    }
}

TEST_F(RasterTest, SixHundredByHundredIsFiftyFourHundredEightyBytesWithEightMsPerBand) {
    g_paused_ms = 0;
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(600, 100, 0), job);
    EXPECT_EQ(job.size(), 5480u);
    EXPECT_EQ(g_paused_ms.load(), 4 * 8);
    EXPECT_EQ(job[10], 0xFF);  // black prints every dot
}

TEST_F(RasterTest, LargePhotoBecomes512By1024) {
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(1000, 2000, 255), job);
    EXPECT_EQ(job.size(), 8u + 8 * 43 + 1024 * 64);
    EXPECT_EQ(g_pauses.load(), 43);
}

TEST_F(RasterTest, ImagesThatNarrowToNothingGiveTheEmptyJobAfterTheCallersBytes) {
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
    EXPECT_EQ(hex(job), "1B 40 1D 76 30 00 02 00 01 00 00 FF 1B 64 03 1D 56 00");
}

TEST_F(RasterTest, NullPauseHookSkipsPauses) {
    set_pause_hook(nullptr);
    std::vector<std::uint8_t> job;
    write_escpos_raster_streaming(testing::make_gray(64, 48, 0), job);
    EXPECT_EQ(g_pauses.load(), 0);
    EXPECT_EQ(job.size(), 8u + 16 + 48 * 8);
}

}  // namespace
}  // namespace mirevale::printing
