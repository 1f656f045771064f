// The pure side of the Windows printer queries (list and availability): the
// PowerShell command lines, the script texts with the printer name as a literal,
// and the reading of PowerShell's answers. Built and tested on every platform;
// printers_windows.cpp only starts PowerShell and hands the outcome over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/result.h"

namespace mirevale::windows {

// A PowerShell that never ends would hold the main thread (the synchronous
// commands) for good; after this long it is stopped, which reads as a failed
// run (exit status not 0).
inline constexpr std::chrono::milliseconds kPowerShellTimeout{60'000};

// `powershell` (the process runner starts the one in the system folder) with
// -NoProfile (a user profile could print text into the answer, or be slow),
// -NonInteractive and -Command <script>, stopped after kPowerShellTimeout.
// Put in front of every script so that its output arrives as UTF-8.
inline constexpr std::string_view kUtf8OutputPrefix =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
process::Command powershell_command(const std::string& script);

// `text` as a PowerShell single-quoted literal: between apostrophes, with every
// character PowerShell reads as a single quote (U+0027, U+2018 to U+201B) doubled.
std::string powershell_single_quoted(std::string_view text);

// `text` as a wildcard pattern matching only itself: "`" before each of [ ] * ?
// and before the backtick itself (PowerShell's wildcard escape character).
std::string escape_wildcards(std::string_view text);

// "Get-WmiObject -Class Win32_Printer | Select-Object -ExpandProperty Name"
std::string list_printers_script();

// Get-Printer -Name '<name, wildcards escaped, quotes doubled>' | Select-Object -ExpandProperty Name
std::string availability_script(std::string_view printer);

// Standard output as text: UTF-8 with each ill-formed sequence as U+FFFD, and a
// leading byte order mark dropped (PowerShell writes one when its console
// encoding is UTF-8 with a preamble).
std::string decode_output(std::string_view stdout_bytes);

// The non-empty lines of the list query's output, trimmed of Unicode white space
// at both ends, in order, duplicates kept. Lines end at LF (a CR just before it
// goes with it).
std::vector<std::string> collect_printer_names(std::string_view output_text);

// True when the printer name occurs in the output, both in full Unicode lower
// case (an empty name occurs everywhere).
bool printer_in_output(std::string_view printer, std::string_view output_text);

// The list query's answer: the start error's text, or the names on standard
// output whatever the exit status.
Result<std::vector<std::string>> printer_names_from_outcome(const process::Outcome& outcome);

// The availability query's answer: the start error's text; false unless
// PowerShell ended with status 0; else whether the output names the printer.
Result<bool> availability_from_outcome(std::string_view printer, const process::Outcome& outcome);

}  // namespace mirevale::windows
