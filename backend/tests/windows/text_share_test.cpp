/*
 * Tests print_text_via_share, which wraps text between fixed head and tail bytes, writes it to a
 * temporary file and hands the copy to the runner, logging and printing each step. Also tests
 * classify_share_failure and its three explanations, which turn a failed copy's stderr into a
 * marked message. The ShareTest fixture isolates TMPDIR and logs, and FakeCmd from share_fixture.h
 * records each copy with the bytes it would send. The last test sends the test ticket through this
 * path and checks the JSON replies that keep the error whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/windows/text_share.h"
#include "printing/commands.h"
#include "printing/text_print.h"
#include "share_fixture.h"

namespace mirevale::windows::test {
namespace {

using namespace std::string_literals;

// Every text print is kFrameHead (8 bytes), then the content unchanged, then kFrameTail (5 bytes),
// with no separators added.
const std::string kFrameHead = "\x1B\x40\x1B\x61\x00\x1B\x21\x00"s;
const std::string kFrameTail = "\x0A\x0A\x0A\x1B\x69"s;

using TextShareTest = ShareTest;

// Each step line is logged and also written to stdout, one per line, with the same text. Stderr
// after a zero exit is ignored.
TEST_F(TextShareTest, SuccessfulPrintWritesTheFrameAndReportsEachStep) {
    FakeCmd cmd;
    cmd.reply = exited(0, "warnings are not looked at");
    // The content length counts bytes: "Table 4\n" is 8 and "Suppe ü\n" is 9, because ü takes two
    // bytes in UTF-8.
    const std::string content = "Table 4\nSuppe ü\n";  // 17 bytes, 16 characters
    ::testing::internal::CaptureStdout();
    const Status s = print_text_via_share("Kitchen Printer", content, cmd.runner());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(s) << s.error();

    ASSERT_EQ(cmd.copies.size(), 1u);
    const ShareCopy& copy = cmd.copies[0].copy;
    EXPECT_EQ(cmd.copies[0].bytes, kFrameHead + content + kFrameTail);
    const std::string name = std::filesystem::path(copy.path).filename().string();
    // Text prints use the "print_" prefix, unlike the "thermal_print_" files of raw prints.
    EXPECT_EQ(name.rfind("print_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".bin");
    EXPECT_TRUE(files_left().empty());

    // The logged command is the display form: the quoted temporary path and share path, without
    // "/c".
    const std::string command = "copy /b \"" + copy.path + "\" \"\\\\localhost\\Kitchen Printer\"";
    const std::vector<std::string> expected = {"Printing to printer: Kitchen Printer", "Content length: 17",
                                               "Running command: " + command,
                                               "✅ Windows print completed successfully"};
    EXPECT_EQ(logs(), expected);
    std::string expected_out;
    for (const std::string& line : expected) expected_out += line + "\n";
    EXPECT_EQ(out, expected_out);
}

TEST_F(TextShareTest, EmptyContentIsTheBareFrame) {
    FakeCmd cmd;
    cmd.reply = exited(0);
    ASSERT_TRUE(print_text_via_share("POS80", "", cmd.runner()));
    ASSERT_EQ(cmd.copies.size(), 1u);
    // 13 bytes: the head and tail with nothing between them.
    EXPECT_EQ(cmd.copies[0].bytes, "\x1B\x40\x1B\x61\x00\x1B\x21\x00\x0A\x0A\x0A\x1B\x69"s);
    EXPECT_EQ(logs().at(1), "Content length: 0");
}

TEST_F(TextShareTest, CmdThatCannotStartLeavesNoExplanation) {
    FakeCmd cmd;
    cmd.reply = not_started("program not found");
    const Status s = print_text_via_share("POS80", "x", cmd.runner());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "Failed to execute copy command: program not found");
    // A runner that cannot start returns its error behind the copy prefix. No success line and no
    // explanation are logged, and the file is still removed.
    ASSERT_EQ(logs().size(), 3u);  // the two start lines and the command, nothing after
    EXPECT_EQ(logs()[2].rfind("Running command: copy /b ", 0), 0u);
    EXPECT_TRUE(files_left().empty());
}

// The name check comes after the two start lines are logged, but before the file is written or a
// command line is composed.
TEST_F(TextShareTest, RefusedNameStopsBeforeTheFileAndTheCommandLine) {
    FakeCmd cmd;
    const Status s = print_text_via_share("Bar\"&calc", "x", cmd.runner());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Failed to execute copy command: printer name contains '\"', which the command interpreter cannot take "
              "literally");
    EXPECT_TRUE(cmd.copies.empty());
    EXPECT_TRUE(files_left().empty());
    EXPECT_EQ(logs(), (std::vector<std::string>{"Printing to printer: Bar\"&calc", "Content length: 1"}));
}

// Only stderr is searched, in this order: "network name cannot be found", then "access is denied",
// then "path is invalid". Sentence case and lower case match, but all capitals do not. Otherwise
// the marker is empty and the plain text is "Print failed. Stderr: <err>, Stdout: <out>", with
// both parts trimmed and ill-formed bytes turned into U+FFFD.
TEST(ShareFailure, StandardErrorDecidesInOrder) {
    struct Case {
        std::string err;
        std::string out;
        std::string marker;  // "" with `plain` as the whole text
        std::string plain;
    };
    const std::vector<Case> cases = {
        {"The network name cannot be found.\r\n", "", "SHARING_ERROR:", ""},
        {"network name cannot be found", "", "SHARING_ERROR:", ""},
        {"Access is denied.\r\nThe network name cannot be found.", "", "SHARING_ERROR:", ""},
        {"Access is denied.\r\n        0 file(s) copied.", "", "ACCESS_ERROR:", ""},
        {"access is denied", "", "ACCESS_ERROR:", ""},
        {"The specified path is invalid.", "", "PATH_ERROR:", ""},
        {"path is invalid", "", "PATH_ERROR:", ""},
        {"ACCESS IS DENIED.", "", "", "Print failed. Stderr: ACCESS IS DENIED., Stdout: "},
        {"Zugriff verweigert\r\n", "  0 Datei(en) kopiert.\r\n", "",
         "Print failed. Stderr: Zugriff verweigert, Stdout: 0 Datei(en) kopiert."},
        {"", "The network name cannot be found.", "", "Print failed. Stderr: , Stdout: The network name cannot be found."},
        {"bad \xC3 byte", "", "", "Print failed. Stderr: bad \xEF\xBF\xBD byte, Stdout: "},
    };
    for (const Case& c : cases) {
        const ShareFailure f = classify_share_failure("POS80", c.err, c.out);
        EXPECT_EQ(f.marker, c.marker) << c.err;
        const std::string expected = c.marker == "SHARING_ERROR:" ? sharing_explanation("POS80")
                                     : c.marker == "ACCESS_ERROR:"  ? access_explanation("POS80")
                                     : c.marker == "PATH_ERROR:"    ? path_explanation("POS80")
                                                                    : c.plain;
        EXPECT_EQ(f.explanation, expected) << c.err;
    }
}

// Each explanation names the printer and its loopback share path. The path explanation suggests
// the name with its blanks removed: "Kitchen Printer Left" becomes "KitchenPrinterLeft".
TEST(ShareFailure, ExplanationsNameThePrinterAndItsShare) {
    const std::string printer = "Kitchen Printer Left";
    EXPECT_EQ(sharing_explanation(printer),
              "PRINTER SHARING ERROR: The network name cannot be found.\n"
              "\n"
              "This means the printer 'Kitchen Printer Left' is not properly shared on the network.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Kitchen Printer Left' and select 'Printer properties'\n"
              "3. Go to 'Sharing' tab\n"
              "4. Check 'Share this printer' and give it a share name\n"
              "5. Make sure the share name matches: 'Kitchen Printer Left'\n"
              "6. Click 'Apply' and 'OK'\n"
              "7. Restart the printer service if needed\n"
              "\n"
              "Current share path: \\\\localhost\\Kitchen Printer Left\n"
              "Expected share name: Kitchen Printer Left");
    EXPECT_EQ(access_explanation(printer),
              "PRINTER ACCESS ERROR: Access is denied.\n"
              "\n"
              "This means the printer 'Kitchen Printer Left' is shared but you don't have permission to access it.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Kitchen Printer Left' and select 'Printer properties'\n"
              "3. Go to 'Security' tab\n"
              "4. Make sure 'Everyone' has 'Print' permissions\n"
              "5. If not, click 'Edit' and add 'Everyone' with 'Print' permissions\n"
              "6. Click 'Apply' and 'OK'\n"
              "\n"
              "Current share path: \\\\localhost\\Kitchen Printer Left");
    EXPECT_EQ(path_explanation(printer),
              "PRINTER PATH ERROR: The specified path is invalid.\n"
              "\n"
              "This means the printer share name 'Kitchen Printer Left' contains invalid characters.\n"
              "\n"
              "TO FIX THIS:\n"
              "1. Open 'Control Panel' > 'Devices and Printers'\n"
              "2. Right-click on 'Kitchen Printer Left' and select 'Printer properties'\n"
              "3. Go to 'Sharing' tab\n"
              "4. Change the share name to something simple like 'KitchenPrinterLeft'\n"
              "5. Avoid spaces and special characters in the share name\n"
              "6. Click 'Apply' and 'OK'\n"
              "\n"
              "Current share path: \\\\localhost\\Kitchen Printer Left\n"
              "Recommended share name: KitchenPrinterLeft");
}

// The error is the marker followed directly by the explanation. The log gets one entry, "❌ " plus
// the explanation, even though it spans lines. That makes 4 entries: two start lines, the command
// and this one.
TEST_F(TextShareTest, FailedCopyIsExplainedOnceAndReturnedWithItsMarker) {
    FakeCmd cmd;
    cmd.reply = exited(1, "Access is denied.\r\n", "        0 file(s) copied.\r\n");
    ::testing::internal::CaptureStdout();
    const Status s = print_text_via_share("Bar Printer", "x", cmd.runner());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "ACCESS_ERROR:" + access_explanation("Bar Printer"));
    ASSERT_EQ(logs().size(), 4u);
    EXPECT_EQ(logs()[3], "❌ " + access_explanation("Bar Printer"));  // one entry, line ends inside
    EXPECT_NE(out.find("\n❌ " + access_explanation("Bar Printer") + "\n"), std::string::npos);
    EXPECT_TRUE(files_left().empty());
}

// The test print hands its fixed ticket to this routine; at 2024-03-05
// 07:08:09 UTC the printer receives exactly 92 bytes.
TEST_F(TextShareTest, TestTicketThroughTheShare) {
    // The ticket is 79 bytes: 18 + 1 + 21 + 1 + 19 + 1 + 18. With the 8-byte head and 5-byte tail
    // that gives 92.
    const std::string ticket = printing::compose_test_ticket(1709622489);
    ASSERT_EQ(ticket, "=== TEST PRINT ===\nPOS80 Thermal Printer\n2024-03-05 07:08:09\n==================");
    FakeCmd cmd;
    cmd.reply = exited(0);
    ASSERT_TRUE(print_text_via_share("POS80", ticket, cmd.runner()));
    ASSERT_EQ(cmd.copies.size(), 1u);
    EXPECT_EQ(cmd.copies[0].bytes.size(), 92u);
    EXPECT_EQ(cmd.copies[0].bytes, kFrameHead + ticket + kFrameTail);
    EXPECT_EQ(logs().at(1), "Content length: 79");

    // The replies keep the routine's error whole, marker included.
    EXPECT_EQ(printing::print_success_reply("Test print completed successfully").dump(),
              R"({"message":"Test print completed successfully","success":true})");
    const std::string error = "SHARING_ERROR:" + sharing_explanation("POS80");
    EXPECT_EQ(printing::print_failure_reply(error).dump(),
              nlohmann::json({{"error", error}, {"success", false}}).dump());
    EXPECT_EQ(printing::print_failure_reply(error).dump().rfind(R"({"error":"SHARING_ERROR:PRINTER SHARING)", 0), 0u);
}

}  // namespace
}  // namespace mirevale::windows::test
