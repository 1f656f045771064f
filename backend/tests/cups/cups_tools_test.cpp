/*
 * Tests reading the request id from lp's output, the building of tool commands with their time
 * limit and C locale, the time-out texts, and the process-wide limits those follow.
 */
#include <gtest/gtest.h>

#include "platform/cups/cups_tools.h"

namespace mirevale::printing::cups {
namespace {

TEST(CupsTools, RequestIdIsReadFromLpsLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"request id is POS80-12 (1 file(s))\n", "POS80-12"},
        {"request id is Kitchen_2-7\n", "Kitchen_2-7"},
        {"request id is OfficePDF-3", "OfficePDF-3"},
        {"lp: Error - The printer or class does not exist.\n", ""},
        {"", ""},
    };
    // An error line or empty output gives an empty id, and a line with no trailing newline is
    // still read.
    for (const auto& [output, id] : cases) EXPECT_EQ(request_id(output), id) << output;
}

TEST(CupsTools, EveryToolHasALimitAndItsTimeOutNamesIt) {
    const process::Command lpstat = tool("lpstat", {"-p"});
    EXPECT_EQ(lpstat.timeout, tool_limits().tool);
    EXPECT_EQ(lpstat.env, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
    EXPECT_EQ(timed_out_text(lpstat), "lpstat timed out after 10 seconds");
    // Seconds are rounded up: 27 300 ms reads as 28 seconds. 1 ms reads as 1, with the singular
    // "second".
    EXPECT_EQ(timed_out_text("lp", std::chrono::milliseconds(27'300)), "lp timed out after 28 seconds");
    EXPECT_EQ(timed_out_text("lp", std::chrono::milliseconds(1)), "lp timed out after 1 second");
}

TEST(CupsTools, ToolLimitsAreSetForTheWholeProcessAndTheTextsFollowThem) {
    const ToolLimits saved = tool_limits();
    EXPECT_EQ(saved.tool, std::chrono::milliseconds(10'000));
    EXPECT_EQ(saved.print_tool, std::chrono::milliseconds(30'000));
    EXPECT_EQ(saved.withdrawal_grace, std::chrono::milliseconds(25'000));
    set_tool_limits(ToolLimits{std::chrono::milliseconds(1'500), std::chrono::milliseconds(2'000),
                               std::chrono::milliseconds(3'000)});
    const process::Command cancel = tool("cancel", {"7"});
    EXPECT_EQ(cancel.timeout, std::chrono::milliseconds(1'500));
    EXPECT_EQ(timed_out_text(cancel), "cancel timed out after 2 seconds");
    // The limits apply to the whole process, so they are put back here, and the line after checks
    // that the default returned for the tests that follow.
    set_tool_limits(saved);
    EXPECT_EQ(tool("lpstat", {}).timeout, std::chrono::milliseconds(10'000));
}

}  // namespace
}  // namespace mirevale::printing::cups
