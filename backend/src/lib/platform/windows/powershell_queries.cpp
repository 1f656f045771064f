#include "platform/windows/powershell_queries.h"

#include "support/text.h"

namespace mirevale::windows {

namespace {

// U+2018 to U+201B in UTF-8: E2 80 98 .. E2 80 9B.
bool is_typographic_single_quote(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

process::Command powershell_command(const std::string& script) {
    process::Command command;
    command.program = "powershell";
    // Windows PowerShell writes to a pipe in the console's code page; without
    // this a printer named "Küche" would come back garbled and look missing.
    command.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kUtf8OutputPrefix) + script};
    command.timeout = kPowerShellTimeout;
    return command;
}

std::string powershell_single_quoted(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
        } else if (is_typographic_single_quote(text, i)) {
            const std::string_view quote = text.substr(i, 3);
            out.append(quote);
            out.append(quote);
            i += 3;
        } else {
            out += text[i];
            ++i;
        }
    }
    out += '\'';
    return out;
}

std::string escape_wildcards(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '[' || c == ']' || c == '*' || c == '?' || c == '`') out += '`';
        out += c;
    }
    return out;
}

std::string list_printers_script() { return "Get-WmiObject -Class Win32_Printer | Select-Object -ExpandProperty Name"; }

std::string availability_script(std::string_view printer) {
    // Only the name: Get-Printer's default table cuts long names short with
    // "...", and the name check would then miss a printer that is there.
    return "Get-Printer -Name " + powershell_single_quoted(escape_wildcards(printer)) +
           " | Select-Object -ExpandProperty Name";
}

std::string decode_output(std::string_view stdout_bytes) {
    if (stdout_bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) stdout_bytes.remove_prefix(kByteOrderMark.size());
    return text::decode_utf8_lossy(stdout_bytes);
}

std::vector<std::string> collect_printer_names(std::string_view output_text) {
    std::vector<std::string> names;
    while (!output_text.empty()) {
        const std::size_t lf = output_text.find('\n');
        std::string_view line = output_text.substr(0, lf);
        output_text = lf == std::string_view::npos ? std::string_view() : output_text.substr(lf + 1);
        // The CR of a CRLF is white space too, so trimming removes it with the rest.
        std::string name = text::trim_unicode_whitespace(line);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

bool printer_in_output(std::string_view printer, std::string_view output_text) {
    return text::to_lower_unicode(output_text).find(text::to_lower_unicode(printer)) != std::string::npos;
}

Result<std::vector<std::string>> printer_names_from_outcome(const process::Outcome& outcome) {
    if (!outcome.started()) return make_error(*outcome.start_error);
    return collect_printer_names(decode_output(outcome.stdout_bytes));
}

Result<bool> availability_from_outcome(std::string_view printer, const process::Outcome& outcome) {
    if (!outcome.started()) return make_error(*outcome.start_error);
    if (!outcome.success()) return false;
    return printer_in_output(printer, decode_output(outcome.stdout_bytes));
}

}  // namespace mirevale::windows
