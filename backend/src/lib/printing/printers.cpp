#include "printing/printers.h"

#include <algorithm>

#include "printing/spooler.h"
#include "support/text.h"

namespace mirevale::printing {

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second piece of a line split at runs of white space, or "" when there is none.
std::string second_word(std::string_view line) {
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < line.size() && is_ascii_blank(line[i])) ++i;
    };
    auto skip_word = [&] {
        while (i < line.size() && !is_ascii_blank(line[i])) ++i;
    };
    skip_blanks();
    skip_word();
    skip_blanks();
    const std::size_t start = i;
    skip_word();
    return std::string(line.substr(start, i - start));
}

// The lines of a text, without their line ends; empty lines left out.
std::vector<std::string_view> nonempty_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

QueueState parse_queue_state(std::string_view csv) {
    const std::vector<std::string_view> lines = nonempty_lines(csv);
    // The spooler answers a queue it does not know with no attributes at all.
    if (lines.size() < 2) return QueueState::absent;
    const std::vector<std::string> names = csv_fields(lines[0]);
    const std::vector<std::string> values = csv_fields(lines[1]);
    auto value_of = [&](std::string_view name) -> std::string {
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == name) return values[i];
        }
        return {};
    };
    // ipptool names the state by its keyword; an older one may give its number.
    const std::string state = value_of("printer-state");
    if (state == "stopped" || state == "5") return QueueState::stopped;
    // A queue stopped while a job prints may still say "processing" for it.
    const std::vector<std::string> reasons = csv_fields(value_of("printer-state-reasons"));
    if (std::find(reasons.begin(), reasons.end(), "paused") != reasons.end()) return QueueState::stopped;
    if (value_of("printer-is-accepting-jobs") == "false") return QueueState::stopped;
    return QueueState::ready;
}

std::vector<std::string> parse_printer_list(std::string_view lpstat_output) {
    const std::string decoded = text::decode_utf8_lossy(lpstat_output);
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= decoded.size()) {
        std::size_t end = decoded.find('\n', pos);
        if (end == std::string::npos) end = decoded.size();
        const std::string line = text::trim_unicode_whitespace(std::string_view(decoded).substr(pos, end - pos));
        if (line.size() >= 8 && line.compare(0, 8, "printer ") == 0) {
            std::string name = second_word(line);
            if (!name.empty()) names.push_back(std::move(name));
        }
        if (end == decoded.size()) break;
        pos = end + 1;
    }
    return names;
}

}  // namespace mirevale::printing
