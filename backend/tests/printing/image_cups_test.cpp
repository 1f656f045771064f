// Image jobs end to end through the private CUPS server's capture queues.
#include <gtest/gtest.h>

#include "common/replied.h"
#include "common/test_server.h"
#include "config/log.h"
#include "cups/capture.h"
#include "printing/fast80.h"
#include "printing/image_commands.h"
#include "printing/print_step.h"
#include "printing/raster.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::CaptureWatch;
using testing::hex;
using testing::log_messages;

// 9 x 2: the first row dark at x = 0 and x = 8, the second all dark except x = 4.
Rgba8 nine_by_two(std::uint32_t x, std::uint32_t y) {
    const bool dark = y == 0 ? (x == 0 || x == 8) : x != 4;
    return dark ? Rgba8{20, 20, 20, 255} : Rgba8{250, 250, 250, 255};
}

const char* const kNineByTwoJob =
    "1B 40 1B 61 00 1B 6C 00 1B 51 00 0A 0A 0A "
    "1D 76 30 00 02 00 01 00 80 80 "
    "1D 76 30 00 02 00 01 00 F7 80 "
    "0A 0A 0A 1D 56 00";

std::vector<std::uint8_t> nine_by_two_png() { return testing::encode_file(testing::make_rgba(9, 2, nine_by_two), "png"); }

std::string hex_of(const std::string& data) { return hex({data.begin(), data.end()}); }

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
}

class ImageCupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::cups_server_ready());
        clear_logs_for_testing();
        set_pause_hook(nullptr);  // the waits only delay the job
    }
    void TearDown() override { set_pause_hook(&default_pause); }
};

TEST_F(ImageCupsTest, Base64ImageReachesTheQueueAsItsRasterJob) {
    CaptureWatch watch;
    const auto reply = testing::replied(print_image_to_thermal_printer_command, "POS80", testing::to_base64(nine_by_two_png()));
    EXPECT_EQ(reply.dump(), R"({"message":"Image printed successfully to POS80","success":true})");
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(hex_of(jobs[0].data), kNineByTwoJob);
    const auto lines = log_messages();
    EXPECT_EQ(lines.front(), "Printing base64 image to thermal printer: POS80");
    EXPECT_EQ(lines.back(), "✅ Base64 image printed successfully to thermal printer: POS80");
}

TEST_F(ImageCupsTest, PngCommandLogsItsSuccessLineTwice) {
    CaptureWatch watch;
    const auto reply = testing::replied(print_image_to_thermal_command, "Kitchen", testing::to_base64(nine_by_two_png()));
    EXPECT_EQ(reply.dump(), R"({"message":"Image printed successfully","success":true})");
    const auto jobs = watch.next("Kitchen", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(hex_of(jobs[0].data), kNineByTwoJob);
    EXPECT_EQ(count(log_messages(), "✅ Image printed successfully"), 2u);
}

TEST_F(ImageCupsTest, ImageFromLoopbackUrlIsPrintedByCommandAndByThePrintStep) {
    const auto png = nine_by_two_png();
    testing::TestServer server;
    server.server().Get("/ticket.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(png.begin(), png.end()), "image/png");
    });
    server.start();
    const std::string url = server.base_url() + "/ticket.png";

    CaptureWatch watch;
    const auto reply = testing::replied(print_image_from_url_command, "POS80", url);
    EXPECT_EQ(reply.dump(), R"({"message":"Image from URL printed successfully to POS80","success":true})");
    EXPECT_EQ(log_messages().back(), "✅ Image from URL printed successfully to thermal printer: POS80");

    const Status step = process_print_job("image", url, "POS80");
    EXPECT_TRUE(step.ok()) << step.error();

    const auto jobs = watch.next("POS80", 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(hex_of(jobs[0].data), kNineByTwoJob);
    EXPECT_EQ(hex_of(jobs[1].data), kNineByTwoJob);
}

TEST_F(ImageCupsTest, FastPathSendsLineByLineToFastNamesAndBandsToOthers) {
    const auto image = testing::make_rgba(40, 30, [](std::uint32_t x, std::uint32_t y) {
        return (x / 4 + y / 3) % 2 ? Rgba8{0, 0, 0, 255} : Rgba8{255, 255, 255, 255};
    });
    const std::string base64 = testing::to_base64(testing::encode_file(image, "png"));
    std::vector<std::uint8_t> banded;
    write_escpos_raster_streaming(image, banded);

    CaptureWatch watch;
    EXPECT_EQ(testing::replied(print_image_to_80mm_fast_printer_command, "POS80", base64).dump(),
              R"({"message":"Image printed successfully to 80mm fast printer POS80","success":true})");
    EXPECT_EQ(testing::replied(print_image_to_80mm_fast_printer_command, "Kitchen", base64).dump(),
              R"({"message":"Image printed successfully to 80mm fast printer Kitchen","success":true})");
    const auto fast = watch.next("POS80", 1);
    const auto regular = watch.next("Kitchen", 1);
    ASSERT_EQ(fast.size(), 1u);
    ASSERT_EQ(regular.size(), 1u);
    EXPECT_EQ(hex_of(fast[0].data), hex(build_line_by_line_job(image)));
    EXPECT_EQ(hex_of(regular[0].data), hex(banded));
}

TEST_F(ImageCupsTest, UnknownPrintersAreRefusedByTheGate) {
    const std::string base64 = testing::to_base64(nine_by_two_png());
    EXPECT_EQ(testing::replied(print_image_to_thermal_command, "NoSuchQueue", base64).dump(),
              R"({"error":"Failed to print image: Printer 'NoSuchQueue' is not available or not responding","success":false})");
    EXPECT_EQ(log_messages().back(),
              "❌ Image print failed: Failed to print image: Printer 'NoSuchQueue' is not available or not responding");

    // A fast name fails twice: the fast attempt and the fallback.
    const std::string refusal = "Printer 'NoSuch80' is not available or not responding";
    EXPECT_EQ(testing::replied(print_image_to_80mm_fast_printer_command, "NoSuch80", base64)["error"],
              "Both fast and standard approaches failed: " + refusal + " / " + refusal);
    const auto lines = log_messages();
    EXPECT_EQ(count(lines, "Trying fallback to standard approach for fast printer"), 1u);
    EXPECT_EQ(count(lines, "❌ Fallback approach also failed: " + refusal), 1u);
}

}  // namespace
}  // namespace mirevale::printing
