#include "platform/windows/sharing_report.h"

#include <algorithm>
#include <optional>

#include "platform/windows/powershell_queries.h"
#include "support/text.h"

namespace mirevale::windows {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The runs of non-blank characters of an ASCII line, with where each starts.
struct Token {
    std::size_t start;
    std::string_view text;
};

std::vector<Token> tokens(std::string_view line) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_blank(line[i])) ++i;
        if (i > start) out.push_back({start, line.substr(start, i - start)});
    }
    return out;
}

bool is_header(std::string_view line) {
    const std::vector<Token> t = tokens(line);
    return t.size() == 2 && t[0].text == "Name" && t[1].text == "ShareName";
}

bool all_dashes(std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c == '-'; }); }

// Where the ShareName column starts, when `line` is the dash row under the header.
std::optional<std::size_t> share_column(std::string_view line) {
    const std::vector<Token> t = tokens(line);
    if (t.size() != 2 || !all_dashes(t[0].text) || !all_dashes(t[1].text)) return std::nullopt;
    return t[1].start;
}

// UTF-16 code units of the character starting with this UTF-8 lead byte
// (PowerShell measures strings in UTF-16 units), and its length in bytes.
std::size_t utf8_length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(static_cast<unsigned char>(s[i]));
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

// The bytes of `s` from its `units`-th UTF-16 unit on.
std::string_view from_utf16_unit(std::string_view s, std::size_t units) {
    std::size_t i = 0;
    std::size_t counted = 0;
    while (i < s.size() && counted < units) {
        const std::size_t n = utf8_length(static_cast<unsigned char>(s[i]));
        counted += n == 4 ? 2 : 1;
        i += n;
    }
    return s.substr(std::min(i, s.size()));
}

bool is_blank_line(std::string_view line) { return text::trim_unicode_whitespace(line).empty(); }

const char* const kSteps[] = {
    "1. Open 'Control Panel' > 'Devices and Printers'",
    "2. Right-click on the printer and select 'Printer properties'",
    "3. Go to 'Sharing' tab",
    "4. Check 'Share this printer' and give it a share name",
    "5. Make sure the share name matches the printer name",
    "6. Click 'Apply' and 'OK'",
};

}  // namespace

std::string wql_string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '\'' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string sharing_script(std::string_view printer) {
    return "Get-WmiObject -Class Win32_Printer -Filter " +
           powershell_single_quoted("Name = " + wql_string_literal(printer)) + " | Select-Object Name, ShareName";
}

std::vector<std::string> split_output_lines(std::string_view output_text) {
    std::vector<std::string> lines;
    while (!output_text.empty()) {
        const std::size_t lf = output_text.find('\n');
        std::string_view line = output_text.substr(0, lf);
        output_text = lf == std::string_view::npos ? std::string_view() : output_text.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
    }
    return lines;
}

SharingOutcome read_sharing_table(std::string_view printer, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (!is_header(lines[i])) continue;
        const std::optional<std::size_t> column = share_column(lines[i + 1]);
        if (!column) continue;
        // Select-Object writes nothing, not even the header, when the filter keeps
        // no printer; a header without a row below it counts as not found too.
        if (i + 2 >= lines.size() || is_blank_line(lines[i + 2])) return SharingOutcome::NotFound;
        // PowerShell pads the Name column by display cells, so a name with East
        // Asian wide characters leaves its row shorter in characters than the
        // header. The name never reaches past the column start, and the printer's
        // row begins with its name: the ShareName cell is what follows the name
        // or the column start, whichever comes first.
        const std::size_t start = std::min(utf16_length(printer), *column);
        const std::string cell = text::trim_unicode_whitespace(from_utf16_unit(lines[i + 2], start));
        return cell.empty() ? SharingOutcome::NotShared : SharingOutcome::Shared;
    }
    return SharingOutcome::NotFound;
}

SharingOutcome sharing_outcome(std::string_view printer, const process::Outcome& outcome) {
    if (!outcome.success()) return SharingOutcome::QueryFailed;
    const std::vector<std::string> lines = split_output_lines(decode_output(outcome.stdout_bytes));
    if (lines.size() < 2) return SharingOutcome::TooLittleOutput;
    return read_sharing_table(printer, lines);
}

nlohmann::json sharing_status(const std::string& printer, SharingOutcome outcome) {
    nlohmann::json record = nlohmann::json::object();
    record["is_shared"] = outcome == SharingOutcome::Shared;
    record["printer_name"] = printer;
    switch (outcome) {
    case SharingOutcome::QueryFailed:
        record["message"] = "Failed to check printer sharing status";
        break;
    case SharingOutcome::TooLittleOutput:
        record["message"] = "Could not determine sharing status";
        break;
    case SharingOutcome::NotFound:
        record["message"] = "Printer not found";
        break;
    case SharingOutcome::NotShared:
        record["message"] = "Printer is not shared. Please enable sharing.";
        record["steps"] = nlohmann::json::array();
        for (const char* step : kSteps) record["steps"].push_back(step);
        break;
    case SharingOutcome::Shared:
        record["message"] = "Printer is properly shared";
        record["share_name"] = printer;
        break;
    }
    return record;
}

Result<nlohmann::json> sharing_from_outcome(const std::string& printer, const process::Outcome& outcome) {
    if (!outcome.started()) return make_error(*outcome.start_error);
    return sharing_status(printer, sharing_outcome(printer, outcome));
}

}  // namespace mirevale::windows
