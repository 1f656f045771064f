// The pure side of the Windows sharing check: the WMI script, the reading of
// PowerShell's table (captured-looking fixtures) and the SharingStatus record.
#include "platform/windows/sharing_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevale::windows {
namespace {

// A run that exited normally with the given status and stdout; stderr stays empty.
process::Outcome finished(int exit_code, std::string stdout_bytes) {
    process::Outcome o;
    o.exited_normally = true;
    o.exit_code = exit_code;
    o.stdout_bytes = std::move(stdout_bytes);
    return o;
}

// PowerShell 5.1 writes a blank line, the header, the dash row, the rows and two
// blank lines; the Name column is as wide as its longest cell, then one blank.
std::string table(const std::string& header, const std::string& dashes, const std::vector<std::string>& rows,
                  const std::string& eol = "\r\n") {
    // Trace for table(kHeader, kDashes, {"Kitchen Kitchen"}): "\r\nName    ShareName\r\n----
    // ---------\r\nKitchen Kitchen\r\n\r\n\r\n". This splits into "", header, dashes, row, "", "".
    std::string out = eol + header + eol + dashes + eol;
    for (const std::string& row : rows) out += row + eol;
    return out + eol + eol;
}

// ShareName starts at offset 8: the 7 letters of "Kitchen", the longest Name cell in `shared`,
// plus the one separating blank.
const std::string kHeader = "Name    ShareName";
const std::string kDashes = "----    ---------";

// The name becomes a WQL string in double quotes, with \, ' and " each escaped by a backslash. The
// whole filter is then a PowerShell single-quoted string, in which single quotes are doubled.
// Trace for O'Brien: WQL gives "O\'Brien", then PowerShell doubles the quote to O\''Brien.
TEST(SharingReport, ScriptFiltersByTheNameAsOneLiteral) {
    struct Case {
        std::string name;
        std::string filter;  // the text between "-Filter " and " | Select-Object"
    };
    // The curly single quotes count as single quotes for PowerShell and are doubled, but WQL
    // leaves them alone. Inside single quotes $ and $( ) are not expanded, and "=" has no
    // wildcards.
    const std::vector<Case> cases = {
        {"Kitchen", R"PS('Name = "Kitchen"')PS"},
        {"Front Desk", R"PS('Name = "Front Desk"')PS"},
        {"", R"PS('Name = ""')PS"},
        {"O'Brien", R"PS('Name = "O\''Brien"')PS"},
        {"a\"b", R"PS('Name = "a\"b"')PS"},
        {"\\\\srv\\P", R"PS('Name = "\\\\srv\\P"')PS"},
        {"\\'\"", R"PS('Name = "\\\''\""')PS"},
        // PowerShell's other single quotes: doubled for PowerShell, plain for WQL.
        {"\u2018x\u2019 \u201Ay\u201B", "'Name = \"\u2018\u2018x\u2019\u2019 \u201A\u201Ay\u201B\u201B\"'"},
        // "=" has no wildcards: these stay as they are.
        {"[POS]*?%_`", R"PS('Name = "[POS]*?%_`"')PS"},
        {"-Name", R"PS('Name = "-Name"')PS"},
        {"$env:X $(Stop-Computer)", R"PS('Name = "$env:X $(Stop-Computer)"')PS"},
        {"K\u00fcche \u6771\u4eac \U0001F37A", "'Name = \"K\u00fcche \u6771\u4eac \U0001F37A\"'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sharing_script(c.name),
                  "Get-WmiObject -Class Win32_Printer -Filter " + c.filter + " | Select-Object Name, ShareName")
            << c.name;
    }
    // The WQL layer alone: backslash, single quote and double quote each get one backslash, and
    // there is no PowerShell doubling.
    EXPECT_EQ(wql_string_literal(R"(C:\a'b"c)"), R"("C:\\a\'b\"c")");
}

// Lines split on LF. One CR directly before each LF is dropped, other CRs stay, and nothing is
// trimmed. A final LF adds no empty line, and empty input gives no lines at all.
TEST(SharingReport, OutputSplitsIntoLines) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\n", {"a"}},
        {"\r\n", {""}},
        {"\n\n", {"", ""}},
        {"a\r\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {" a \r\n\r\n b ", {" a ", "", " b "}},  // not trimmed; empty lines count
        {"a\rb\n", {"a\rb"}},                   // a CR elsewhere stays
        {"a\r", {"a\r"}},
        {"a\r\r\n", {"a\r"}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_output_lines(c.text), c.lines) << c.text;
}

// Cases run in decision order. Anything but a normal zero exit is QueryFailed, without reading the
// output. Fewer than two lines is TooLittleOutput. Otherwise the table needs a header followed by
// a dash row. The row whose Name cell matches the printer without regard to case decides: a
// non-blank ShareName cell means Shared, a blank one NotShared. With no such row the result is
// NotFound.
TEST(SharingReport, OutcomeIsReadFromTheTable) {
    using O = SharingOutcome;
    struct Case {
        std::string label;
        std::string printer;
        process::Outcome outcome;
        SharingOutcome expected;
    };
    // One shared row, reused by the status-1 and timeout cases to show that good output does not
    // rescue a failed run.
    const std::string shared = table(kHeader, kDashes, {"Kitchen Kitchen"});
    // ShareName sits at offset 19: the 18 characters of "Front Desk Printer" plus one blank.
    // Blanks inside the name do not end the Name cell.
    const std::string long_header = "Name               ShareName";
    const std::string long_dashes = "----               ---------";
    // Offset 21: long_name has 44 characters, and the row shows its first 17 followed by "...".
    // The cut cell must still match the full printer name.
    const std::string cut_header = "Name                 ShareName";
    const std::string cut_dashes = "----                 ---------";
    const std::string long_name = "EPSON TM-T88V Receipt Printer on the counter";
    const std::vector<Case> cases = {
        // Exit status first: the output is not looked at.
        {"status 1 with a shared row", "Kitchen", finished(1, shared), O::QueryFailed},
        {"status 1 and nothing", "Kitchen", finished(1, ""), O::QueryFailed},
        {"stopped run", "Kitchen",
         [&] {
             process::Outcome o;
             o.timed_out = true;
             o.stdout_bytes = shared;
             return o;
         }(),
         O::QueryFailed},
        // Fewer than two lines.
        {"empty output", "Kitchen", finished(0, ""), O::TooLittleOutput},
        {"one empty line", "Kitchen", finished(0, "\r\n"), O::TooLittleOutput},
        {"one line", "Kitchen", finished(0, "Kitchen Kitchen"), O::TooLittleOutput},
        {"one line and its end", "Kitchen", finished(0, "Kitchen Kitchen\r\n"), O::TooLittleOutput},
        {"byte order mark and one line", "Kitchen", finished(0, "\xEF\xBB\xBF\r\n"), O::TooLittleOutput},
        // Two lines or more, but no row for the printer.
        {"two empty lines", "Kitchen", finished(0, "\r\n\r\n"), O::NotFound},
        {"header only", "Kitchen", finished(0, table("Name ShareName", "---- ---------", {})), O::NotFound},
        {"header without dash row", "Kitchen", finished(0, "\r\n" + kHeader + "\r\nKitchen Kitchen\r\n\r\n"),
         O::NotFound},
        {"no header", "Kitchen", finished(0, "Kitchen\r\nKitchen\r\n"), O::NotFound},
        {"other columns", "Kitchen", finished(0, table("Name    PortName", "----    --------", {"Kitchen USB001"})),
         O::NotFound},
        // The printer's row.
        {"shared", "Kitchen", finished(0, shared), O::Shared},
        {"shared, LF only", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen Kitchen"}, "\n")), O::Shared},
        {"shared, byte order mark", "Kitchen", finished(0, "\xEF\xBB\xBF" + shared), O::Shared},
        {"shared, trailing blanks", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen Kitchen   "})),
         O::Shared},
        {"shared under another name", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen K\u00fcche"})),
         O::Shared},
        {"asked in another letter case", "kitchen", finished(0, shared), O::Shared},
        {"warning before the table", "Kitchen", finished(0, "WARNING: slow WMI provider\r\n" + shared), O::Shared},
        {"not shared", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen"})), O::NotShared},
        {"not shared, LF only", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen"}, "\n")), O::NotShared},
        {"not shared, padded row", "Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen          "})),
         O::NotShared},
        // Blanks inside the name do not split the columns.
        {"name with blanks, shared", "Front Desk Printer",
         finished(0, table(long_header, long_dashes, {"Front Desk Printer FrontDesk"})), O::Shared},
        {"name with blanks, not shared", "Front Desk Printer",
         finished(0, table(long_header, long_dashes, {"Front Desk Printer"})), O::NotShared},
        // Names that hold the words of the old rule.
        {"NULL as share name", "NULL ShareName",
         finished(0, table("Name           ShareName", "----           ---------", {"NULL ShareName NULL"})),
         O::Shared},
        {"name holding ShareName, not shared", "NULL ShareName",
         finished(0, table("Name           ShareName", "----           ---------", {"NULL ShareName"})),
         O::NotShared},
        // A name shorter than the header "Name".
        {"short name, shared", "Bar", finished(0, table("Name ShareName", "---- ---------", {"Bar  Bar"})),
         O::Shared},
        {"short name, not shared", "Bar", finished(0, table("Name ShareName", "---- ---------", {"Bar"})),
         O::NotShared},
        // A name cut to the column width by PowerShell.
        {"cut name, shared", long_name, finished(0, table(cut_header, cut_dashes, {"EPSON TM-T88V Rec... EPSON"})),
         O::Shared},
        {"cut name, not shared", long_name, finished(0, table(cut_header, cut_dashes, {"EPSON TM-T88V Rec..."})),
         O::NotShared},
        // Wide characters padded by display cells (two each)...
        {"wide characters by cells, shared", "\u6771\u4eac",
         finished(0, table("Name ShareName", "---- ---------", {"\u6771\u4eac K"})), O::Shared},
        {"wide characters by cells, not shared", "\u6771\u4eac",
         finished(0, table("Name ShareName", "---- ---------", {"\u6771\u4eac"})), O::NotShared},
        // ... or by UTF-16 units, as outside East Asian code pages.
        {"wide characters by units, shared", "\u6771\u4eac\u6771\u4eac\u6771",
         finished(0, table("Name  ShareName", "----  ---------", {"\u6771\u4eac\u6771\u4eac\u6771 S"})), O::Shared},
        {"wide characters by units, not shared", "\u6771\u4eac\u6771\u4eac\u6771",
         finished(0, table("Name  ShareName", "----  ---------", {"\u6771\u4eac\u6771\u4eac\u6771"})),
         O::NotShared},
        {"character beyond the BMP, shared", "Bar \U0001F37A",
         finished(0, table("Name   ShareName", "----   ---------", {"Bar \U0001F37A BarBeer"})), O::Shared},
        {"character beyond the BMP, not shared", "Bar \U0001F37A",
         finished(0, table("Name   ShareName", "----   ---------", {"Bar \U0001F37A"})), O::NotShared},
        {"ill-formed bytes in the row", "K\u00fcche",
         finished(0, table("Name  ShareName", "----  ---------", {"K\xFC" "che Kueche"})), O::Shared},
    };
    // sharing_outcome receives the printer as asked, so case and the cut name are handled by the
    // reader itself.
    for (const Case& c : cases) EXPECT_EQ(sharing_outcome(c.printer, c.outcome), c.expected) << c.label;
}

// Each outcome has a fixed is_shared and message. Only NotShared adds "steps", and only Shared
// adds share_name, which repeats the printer name exactly as given, blanks included. dump() writes
// keys in sorted order.
TEST(SharingReport, RecordsHaveExactlyTheirKeys) {
    const std::string steps =
        R"(["1. Open 'Control Panel' > 'Devices and Printers'",)"
        R"("2. Right-click on the printer and select 'Printer properties'",)"
        R"("3. Go to 'Sharing' tab",)"
        R"("4. Check 'Share this printer' and give it a share name",)"
        R"("5. Make sure the share name matches the printer name",)"
        R"("6. Click 'Apply' and 'OK'"])";
    struct Case {
        SharingOutcome outcome;
        std::string printer;
        std::string json;
    };
    const std::vector<Case> cases = {
        {SharingOutcome::QueryFailed, " K\u00fcche ",
         R"({"is_shared":false,"message":"Failed to check printer sharing status","printer_name":" Küche "})"},
        {SharingOutcome::TooLittleOutput, "POS80",
         R"({"is_shared":false,"message":"Could not determine sharing status","printer_name":"POS80"})"},
        {SharingOutcome::NotFound, "", R"({"is_shared":false,"message":"Printer not found","printer_name":""})"},
        {SharingOutcome::NotShared, "Kitchen",
         R"({"is_shared":false,"message":"Printer is not shared. Please enable sharing.","printer_name":"Kitchen","steps":)" +
             steps + "}"},
        {SharingOutcome::Shared, "  kitchen ",
         R"({"is_shared":true,"message":"Printer is properly shared","printer_name":"  kitchen ","share_name":"  kitchen "})"},
    };
    // printer_name is never trimmed or case-folded, as the padded " Küche " and "  kitchen " show.
    for (const Case& c : cases) EXPECT_EQ(sharing_status(c.printer, c.outcome).dump(), c.json) << c.json;
}

// sharing_from_outcome reads a finished run through the same table reader. A start_error becomes
// an error result carrying that text unchanged, not a QueryFailed record.
TEST(SharingReport, FromOutcome) {
    const auto shared = sharing_from_outcome("Kitchen", finished(0, table(kHeader, kDashes, {"Kitchen Kitchen"})));
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared.value(), sharing_status("Kitchen", SharingOutcome::Shared));

    process::Outcome missing;
    missing.start_error = "program not found";
    const auto failed = sharing_from_outcome("Kitchen", missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "program not found");
}

}  // namespace
}  // namespace mirevale::windows
