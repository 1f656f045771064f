// The command line a PDF reader is started with: each argument reaches the
// reader's C runtime whole and unchanged.
#include "support/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevale::windows {
namespace {

TEST(WindowsCommandLine, EachArgumentIsQuotedByTheCRuntimesRules) {
    const std::string sumatra = "C:\\Program Files\\SumatraPDF\\SumatraPDF.exe";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\""},
        {{"-print-to", "POS80"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" -print-to POS80"},
        {{""}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"\""},
        {{"Office \"Main\" Printer"},
         "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"Office \\\"Main\\\" Printer\""},
        {{"a\"b"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" a\\\"b"},
        {{"a\\\"b"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" a\\\\\\\"b"},
        {{"a\\"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" a\\"},
        {{"a b\\"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"a b\\\\\""},
        {{"\\\\server\\share\\x y"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"\\\\server\\share\\x y\""},
        {{"tab\there"}, "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"tab\there\""},
        {{"C:\\Temp\\/temp_print_1_ab.pdf"},
         "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" C:\\Temp\\/temp_print_1_ab.pdf"},
        {{"\xE5\xBC\xA0\xE4\xB8\x89 \xE2\x82\xAC"},
         "\"C:\\Program Files\\SumatraPDF\\SumatraPDF.exe\" \"\xE5\xBC\xA0\xE4\xB8\x89 \xE2\x82\xAC\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Result<std::string> line = windows_command_line(sumatra, c.args);
        ASSERT_TRUE(line.ok()) << line.error();
        EXPECT_EQ(line.value(), c.line);
    }
    EXPECT_EQ(windows_command_line("reader.exe", {"x"}).value(), "reader.exe x");
}

TEST(WindowsCommandLine, ANulCannotBePassed) {
    for (const auto& [program, arg] : {std::pair<std::string, std::string>{"reader.exe", std::string("a\0b", 3)},
                                       std::pair<std::string, std::string>{std::string("r\0.exe", 6), "a"}}) {
        const Result<std::string> line = windows_command_line(program, {arg});
        ASSERT_FALSE(line.ok());
        EXPECT_EQ(line.error(), "nul byte found in provided data");
    }
}

}  // namespace
}  // namespace mirevale::windows
