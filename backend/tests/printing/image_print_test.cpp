/*
 * Tests that the image printing functions turn a base64 or downloaded picture into one
 * thermal-printer job and produce the expected log lines and error texts. A Recorder stands in for
 * the printer: its sender() is passed to each call, it collects the jobs, and it can be told to
 * fail the next one. ImageDownloadTest adds a local HTTP server whose routes cover redirect
 * chains, odd status codes, wrong bodies, a stalled answer and an endless body. Shared atomics let
 * the server handlers and the test thread share state. TearDown sets release_ before stopping the
 * server so that handlers still waiting let it stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/test_server.h"
#include "config/log.h"
#include "printing/cancel.h"
#include "printing/image_print.h"
#include "printing/raster.h"
#include "recorder.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::encode_file;
using testing::hex;
using testing::log_messages;
using testing::Recorder;

// 9 x 2: the first row dark at x = 0 and x = 8, the second all dark except x = 4.
Rgba8 nine_by_two(std::uint32_t x, std::uint32_t y) {
    // Row 0 is dark only at its two end columns, and row 1 is dark everywhere except the middle
    // column, so a misplaced bit at either edge or in the middle changes the job bytes.
    const bool dark = y == 0 ? (x == 0 || x == 8) : x != 4;
    return dark ? Rgba8{20, 20, 20, 255} : Rgba8{250, 250, 250, 255};
}

// Exact job expected for the 9 x 2 picture. It is 40 bytes long, which matches the "Generated 40
// bytes" log line, and 9 dots round up to 2 bytes per raster row.
const char* const kNineByTwoJob =
    "1B 40 1B 61 00 1B 6C 00 1B 51 00 0A 0A 0A "
    "1D 76 30 00 02 00 01 00 80 80 "
    "1D 76 30 00 02 00 01 00 F7 80 "
    "0A 0A 0A 1D 56 00";

// Encoded as a real PNG so that the decoder, not a raw pixel path, is under test.
std::vector<std::uint8_t> nine_by_two_png() { return encode_file(testing::make_rgba(9, 2, nine_by_two), "png"); }

class ImagePrintTest : public ::testing::Test {
protected:
    // Log capture is global, so it is cleared here so that log_messages() holds only this test's
    // lines.
    void SetUp() override { clear_logs_for_testing(); }
    // Collects every job handed to its sender, along with the printer name; fail_next makes the
    // following send return an error.
    Recorder recorder;
};

TEST_F(ImagePrintTest, Base64ImagePrintsAtItsOwnWidth) {
    const auto png = nine_by_two_png();
    // The picture is no wider than the target width, so the log shows it "resized" to the same
    // 9x2.
    const Status status = print_image_to_thermal_printer_with("POS80", testing::to_base64(png), recorder.sender());
    ASSERT_TRUE(status.ok()) << status.error();
    const auto jobs = recorder.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "POS80");
    EXPECT_EQ(hex(jobs[0].bytes), kNineByTwoJob);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "Converting image to thermal printer format",
                                  "Decoded " + std::to_string(png.size()) + " bytes from base64",
                                  "Loaded image: 9x2 pixels",
                                  "Resized image to: 9x2 pixels",
                                  "Converting bitmap: 9x2 pixels",
                                  "Bytes per line: 2",
                                  "Generated 40 bytes of ESC/POS commands",
                                  "✅ Image printed successfully",
                              }));
}

TEST_F(ImagePrintTest, Base64PathFailuresAndTheirLines) {
    struct Case {
        std::string base64;
        std::string error;
        std::vector<std::string> lines;
    };
    // Each case fails before printing. A "data:" prefix trips the base64 decoder on the ':' at
    // offset 4, eleven characters lack padding, and an empty string decodes to 0 bytes, so the
    // failure moves on to the image loader.
    const std::vector<Case> cases{
        {"data:image/png;base64,iVBORw0KGgo=",
         "Failed to decode base64 image: Invalid symbol 58, offset 4.",
         {"Converting image to thermal printer format"}},
        {"iVBORw0KGgo", "Failed to decode base64 image: Invalid padding", {"Converting image to thermal printer format"}},
        {"",
         "Failed to load image: The image format could not be determined",
         {"Converting image to thermal printer format", "Decoded 0 bytes from base64"}},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that every expected log list starts from the first line of its
        // own call.
        clear_logs_for_testing();
        const Status status = print_image_to_thermal_printer_with("POS80", c.base64, recorder.sender());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(log_messages(), c.lines);
    }
    EXPECT_TRUE(recorder.jobs().empty());
}

TEST_F(ImagePrintTest, PrintFailureIsWrappedAndLogged) {
    // The printer's own message must come back behind a "Failed to print image: " prefix, and it
    // must also be the last log line, marked with ❌.
    recorder.fail_next("Printer 'POS80' is not available or not responding");
    const Status status =
        print_image_to_thermal_printer_with("POS80", testing::to_base64(nine_by_two_png()), recorder.sender());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to print image: Printer 'POS80' is not available or not responding");
    EXPECT_EQ(log_messages().back(), "❌ Failed to print image: Printer 'POS80' is not available or not responding");
}

TEST_F(ImagePrintTest, ImageTooWideForARasterRowIsRefusedBeforePrinting) {
    // One row of MAX_BITMAP_WIDTH_DOTS + 1 dark dots, which the message shows as 524281 against a
    // limit of 524280.
    const auto png = encode_file(testing::make_gray(MAX_BITMAP_WIDTH_DOTS + 1, 1, 0), "png");
    ASSERT_FALSE(png.empty());
    const Status status = print_image_to_thermal_printer_with("POS80", testing::to_base64(png), recorder.sender());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Failed to print image: Image is 524281 dots wide; a raster row holds at most 524280 dots");
    // The width check runs before any job is sent, so the recorder stays empty.
    EXPECT_TRUE(recorder.jobs().empty());
}

class ImageDownloadTest : public ImagePrintTest {
protected:
    void SetUp() override {
        ImagePrintTest::SetUp();
        png_ = nine_by_two_png();
        auto& s = server_.server();
        // Serves the PNG as octet-stream, so decoding must rely on the bytes rather than the
        // content type, and it records the Accept header that the client sent.
        s.Get("/image.png", [this](const httplib::Request& req, httplib::Response& res) {
            accept_ = req.get_header_value("Accept");
            res.set_content(std::string(png_.begin(), png_.end()), "application/octet-stream");
        });
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[1]);
            // /hop/N redirects to /hop/N-1 until /hop/0, which redirects to the image. A request
            // for /hop/N therefore takes N + 1 redirects.
            res.set_redirect(left == 0 ? "/image.png" : "/hop/" + std::to_string(left - 1), 302);
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // 599 has no standard reason phrase, so the error text falls back to "<unknown status
        // code>".
        s.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
        // 204 carries no body, so the download succeeds and the failure comes from the image
        // loader.
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Claims image/png but sends text, so format detection fails on the bytes.
        s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "image/png"); });
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Waits until teardown sets release_ or 10 s pass, whichever comes first.
            while (!release_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            res.set_content("late", "text/plain");
        });
        // Raises the cancel flag of the step under test once its request has
        // arrived, then holds the answer (bounded by 10 s or the teardown).
        s.Get("/stall-then-cancel", [this](const httplib::Request&, httplib::Response& res) {
            cancel_when_asked_ = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!release_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Set only once the wait ends, so it stays false while the cancelled client has
            // already given up.
            stall_answered_ = true;
            res.set_content("late", "text/plain");
        });
        // An endless body in 64 KiB pieces; notes whether the client went away.
        s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                const std::string piece(64 * 1024, 'x');
                // Stops after 256 MiB or on release_ even if the client keeps reading. A failed
                // write means the client closed the connection.
                while (!release_ && sent_ < (256u << 20)) {
                    if (!sink.write(piece.data(), piece.size())) {
                        client_left_ = true;
                        return false;
                    }
                    sent_ += piece.size();
                }
                sink.done();
                return true;
            });
        });
        server_.start();
    }
    void TearDown() override {
        // Releases any stalled or endless handler first; otherwise stop() could wait up to 10 s or
        // for the whole stream.
        release_ = true;
        server_.stop();
    }
    // The server picks its own port, so the base URL is read back from it.
    std::string url(const std::string& path) const { return server_.base_url() + path; }

    testing::TestServer server_;
    std::vector<std::uint8_t> png_;
    std::string accept_;
    // These atomics are written by server threads and read by the test thread.
    std::atomic<bool> release_{false};
    std::atomic<bool> cancel_when_asked_{false};
    std::atomic<bool> stall_answered_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> client_left_{false};
};

TEST_F(ImageDownloadTest, DownloadedImagePrintsWithItsLines) {
    // /hop/9 takes ten redirects (9 down to 0, then the image), the most that is still followed;
    // /hop/10 takes eleven and fails.
    const std::string address = url("/hop/9");  // ten redirects are followed
    const Status status = download_and_print_image_from_url_with("Kitchen", address, recorder.sender());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(accept_, "*/*");
    const auto jobs = recorder.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "Kitchen");
    EXPECT_EQ(hex(jobs[0].bytes), kNineByTwoJob);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "Downloading image from URL: " + address,
                                  "Downloaded " + std::to_string(png_.size()) + " bytes from URL",
                                  "Loaded image from URL: 9x2 pixels",
                                  "Processed image from URL to: 9x2 pixels",
                                  "Converting bitmap: 9x2 pixels",
                                  "Bytes per line: 2",
                                  "Generated 40 bytes of ESC/POS commands",
                                  "✅ Image from URL printed successfully",
                              }));
}

TEST_F(ImageDownloadTest, DownloadFailuresAreReturnedNotLogged) {
    struct Case {
        std::string url;
        std::string error_prefix;
        bool exact;
    };
    // The last three cases give transport errors whose wording varies: eleven redirects, an
    // unsupported ftp scheme, and port 1, where nothing is expected to listen. For these only the
    // prefix is checked, plus some text after it.
    const std::vector<Case> cases{
        {url("/missing"), "Failed to download image: HTTP 404 Not Found", true},
        {url("/odd"), "Failed to download image: HTTP 599 <unknown status code>", true},
        {url("/empty"), "Failed to load image from URL: The image format could not be determined", true},
        {url("/text"), "Failed to load image from URL: The image format could not be determined", true},
        {url("/hop/10"), "Failed to download image: ", false},
        {"ftp://127.0.0.1/image.png", "Failed to download image: ", false},
        {"http://127.0.0.1:1/image.png", "Failed to download image: ", false},
    };
    for (const auto& c : cases) {
        clear_logs_for_testing();
        const Status status = download_and_print_image_from_url_with("Kitchen", c.url, recorder.sender());
        ASSERT_FALSE(status.ok()) << c.url;
        if (c.exact) {
            EXPECT_EQ(status.error(), c.error_prefix);
        } else {
            // rfind with position 0 returns 0 only when the error starts with the prefix.
            EXPECT_EQ(status.error().rfind(c.error_prefix, 0), 0u) << status.error();
            EXPECT_GT(status.error().size(), c.error_prefix.size());
        }
        const auto lines = log_messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Downloading image from URL: " + c.url);
        // Download and load failures are returned to the caller but never logged with the ❌ marker
        // that print failures get.
        for (const auto& line : lines) EXPECT_EQ(line.find("❌"), std::string::npos) << line;
    }
    EXPECT_TRUE(recorder.jobs().empty());
}

TEST_F(ImageDownloadTest, ABodyPastTheLimitIsRefusedWhileItArrives) {
    // Limit of 1 MiB against a body of up to 256 MiB. The refusal must come while the body is
    // still arriving, not after all of it has been read.
    auto bytes = download_image_bytes(url("/endless"), 1024 * 1024);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "Failed to download image: The image file is larger than 1 MiB");
    // The client hung up mid-body: the server's next write failed.
    for (int i = 0; i < 500 && !client_left_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(client_left_);
    // Far less than the 256 MiB cap was sent, which shows the client stopped reading early.
    EXPECT_LT(sent_.load(), std::size_t(64) << 20);
    // A body within the limit is held once, at its own length.
    auto image = download_image_bytes(url("/image.png"), png_.size());
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image.value(), png_);
    // A capacity equal to the size shows the buffer was not grown past the body's own length.
    EXPECT_EQ(image.value().capacity(), png_.size());
}

TEST_F(ImageDownloadTest, TooManyRedirectsNamesTheCause) {
    const Status status = download_and_print_image_from_url_with("Kitchen", url("/hop/10"), recorder.sender());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("too many redirects"), std::string::npos) << status.error();
}

TEST_F(ImageDownloadTest, PrintFailureIsWrappedAndLogged) {
    recorder.fail_next("Print failed: exit status: 1 - lp: boom\n");
    const Status status = download_and_print_image_from_url_with("Kitchen", url("/image.png"), recorder.sender());
    ASSERT_FALSE(status.ok());
    // The printer's text, including its trailing newline, is kept unchanged behind the
    // URL-specific prefix.
    EXPECT_EQ(status.error(), "Failed to print image from URL: Print failed: exit status: 1 - lp: boom\n");
    EXPECT_EQ(log_messages().back(), "❌ Failed to print image from URL: Print failed: exit status: 1 - lp: boom\n");
}

TEST_F(ImageDownloadTest, AbandonedStepStopsItsDownloadAndNeverPrints) {
    // The server abandons the step while the download waits for its answer.
    Status status = ok_status();
    {
        // The /stall-then-cancel handler raises this flag as soon as the request reaches it. The
        // call is then expected to end with "operation cancelled" while the handler is still
        // holding its answer.
        CancelScope scope(&cancel_when_asked_);
        status = download_and_print_image_from_url_with("Kitchen", url("/stall-then-cancel"), recorder.sender());
    }
    // Ended by the cancel, not by the server's answer.
    EXPECT_FALSE(stall_answered_);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind("Failed to download image: ", 0), 0u) << status.error();
    EXPECT_NE(status.error().find("operation cancelled"), std::string::npos) << status.error();

    // A step abandoned after its download finished still never reaches the printer.
    {
        // Here the flag is raised before the call starts. The small image may download in full,
        // but no job may be sent.
        std::atomic<bool> already{true};
        CancelScope scope(&already);
        const Status late = download_and_print_image_from_url_with("Kitchen", url("/image.png"), recorder.sender());
        ASSERT_FALSE(late.ok());
    }
    // Neither cancelled call reached the printer.
    EXPECT_TRUE(recorder.jobs().empty());
}

}  // namespace
}  // namespace mirevale::printing
