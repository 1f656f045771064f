/*
 * Tests the 80mm printing path: which printer names select the line-by-line job, the exact bytes
 * of that job, the width narrowing shared with the banded streaming job, and the print flow with
 * its fallback, error texts and log lines. The fixture swaps the pause hook for a counter in SetUp
 * and restores default_pause in TearDown, so row pauses are counted rather than waited out. Each
 * Recorder's sender captures every job it is handed and can be scripted to fail the next sends in
 * order.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "config/log.h"
#include "printing/fast80.h"
#include "printing/raster.h"
#include "recorder.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::hex;
using testing::log_messages;
using testing::Recorder;

std::atomic<int> g_row_pauses{0};
// Counts only pauses of exactly ROW_PAUSE_MS, so any other pause length the code under test uses
// is ignored.
void count_pause(std::chrono::milliseconds d) {
    if (d == ROW_PAUSE_MS) ++g_row_pauses;
}

class Fast80Test : public ::testing::Test {
protected:
    void SetUp() override {
        clear_logs_for_testing();
        g_row_pauses = 0;
        set_pause_hook(&count_pause);
    }
    void TearDown() override { set_pause_hook(&default_pause); }
    Recorder recorder;
};

TEST_F(Fast80Test, PrinterNamesThatSelectTheLineByLineJob) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"POS-80C", true},        {"Receipt Printer", true}, {"THERMAL", true}, {"Fast01", true},
        {"HP LaserJet 8000", true}, {"EPSON_TM80mm", true},  {"pos80", true},   {"Kitchen", false},
        {"Bar-2", false},         {"", false},               {"Küche 8", false}, {"KÜCHE-80", true},
        {"ＦＡＳＴ", false},
    };
    // Matching ignores ASCII case (pos80, Fast01) but does not fold fullwidth letters. A name
    // containing 80 anywhere counts, as in KÜCHE-80 and HP LaserJet 8000, while Küche 8 does not.
    for (const auto& [name, fast] : cases) EXPECT_EQ(is_fast_printer_name(name), fast) << name;
}

TEST_F(Fast80Test, LineByLineJobBytes) {
    // A 7x5 image gives only the header (ESC @ initialise, ESC ! 0, ESC a 0 left align) and the
    // trailer (ESC d 3 feed, GS V 0 cut), with no raster lines and so no row pauses.
    EXPECT_EQ(hex(build_line_by_line_job(testing::make_gray(7, 5, 0))), "1B 40 1B 21 00 1B 61 00 1B 64 03 1D 56 00");
    EXPECT_EQ(g_row_pauses.load(), 0);

    // 16 x 2: left half black on the first row; a transparent-black pixel at (0, 1).
    const auto image = testing::make_rgba(16, 2, [](std::uint32_t x, std::uint32_t y) {
        if (y == 0) return x < 8 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
        if (x == 0) return Rgba8{0, 0, 0, 0};
        return x == 15 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
    });
    // Each row is its own GS v 0 block of 2 bytes by 1 line. Row 0 is FF 00, the left eight pixels
    // black. In row 1 the transparent pixel at x 0 prints as white and only x 15 is set, giving 00
    // 01.
    EXPECT_EQ(hex(build_line_by_line_job(image)),
              "1B 40 1B 21 00 1B 61 00 "
              "1D 76 30 00 02 00 01 00 FF 00 "
              "1D 76 30 00 02 00 01 00 00 01 "
              "1B 64 03 1D 56 00");
    // One pause per emitted raster row.
    EXPECT_EQ(g_row_pauses.load(), 2);
}

TEST_F(Fast80Test, BothJobsNarrowTo512AndKeep384) {
    struct Case {
        std::uint32_t width, height, out_height, bytes_per_row;
    };
    // A 576-wide image is narrowed to 512: 64 bytes per row, and the height is scaled to 30 × 512
    // / 576 = 26.67, truncated to 26. A 384-wide image keeps 48 bytes per row and all 30 rows.
    for (const Case& c : {Case{576, 30, 26, 64}, Case{384, 30, 30, 48}}) {
        const auto image = testing::make_gray(c.width, c.height, 0);
        const auto line_job = build_line_by_line_job(image);
        // 14 bytes of header and trailer, plus an 8-byte GS v 0 header per row; for example, 14 +
        // 26 × (8 + 64) = 1886.
        EXPECT_EQ(line_job.size(), 14u + c.out_height * (8 + c.bytes_per_row)) << c.width;
        // Offset 12 is the low width byte of the first raster header, after the 8-byte preamble
        // and 1D 76 30 00.
        EXPECT_EQ(line_job[12], c.bytes_per_row);
        std::vector<std::uint8_t> banded;
        write_escpos_raster_streaming(image, banded);
        EXPECT_EQ(banded[6], c.bytes_per_row);
        // An 8-byte frame, plus 8 bytes per band of up to 24 rows, plus the row data; 26 rows give
        // 8 + 16 + 1664 = 1688.
        EXPECT_EQ(banded.size(), 8 + 8 * ((c.out_height + 23) / 24) + std::size_t(c.out_height) * c.bytes_per_row);
    }
}

struct FlowCase {
    std::string printer;
    std::vector<std::string> failures;  // scripted answers of the sends, in order
    std::string error;                  // empty: success
    // How many jobs the recorder must have received.
    std::size_t sends;
    std::vector<std::string> tail;  // log lines after the "Generated" line
};

TEST_F(Fast80Test, FastAttemptFallbackAndErrors) {
    const auto image = testing::make_rgba(16, 3, [](std::uint32_t x, std::uint32_t y) {
        return (x + y) % 3 == 0 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
    });
    const auto png = testing::encode_file(image, "png");
    const std::string base64 = testing::to_base64(png);
    const auto line_job = build_line_by_line_job(image);
    std::vector<std::uint8_t> banded_job;
    write_escpos_raster_streaming(image, banded_job);

    // A fast printer retries once with the banded job and joins both errors when both fail. A
    // regular printer sends the banded job only once and returns its own error.
    const std::vector<FlowCase> cases{
        {"POS80", {}, "", 1, {"✅ Image printed successfully to 80mm printer"}},
        {"POS80",
         {"E1"},
         "",
         2,
         {"❌ Failed to print image to 80mm printer: E1", "Trying fallback to standard approach for fast printer",
          "✅ Image printed successfully using fallback approach"}},
        {"POS80",
         {"E1", "E2"},
         "Both fast and standard approaches failed: E1 / E2",
         2,
         {"❌ Failed to print image to 80mm printer: E1", "Trying fallback to standard approach for fast printer",
          "❌ Fallback approach also failed: E2"}},
        {"Kitchen", {}, "", 1, {"✅ Image printed successfully to 80mm printer"}},
        {"Kitchen",
         {"E1"},
         "Failed to print image to 80mm printer: E1",
         1,
         {"❌ Failed to print image to 80mm printer: E1"}},
    };
    for (const auto& c : cases) {
        clear_logs_for_testing();
        Recorder rec;
        for (const auto& f : c.failures) rec.fail_next(f);
        const Status status = print_image_to_80mm_fast_printer_with(c.printer, base64, rec.sender());
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << status.error();
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), c.error);
        }
        const auto jobs = rec.jobs();
        ASSERT_EQ(jobs.size(), c.sends) << c.printer;
        // POS80 is the only fast name among these cases.
        const bool fast = c.printer == "POS80";
        EXPECT_EQ(hex(jobs[0].bytes), hex(fast ? line_job : banded_job)) << c.printer;
        if (jobs.size() == 2) {
            EXPECT_EQ(hex(jobs[1].bytes), hex(banded_job));
        }
        const std::size_t first_size = fast ? line_job.size() : banded_job.size();
        // Every case shares this prefix; the mode lines and the Generated size depend on whether
        // the first job was line by line or banded.
        std::vector<std::string> expected{
            "Printing image to 80mm fast printer: " + c.printer,
            "Decoded " + std::to_string(png.size()) + " bytes from base64",
            "Loaded image: 16x3 pixels",
        };
        if (fast) {
            expected.push_back("Using optimized settings for fast 80mm printer");
            expected.push_back("Using line-by-line approach for fast printer");
        } else {
            expected.push_back("Using standard settings for regular printer");
            expected.push_back("Using standard streaming for regular printer");
        }
        expected.push_back("Generated " + std::to_string(first_size) + " bytes of ESC/POS commands for 80mm printer");
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(log_messages(), expected) << c.printer;
    }
}

// A decode failure or an image-load failure ends the call before any job is built or sent, leaving
// at most the opening line and one more.
TEST_F(Fast80Test, UndecodableInputIsReturnedWithoutFurtherLines) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"QQ", "Failed to decode base64 image: Invalid padding"},
        {"aGVsbG8=", "Failed to load image: The image format could not be determined"},
    };
    for (const auto& [base64, error] : cases) {
        clear_logs_for_testing();
        const Status status = print_image_to_80mm_fast_printer_with("POS80", base64, recorder.sender());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), error);
        EXPECT_EQ(log_messages().front(), "Printing image to 80mm fast printer: POS80");
        EXPECT_LE(log_messages().size(), 2u);
    }
    EXPECT_TRUE(recorder.jobs().empty());
}

}  // namespace
}  // namespace mirevale::printing
