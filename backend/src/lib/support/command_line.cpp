#include "support/command_line.h"

namespace mirevale::windows {

namespace {

void append_argument(std::string& line, const std::string& arg) {
    const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quoted) line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            line.append(backslashes * 2 + 1, '\\');
        } else {
            line.append(backslashes, '\\');
        }
        line += c;
        backslashes = 0;
    }
    if (quoted) {
        line.append(backslashes * 2, '\\');
        line += '"';
    } else {
        line.append(backslashes, '\\');
    }
}

}  // namespace

Result<std::string> windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    if (program.find('\0') != std::string::npos) return make_error("nul byte found in provided data");
    std::string line;
    append_argument(line, program);
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) return make_error("nul byte found in provided data");
        line += ' ';
        append_argument(line, arg);
    }
    return line;
}

}  // namespace mirevale::windows
