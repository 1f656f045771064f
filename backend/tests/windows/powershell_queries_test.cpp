// The pure side of the Windows printer queries: script texts, command lines and
// the reading of captured-looking PowerShell output.
#include "platform/windows/powershell_queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirevale::windows {
namespace {

process::Outcome finished(int exit_code, std::string stdout_bytes, std::string stderr_bytes = "") {
    process::Outcome o;
    o.exited_normally = true;
    o.exit_code = exit_code;
    o.stdout_bytes = std::move(stdout_bytes);
    o.stderr_bytes = std::move(stderr_bytes);
    return o;
}

process::Outcome not_started(std::string text) {
    process::Outcome o;
    o.start_error = std::move(text);
    return o;
}

process::Outcome killed(std::string stdout_bytes) {
    process::Outcome o;
    o.exited_normally = false;
    o.timed_out = true;
    o.stdout_bytes = std::move(stdout_bytes);
    return o;
}

TEST(PowerShellQueries, ListScriptAsksWmiForThePrinterNamesOnly) {
    EXPECT_EQ(list_printers_script(), "Get-WmiObject -Class Win32_Printer | Select-Object -ExpandProperty Name");
    EXPECT_EQ(list_printers_script().size(), 71u);
}

TEST(PowerShellQueries, CommandStartsPowerShellWithTheScriptAsOneArgument) {
    const std::string script = availability_script("Front Desk \"A\"");
    const process::Command c = powershell_command(script);
    EXPECT_EQ(c.program, "powershell");  // the runner starts the system folder's own
    EXPECT_EQ(c.args, (std::vector<std::string>{
                          "-NoProfile", "-NonInteractive", "-Command",
                          "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; " + script}));
    EXPECT_EQ(c.timeout, kPowerShellTimeout);
    EXPECT_TRUE(c.env.empty());
    EXPECT_FALSE(c.stdin_data.has_value());  // empty standard input
    EXPECT_TRUE(c.capture_output);
}

TEST(PowerShellQueries, AvailabilityScriptWritesTheNameAsOneLiteral) {
    struct Case {
        std::string name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"Kitchen", "Get-Printer -Name 'Kitchen' | Select-Object -ExpandProperty Name"},
        {"Front Desk", "Get-Printer -Name 'Front Desk' | Select-Object -ExpandProperty Name"},
        {"", "Get-Printer -Name '' | Select-Object -ExpandProperty Name"},
        {"O'Brien's", "Get-Printer -Name 'O''Brien''s' | Select-Object -ExpandProperty Name"},
        {"'", "Get-Printer -Name '''' | Select-Object -ExpandProperty Name"},
        // U+2018 and U+2019, U+201A and U+201B: PowerShell takes them as single quotes.
        {"Bar \u2018A\u2019", "Get-Printer -Name 'Bar \u2018\u2018A\u2019\u2019' | Select-Object -ExpandProperty Name"},
        {"\u201Ax\u201B", "Get-Printer -Name '\u201A\u201Ax\u201B\u201B' | Select-Object -ExpandProperty Name"},
        // Not single quotes: left alone.
        {"Bar \u201CA\u201D \u2032", "Get-Printer -Name 'Bar \u201CA\u201D \u2032' | Select-Object -ExpandProperty Name"},
        // Wildcards match only themselves.
        {"POS [80]", "Get-Printer -Name 'POS `[80`]' | Select-Object -ExpandProperty Name"},
        {"Star*?", "Get-Printer -Name 'Star`*`?' | Select-Object -ExpandProperty Name"},
        {"a`b", "Get-Printer -Name 'a``b' | Select-Object -ExpandProperty Name"},
        {"[O'Brien]*", "Get-Printer -Name '`[O''Brien`]`*' | Select-Object -ExpandProperty Name"},
        // A leading "-" is inside the literal, not a parameter.
        {"-Name", "Get-Printer -Name '-Name' | Select-Object -ExpandProperty Name"},
        {"-", "Get-Printer -Name '-' | Select-Object -ExpandProperty Name"},
        // Nothing else is special inside a single-quoted literal.
        {"$env:USERNAME $(Stop-Computer)", "Get-Printer -Name '$env:USERNAME $(Stop-Computer)' | Select-Object -ExpandProperty Name"},
        {"C:\\\"x\" ; echo", "Get-Printer -Name 'C:\\\"x\" ; echo' | Select-Object -ExpandProperty Name"},
        {"K\u00fcche \u6771\u4eac \U0001F37A", "Get-Printer -Name 'K\u00fcche \u6771\u4eac \U0001F37A' | Select-Object -ExpandProperty Name"},
        {"a\r\nb\tc", "Get-Printer -Name 'a\r\nb\tc' | Select-Object -ExpandProperty Name"},
    };
    for (const Case& c : cases) EXPECT_EQ(availability_script(c.name), c.script) << c.name;
}

TEST(PowerShellQueries, SingleQuotedLiteralAndWildcardEscapeOnTheirOwn) {
    EXPECT_EQ(powershell_single_quoted(""), "''");
    EXPECT_EQ(powershell_single_quoted("[a]`*"), "'[a]`*'");
    EXPECT_EQ(powershell_single_quoted("\u2019\u2019"), "'\u2019\u2019\u2019\u2019'");
    // A lone lead byte of a typographic quote at the end is copied, not read past.
    EXPECT_EQ(powershell_single_quoted("\xE2\x80"), "'\xE2\x80'");
    EXPECT_EQ(escape_wildcards("O'Brien"), "O'Brien");
    EXPECT_EQ(escape_wildcards("[]*?`"), "`[`]`*`?``");
}

TEST(PowerShellQueries, ListOutputBecomesPrinterNames) {
    struct Case {
        std::string label;
        process::Outcome outcome;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"blank line, padded name and a repeat", finished(0, "Kitchen\r\n\r\n  Front Desk  \r\nKitchen\r\n"),
         {"Kitchen", "Front Desk", "Kitchen"}},
        {"captured list", finished(0, "Microsoft Print to PDF\r\nFax\r\nPOS-80C\r\nEPSON TM-T88V Receipt\r\n\r\n"),
         {"Microsoft Print to PDF", "Fax", "POS-80C", "EPSON TM-T88V Receipt"}},
        {"LF only", finished(0, "A\nB\n"), {"A", "B"}},
        {"no final line end", finished(0, "A\r\nB"), {"A", "B"}},
        {"empty output", finished(0, ""), {}},
        {"blank lines only", finished(0, "\r\n  \r\n\t\r\n\r\n"), {}},
        {"trailing blank lines", finished(0, "POS80\r\n\r\n\r\n   \r\n"), {"POS80"}},
        {"CR inside a line stays", finished(0, "Bar\rOne\r\n"), {"Bar\rOne"}},
        {"CR at either end goes", finished(0, "\rBar\r\r\n"), {"Bar"}},
        {"byte order mark", finished(0, "\xEF\xBB\xBFKitchen\r\nBar\r\n"), {"Kitchen", "Bar"}},
        {"Unicode white space trimmed, inner kept",
         finished(0, "\u00A0K\u00fcche\u3000\r\n\u2003Front\u00A0Desk\u2029\r\n"), {"K\u00fcche", "Front\u00A0Desk"}},
        {"non-ASCII names", finished(0, "\u6771\u4eac\r\nBar \U0001F37A\r\n"), {"\u6771\u4eac", "Bar \U0001F37A"}},
        {"ill-formed bytes become U+FFFD", finished(0, "K\x81" "che\r\n"), {"K\uFFFDche"}},
        {"exit status 1 still yields names", finished(1, "Kitchen\r\n", "Get-WmiObject : Access denied"), {"Kitchen"}},
        {"exit status 1 and nothing", finished(1, "", "error"), {}},
        {"stopped run", killed("Kitchen\r\n"), {"Kitchen"}},
        {"standard error is never read", finished(0, "", "Bar\r\n"), {}},
    };
    for (const Case& c : cases) {
        const auto names = printer_names_from_outcome(c.outcome);
        ASSERT_TRUE(names.ok()) << c.label;
        EXPECT_EQ(names.value(), c.names) << c.label;
    }
}

TEST(PowerShellQueries, ListFailsOnlyWhenPowerShellDidNotStart) {
    const auto names = printer_names_from_outcome(not_started("program not found"));
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error(), "program not found");
}

TEST(PowerShellQueries, CollectPrinterNamesOnText) {
    EXPECT_EQ(collect_printer_names("a\n\nb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(collect_printer_names("\n"), std::vector<std::string>{});
    EXPECT_EQ(decode_output("\xEF\xBB\xBF"), "");
    EXPECT_EQ(decode_output("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");  // only a leading one is dropped
    EXPECT_EQ(decode_output("\xFF\xFE"), "\uFFFD\uFFFD");
}

// Get-Printer's own table, as PowerShell 5.1 writes it to a pipe.
const std::string kGetPrinterTable =
    "\r\n"
    "Name                           ComputerName    Type         DriverName                PortName        Shared   Published  DeviceType\r\n"
    "----                           ------------    ----         ----------                --------        ------   ---------  ----------\r\n"
    "POS80                                          Local        Generic / Text Only       USB001          True     False      Print\r\n"
    "\r\n"
    "\r\n";

TEST(PowerShellQueries, AvailabilityReadsTheExitStatusAndTheName) {
    struct Case {
        std::string label;
        std::string printer;
        process::Outcome outcome;
        bool available;
    };
    const std::vector<Case> cases = {
        {"listed", "POS80", finished(0, kGetPrinterTable), true},
        {"other letter case", "pos80", finished(0, kGetPrinterTable), true},
        {"inside a longer word", "POS8", finished(0, kGetPrinterTable), true},
        {"not in the output", "Kitchen", finished(0, kGetPrinterTable), false},
        {"non-zero exit status despite the name", "POS80", finished(1, kGetPrinterTable), false},
        {"stopped run despite the name", "POS80", killed(kGetPrinterTable), false},
        {"empty output", "POS80", finished(0, ""), false},
        {"empty name, status 0", "", finished(0, ""), true},
        {"empty name, status 1", "", finished(1, ""), false},
        {"across lines", "Print\r\n\r\n", finished(0, kGetPrinterTable), true},
        {"apostrophe", "O'Brien", finished(0, "O'Brien    Local\r\n"), true},
        {"only the doubled form", "O'Brien", finished(0, "O''Brien    Local\r\n"), false},
        {"typographic quote", "Bar \u2019A\u2019", finished(0, "Bar \u2019A\u2019  Local\r\n"), true},
        {"full Unicode lower case", "K\u00dcCHE", finished(0, "k\u00fcche  Local\r\n"), true},
        {"final sigma", "\u039F\u0394\u039F\u03A3", finished(0, "\u03bf\u03b4\u03bf\u03c2 Local\r\n"), true},
        {"dotted capital I", "\u0130stanbul", finished(0, "i\u0307stanbul Local\r\n"), true},
        {"byte order mark", "POS80", finished(0, "\xEF\xBB\xBFPOS80\r\n"), true},
        {"name in ill-formed bytes", "K\u00fcche", finished(0, "K\xFC" "che  Local\r\n"), false},
        {"standard error is never read", "POS80", finished(0, "", "POS80"), false},
        {"wildcard characters literal", "POS [80]*", finished(0, "POS [80]*  Local\r\n"), true},
    };
    for (const Case& c : cases) {
        const auto available = availability_from_outcome(c.printer, c.outcome);
        ASSERT_TRUE(available.ok()) << c.label;
        EXPECT_EQ(available.value(), c.available) << c.label;
    }
}

TEST(PowerShellQueries, AvailabilityPassesTheStartErrorOn) {
    for (const std::string text : {"program not found", "nul byte found in provided data",
                                   "Access is denied. (os error 5)"}) {
        const auto available = availability_from_outcome("POS80", not_started(text));
        ASSERT_FALSE(available.ok());
        EXPECT_EQ(available.error(), text);
    }
}

// A printer name holding U+0000 never reaches PowerShell: the runner refuses it.
TEST(PowerShellQueries, NulInTheNameIsRefusedByTheRunner) {
    process::Command c = powershell_command(availability_script(std::string("PO\0S", 4)));
    c.program = MIREVALE_ECHO_ARGV;
    const process::Outcome o = process::run(c);
    const auto available = availability_from_outcome(std::string("PO\0S", 4), o);
    ASSERT_FALSE(available.ok());
    EXPECT_EQ(available.error(), "nul byte found in provided data");
}

}  // namespace
}  // namespace mirevale::windows
