/*
 * Tests the share-printing path of the Windows backend: building the loopback share path, quoting
 * the copy command for cmd, refusing operands that quoting cannot protect, and
 * print_raw_via_share. print_raw_via_share writes the data to a temporary file, hands a ShareCopy
 * to the runner it is given, and removes the file afterwards. The ShareTest fixture points TMPDIR
 * at a private folder, so files_left() shows anything left behind. FakeCmd records each copy
 * together with the file's bytes at the moment of the copy. The last test checks that
 * record_clear_jobs_request only logs and succeeds.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/clear_jobs.h"
#include "platform/windows/share.h"
#include "share_fixture.h"

namespace mirevale::windows::test {
namespace {

using namespace std::string_literals;

// The name is appended after "\\localhost\" with no trimming and no escaping. Surrounding blanks
// therefore survive, and an empty name yields the bare host prefix.
TEST(PrinterSharePath, PrinterNameStandsUnchangedAfterTheLoopbackHost) {
    EXPECT_EQ(printer_share_path("POS80"), "\\\\localhost\\POS80");
    EXPECT_EQ(printer_share_path("Kitchen Printer Left"), "\\\\localhost\\Kitchen Printer Left");
    EXPECT_EQ(printer_share_path(" Bar "), "\\\\localhost\\ Bar ");
    EXPECT_EQ(printer_share_path(""), "\\\\localhost\\");
}

// Every character that cmd would read as syntax outside quotes stays inside
// the quoted operand, byte for byte.
TEST(CopyCommandLine, OperandsAreQuotedWhole) {
    struct Case {
        std::string printer;
        std::string expected;
    };
    // The path holds a blank ("Ann Lee"), so it has to be quoted as well, or cmd would split it
    // into two operands.
    const std::string path = "C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\print_1700000000_1a.bin";
    const std::vector<Case> cases = {
        {"POS80", R"(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\POS80")"},
        {"Kitchen Printer", R"(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\Kitchen Printer")"},
        {"A&B", R"(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\A&B")"},
        {"x & del C:\\*", R"(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\x & del C:\*")"},
        {"Caret^|<>()", R"x(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\Caret^|<>()")x"},
        {"Küche Drucker €", "/c copy /b \"" + path + "\" \"\\\\localhost\\Küche Drucker €\""},
        {"Bar!", R"(/c copy /b "C:\Users\Ann Lee\AppData\Local\Temp\print_1700000000_1a.bin" "\\localhost\Bar!")"},
    };
    // Each expected line is "/c copy /b", then the quoted file path, then the quoted share path.
    // Because the quotes wrap each operand whole, &, ^, |, <, >, (, ) and ! reach copy unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(copy_command_arguments(path, printer_share_path(c.printer)), c.expected) << c.printer;
    }
    // The display form is the same command line without the leading "/c".
    EXPECT_EQ(copy_display_command("C:\\T\\print_1.bin", "\\\\localhost\\A B"),
              R"(copy /b "C:\T\print_1.bin" "\\localhost\A B")");
}

TEST(CopyCommandLine, CharactersQuotingCannotNeutraliseAreRefused) {
    struct Case {
        std::string operand;
        std::string shown;
    };
    // Each refused operand holds a character that quotes cannot protect. A double quote would end
    // the quoted operand early, % is still expanded inside quotes, and CR, LF and NUL end or cut
    // the line. The message names the character as given in `shown`.
    const std::vector<Case> refused = {
        {"Bar\"Printer", "'\"'"}, {"%USERNAME%", "'%'"}, {"100%", "'%'"},
        {"A\rB", "CR"},           {"A\nB", "LF"},        {"A\0B"s, "NUL"},
    };
    for (const Case& c : refused) {
        const Status s = check_copy_operand("printer name", c.operand);
        ASSERT_FALSE(s) << c.shown;
        EXPECT_EQ(s.error(), "Failed to execute copy command: printer name contains " + c.shown +
                                 ", which the command interpreter cannot take literally");
    }
    // Characters that quoting does neutralise are accepted, and so is the empty string.
    for (const std::string ok : {"", "A B", "A&B", "Caret^", "Küche", "Bar!", "(x)"}) {
        EXPECT_TRUE(check_copy_operand("printer name", ok)) << ok;
    }
}

using RawPrintTest = ShareTest;

// Every case uses a fresh FakeCmd. A zero exit succeeds even with stderr text. A non-zero exit
// gives "Print failed: " plus stderr kept whole, with ill-formed bytes turned into U+FFFD (EF BF
// BD) and stdout ignored. A runner that never started gives its start error behind the copy
// prefix.
TEST_F(RawPrintTest, OutcomesOfTheCopy) {
    struct Case {
        process::Outcome reply;
        std::string expected_error;  // empty: ok
    };
    const std::vector<Case> cases = {
        {exited(0, "some warning\r\n"), ""},
        {exited(1), "Print failed: "},
        {exited(1, "The network name cannot be found.\r\n"), "Print failed: The network name cannot be found.\r\n"},
        {exited(1, "bad \xff byte\r\n", "ignored"), "Print failed: bad \xEF\xBF\xBD byte\r\n"},
        {not_started("program not found"), "Failed to execute copy command: program not found"},
    };
    for (const Case& c : cases) {
        FakeCmd cmd;
        cmd.reply = c.reply;
        const Status s = print_raw_via_share("Kitchen Printer", "\x1B\x40payload", cmd.runner());
        if (c.expected_error.empty()) {
            EXPECT_TRUE(s);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.expected_error);
        }
        ASSERT_EQ(cmd.copies.size(), 1u);
        const ShareCopy& copy = cmd.copies[0].copy;
        EXPECT_EQ(cmd.copies[0].bytes, "\x1B\x40payload");
        EXPECT_EQ(copy.share_path, "\\\\localhost\\Kitchen Printer");
        EXPECT_EQ(copy.arguments, "/c copy /b \"" + copy.path + "\" \"\\\\localhost\\Kitchen Printer\"");
        const std::string name = std::filesystem::path(copy.path).filename().string();
        // Raw prints name their temporary file "thermal_print_...bin".
        EXPECT_EQ(name.rfind("thermal_print_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".bin");
        // Removed after every outcome, a copy that never started included.
        EXPECT_TRUE(files_left().empty());
    }
    // Each call printed and logged its one start line and nothing else.
    EXPECT_EQ(logs(), std::vector<std::string>(cases.size(), "Printing raw data to printer: Kitchen Printer"));
}

TEST_F(RawPrintTest, EmptyDataIsCopiedAsAnEmptyFile) {
    FakeCmd cmd;
    cmd.reply = exited(0);
    EXPECT_TRUE(print_raw_via_share("POS80", "", cmd.runner()));
    ASSERT_EQ(cmd.copies.size(), 1u);
    EXPECT_EQ(cmd.copies[0].bytes, "");
}

// The name is checked before the temporary file is written, so a refusal leaves no file and never
// calls the runner.
TEST_F(RawPrintTest, RefusedNameWritesNothingAndStartsNothing) {
    FakeCmd cmd;
    cmd.reply = exited(0);
    const Status s = print_raw_via_share("Bar %PATH%", "data", cmd.runner());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Failed to execute copy command: printer name contains '%', which the command interpreter cannot take literally");
    EXPECT_TRUE(cmd.copies.empty());
    EXPECT_TRUE(files_left().empty());
}

// The temporary file path is checked like the printer name. A '%' in TMPDIR's folder is refused
// before any file is created there, as is_empty confirms.
TEST_F(RawPrintTest, TemporaryFolderThatCmdWouldExpandIsRefused) {
    const std::filesystem::path odd = dir_.path() / "100%done";
    std::filesystem::create_directory(odd);
    ::setenv("TMPDIR", odd.c_str(), 1);
    FakeCmd cmd;
    const Status s = print_raw_via_share("POS80", "data", cmd.runner());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(),
              "Failed to execute copy command: temporary file path contains '%', which the command interpreter cannot "
              "take literally");
    EXPECT_TRUE(cmd.copies.empty());
    EXPECT_TRUE(std::filesystem::is_empty(odd));
}

// Eight threads print at once, within the same second in practice. Eight distinct paths show that
// temporary names do not collide, and eight distinct contents show that each copy saw only its own
// file. FakeCmd's mutex guards the shared copies vector.
TEST_F(RawPrintTest, ConcurrentPrintsOfOneSecondKeepTheirOwnFiles) {
    FakeCmd cmd;
    cmd.reply = exited(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&cmd, i] {
            EXPECT_TRUE(print_raw_via_share(i % 2 ? "A" : "B", "job " + std::to_string(i), cmd.runner()));
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(cmd.copies.size(), 8u);
    std::set<std::string> paths;
    std::set<std::string> contents;
    for (const RecordedCopy& rec : cmd.copies) {
        paths.insert(rec.copy.path);
        contents.insert(rec.bytes);
    }
    EXPECT_EQ(paths.size(), 8u);
    EXPECT_EQ(contents.size(), 8u);
    EXPECT_TRUE(files_left().empty());
}

using ClearJobsTest = ShareTest;

// Any name, including an empty or unknown one, only logs one line and returns success.
TEST_F(ClearJobsTest, RecordsOneLineForAnyNameAndSucceeds) {
    for (const std::string printer : {"POS80", "", "No Such Printer"}) {
        EXPECT_TRUE(record_clear_jobs_request(printer));
    }
    EXPECT_EQ(logs(), (std::vector<std::string>{"🧹 Clearing stuck print jobs for printer: POS80",
                                                "🧹 Clearing stuck print jobs for printer: ",
                                                "🧹 Clearing stuck print jobs for printer: No Such Printer"}));
}

}  // namespace
}  // namespace mirevale::windows::test
