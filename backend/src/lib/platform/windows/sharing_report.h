// The pure side of the Windows printer sharing check (SharingStatus): the WMI
// script with the printer name as a literal, the reading of PowerShell's table,
// and the record. Built and tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/result.h"

namespace mirevale::windows {

enum class SharingOutcome { QueryFailed, TooLittleOutput, NotFound, NotShared, Shared };

// `text` as a WQL string literal: between double quotes, with a backslash before
// each backslash, apostrophe and double quote.
std::string wql_string_literal(std::string_view text);

// Get-WmiObject -Class Win32_Printer -Filter 'Name = "<name>"' | Select-Object Name, ShareName
// (the filter a PowerShell single-quoted literal around the WQL literal).
std::string sharing_script(std::string_view printer);

// Lines end at LF, a CR just before it going with it; a final LF opens no empty
// line; an empty text has no lines. Lines are not trimmed.
std::vector<std::string> split_output_lines(std::string_view output_text);

// Reads PowerShell's table (a header "Name ShareName", its dash row, then the
// printer's row): no data row, NotFound; an empty ShareName cell, NotShared;
// else Shared. `lines` holds at least two lines.
SharingOutcome read_sharing_table(std::string_view printer, const std::vector<std::string>& lines);

// The outcome of a run that started: QueryFailed unless it ended with status 0,
// TooLittleOutput for fewer than two lines, else read_sharing_table.
SharingOutcome sharing_outcome(std::string_view printer, const process::Outcome& outcome);

// The SharingStatus record of an outcome (keys in byte order).
nlohmann::json sharing_status(const std::string& printer, SharingOutcome outcome);

// The start error's text, or the record.
Result<nlohmann::json> sharing_from_outcome(const std::string& printer, const process::Outcome& outcome);

}  // namespace mirevale::windows
