#include <gtest/gtest.h>

#include <regex>

#include "capture.h"
#include "config/log.h"
#include "printing/commands.h"
#include "printing/text_print.h"

namespace mirevale::printing {
namespace {

using namespace std::string_literals;
using testing::CaptureWatch;

const std::string kHeader = "\x1b@\x1b" "a" "\x00" "\x1b!\x00"s;

bool log_has(const std::string& text) {
    for (const std::string& line : get_latest_logs()) {
        const auto close = line.find("] ");
        if (close != std::string::npos && line.substr(close + 2) == text) return true;
    }
    return false;
}

TEST(TextPrint, SendsTheTextJobAsUtf8) {
    ASSERT_TRUE(testing::cups_server_ready());
    clear_logs_for_testing();
    CaptureWatch watch;
    const std::string text = "Table 4: 2x Soup\n1x Käsespätzle €12";
    ASSERT_TRUE(print_text_to_printer("Bar", text).ok());
    const auto jobs = watch.next("Bar", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].data, kHeader + text + "\n\n\n\x1bi");
    // Not a raw job: no "raw" option was asked for.
    EXPECT_EQ(jobs[0].args.find("raw"), std::string::npos);
    EXPECT_TRUE(log_has("Printing to printer: Bar"));
    EXPECT_TRUE(log_has("Content length: " + std::to_string(text.size())));
    EXPECT_TRUE(log_has("Running lp command for printer: 'Bar'"));
    EXPECT_TRUE(log_has("✅ lp print completed successfully"));
    EXPECT_TRUE(testing::temp_files().empty());
}

TEST(TestPrintCommand, PrintsTheTicketAndReplies) {
    ASSERT_TRUE(testing::cups_server_ready());
    CaptureWatch watch;
    const nlohmann::json reply = test_print_command("POS80");
    EXPECT_EQ(reply.dump(), R"({"message":"Test print completed successfully","success":true})");
    const auto jobs = watch.next("POS80", 1);
    ASSERT_EQ(jobs.size(), 1u);
    const std::regex ticket(
        "\x1b@\x1b" "a" "\\x00\x1b!\\x00=== TEST PRINT ===\nPOS80 Thermal Printer\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n==================\n\n\n\x1bi");
    EXPECT_TRUE(std::regex_match(jobs[0].data, ticket)) << jobs[0].data;
}

TEST(TestPrintCommand, UnknownPrinterGivesLpsOwnWords) {
    ASSERT_TRUE(testing::cups_server_ready());
    clear_logs_for_testing();
    const nlohmann::json reply = test_print_command("NoSuchQueue");
    ASSERT_EQ(reply["success"], false);
    const std::string error = reply["error"];
    EXPECT_EQ(error.rfind("lp print failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("(stdout: )"), std::string::npos) << error;
    EXPECT_FALSE(reply.contains("message"));
    EXPECT_TRUE(log_has(error));
    EXPECT_TRUE(log_has("❌ Test print failed: " + error));
    EXPECT_TRUE(testing::temp_files().empty());
}

TEST(TestPrintCommand, RefusesOptionLikeNameWithoutRunningLp) {
    ASSERT_TRUE(testing::cups_server_ready());
    CaptureWatch watch;
    const nlohmann::json reply = test_print_command("-dPOS80");
    EXPECT_EQ(reply.dump(), R"({"error":"Printer '-dPOS80' is not available or not responding","success":false})");
    EXPECT_TRUE(watch.settled("POS80").empty());
}

}  // namespace
}  // namespace mirevale::printing
