#include "config/env.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "config/file_io.h"
#include "support/text.h"

namespace mirevale {
namespace {

// Variables taken from `.env` files. The process environment is not written
// because other threads may read it at the same time (setenv is not thread-safe).
struct DotenvTable {
    std::mutex mutex;
    std::map<std::string, std::string> vars;
};

DotenvTable& table() {
    static DotenvTable instance;
    return instance;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.';
        if (!ok) return false;
    }
    return !(name.front() >= '0' && name.front() <= '9');
}

// The value part of one line: 'single quotes' literal, "double quotes" with
// \n \t \" \\ escapes, or bare text up to a " #" comment; nothing when it
// cannot be read.
std::optional<std::string> parse_value(std::string_view raw) {
    raw = trim_blanks(raw);
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote == '\'' || quote == '"') {
        std::string out;
        std::size_t i = 1;
        for (; i < raw.size() && raw[i] != quote; ++i) {
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                const char e = raw[++i];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    default: out += e; break;
                }
            } else {
                out += raw[i];
            }
        }
        if (i >= raw.size()) return std::nullopt;  // no closing quote
        const std::string_view rest = trim_blanks(raw.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
    }
    if (const auto hash = raw.find(" #"); hash != std::string_view::npos) raw = trim_blanks(raw.substr(0, hash));
    return std::string(raw);
}

// Reads lines until the end or the first line that cannot be read; the lines
// before a bad one still count.
void load_dotenv_text(std::string_view text) {
    auto& t = table();
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        line = trim_blanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = trim_blanks(line.substr(7));
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string name(trim_blanks(line.substr(0, eq)));
        if (!valid_name(name)) return;
        auto value = parse_value(line.substr(eq + 1));
        if (!value) return;
        if (std::getenv(name.c_str()) != nullptr) continue;  // the real environment wins
        std::lock_guard lock(t.mutex);
        t.vars.emplace(name, std::move(*value));  // an earlier `.env` value stays
    }
}

void load_dotenv() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return;
    for (;;) {
        const auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) {
            // UTF-8, as read_whole_file takes it, whatever the platform's narrow encoding.
            const std::u8string path = candidate.u8string();
            auto bytes = detail::read_whole_file(std::string(path.begin(), path.end()));
            if (bytes) load_dotenv_text(bytes.value());
            return;
        }
        if (!dir.has_relative_path()) return;  // the root
        dir = dir.parent_path();
    }
}

std::optional<std::string> lookup(const char* name) {
    if (const char* v = std::getenv(name); v != nullptr) return std::string(v);
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.vars.find(name); it != t.vars.end()) return it->second;
    return std::nullopt;
}

}  // namespace

Result<std::string> get_domain_url_from_env() {
    load_dotenv();
    auto value = lookup("DOMAIN_URL");
    if (!value || !text::is_valid_utf8(*value)) {
        return make_error(
            "DOMAIN_URL environment variable is required: create a .env file in the backend's source folder "
            "(backend/) with a line DOMAIN_URL=<the service's address>");
    }
    return *value;
}

void clear_dotenv_for_testing() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.vars.clear();
}

}  // namespace mirevale
