// Printing through the printer share: on Windows every print's bytes go to a
// private temporary file that the command interpreter copies, byte for byte,
// to the printer's share on this machine ("copy /b FILE \\localhost\PRINTER").
// Everything here but the start of cmd itself is plain logic, built and tested
// on every platform; share_windows.cpp supplies the runner.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/result.h"

namespace mirevale::windows {

// The name by which the machine reaches its own shares.
inline constexpr std::string_view kLoopbackHost = "localhost";

// "\\localhost\{printer}": the share name is taken to be the printer name.
std::string printer_share_path(std::string_view printer);

// The text after the program on cmd's command line:
//   /c copy /b "{path}" "{share}"
// cmd does not split its command line by the C runtime's rules, so the
// operands are quoted here: inside double quotes & | < > ^ ( ) and blanks are
// plain characters. What quoting cannot neutralise is refused beforehand by
// check_copy_operand.
std::string copy_command_arguments(std::string_view path, std::string_view share);

// "copy /b "{path}" "{share}"": the form shown in the progress line.
std::string copy_display_command(std::string_view path, std::string_view share);

// A double quote would end the quoted operand, % expands variables even inside
// quotes, CR and LF end the command and NUL cuts it. `what` names the operand
// in the error ("printer name", "temporary file path"). The error is the whole
// "Failed to execute copy command: ..." text.
Status check_copy_operand(std::string_view what, std::string_view operand);

// One share copy, as the runner receives it.
struct ShareCopy {
    std::string path;        // the temporary print file
    std::string share_path;  // printer_share_path(printer)
    std::string arguments;   // copy_command_arguments(path, share_path)
};

// Starts cmd with the copy, waits for it without a time limit, and gives back
// its exit status and both captured streams (or the start error).
using ShareCopyRunner = std::function<process::Outcome(const ShareCopy&)>;

// The real runner, defined only in the Windows build (share_windows.cpp): cmd
// from the system folder, no console window, empty input.
process::Outcome run_share_copy(const ShareCopy& copy);

// Checks the operands, writes `bytes` to a temporary print file named
// "{prefix}{unix seconds}_{unique}.bin", calls `before_copy` (for the progress
// line) and runs the copy. The file is removed on every path. Errors:
// "Failed to execute copy command: ..." for a refused operand, "Failed to
// write temp file: ...", and the cancel text when the print step was abandoned
// at its time limit before the copy could start.
Result<process::Outcome> copy_to_share(std::string_view prefix, std::string_view bytes, const std::string& printer,
                                       const ShareCopyRunner& run,
                                       const std::function<void(const ShareCopy&)>& before_copy = {});

// The raw print: "Printing raw data to printer: {printer}" printed and logged,
// then the copy. Exit status 0 is success whatever cmd wrote; any other gives
// "Print failed: {stderr}" (stderr decoded, untrimmed); a copy that cannot be
// started gives "Failed to execute copy command: {error}".
Status print_raw_via_share(const std::string& printer, std::string_view data, const ShareCopyRunner& run);

}  // namespace mirevale::windows
