#include <gtest/gtest.h>

#include "common/replied.h"
#include "common/test_server.h"
#include "config/log.h"
#include "printing/image_commands.h"
#include "test_images.h"

namespace mirevale::printing {
namespace {

using testing::log_messages;

// Failures that end before any print tool starts: the reply carries the
// operation's text unchanged and the command adds its own failure line.
TEST(ImageCommands, FailuresReplyWithTheOperationsTextAndLogTheCommandsLine) {
    testing::TestServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();

    struct Case {
        std::function<nlohmann::json()> run;
        std::string reply;
        std::vector<std::string> lines;
    };
    const std::string bad = "data:image/png;base64,iVBORw0KGgo=";
    const std::string bad_error = "Failed to decode base64 image: Invalid symbol 58, offset 4.";
    const std::string url = server.base_url() + "/missing";
    const std::vector<Case> cases{
        {[&] { return testing::replied(print_image_to_thermal_printer_command, "POS80", bad); },
         R"({"error":"Failed to decode base64 image: Invalid symbol 58, offset 4.","success":false})",
         {"Printing base64 image to thermal printer: POS80", "Converting image to thermal printer format",
          "❌ Failed to print base64 image to thermal printer: " + bad_error}},
        {[&] { return testing::replied(print_image_to_thermal_command, "POS80", bad); },
         R"({"error":"Failed to decode base64 image: Invalid symbol 58, offset 4.","success":false})",
         {"Printing image to thermal printer: POS80", "Converting image to thermal printer format",
          "❌ Image print failed: " + bad_error}},
        {[&] { return testing::replied(print_image_to_80mm_fast_printer_command, "POS80", "aGVsbG8="); },
         R"({"error":"Failed to load image: The image format could not be determined","success":false})",
         {"Printing base64 image to 80mm fast printer: POS80", "Printing image to 80mm fast printer: POS80",
          "Decoded 5 bytes from base64",
          "❌ Failed to print base64 image to 80mm fast printer: Failed to load image: The image format could not be "
          "determined"}},
        {[&] { return testing::replied(print_image_from_url_command, "Kitchen", url); },
         R"({"error":"Failed to download image: HTTP 404 Not Found","success":false})",
         {"Printing image from URL to thermal printer: Kitchen", "Downloading image from URL: " + url,
          "❌ Failed to print image from URL to thermal printer: Failed to download image: HTTP 404 Not Found"}},
    };
    for (const auto& c : cases) {
        clear_logs_for_testing();
        EXPECT_EQ(c.run().dump(), c.reply);
        EXPECT_EQ(log_messages(), c.lines);
    }
}

}  // namespace
}  // namespace mirevale::printing
