#include "printing/printers.h"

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

}  // namespace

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
