// A strict reader for the update manifest. The error texts and positions follow
// the conventions of the serde/serde_json tooling that publishes the manifests
// ("missing field `x` at line 1 column 42"), so a broken manifest reads the same
// way in the page as in the publisher's own checks.
#include "shell/update_manifest.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <variant>

namespace mirevale::shell {

namespace {

struct ReadFailure {
    std::string message;
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
};

// A number as the reader met it.
struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Shortest round-trip form of a double, written the way ryu's pretty printer
// writes it: "1000.0", "1.5", "1e30", "1.8446744073709552e19", "0.001".
std::string format_float(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    if (sci[0] == '-') {
        out += '-';
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::stoi(sci.substr(e_pos + 1));
    const int length = static_cast<int>(digits.size());
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (length == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

// A string as a debug literal: "a\"b\n".
std::string debug_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t j = 1; j <= extra; ++j) {
            const auto cc = static_cast<unsigned char>(s[i + j]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // --- positions and errors -------------------------------------------------

    ReadFailure at_index(std::string message, std::size_t index) const {
        ReadFailure f{std::move(message), true, 1, 0};
        for (std::size_t j = 0; j < index && j < s_.size(); ++j) {
            if (s_[j] == '\n') {
                ++f.line;
                f.column = 0;
            } else {
                ++f.column;
            }
        }
        return f;
    }
    ReadFailure error(std::string message) const { return at_index(std::move(message), i_); }
    ReadFailure peek_error(std::string message) const {
        return at_index(std::move(message), std::min(s_.size(), i_ + 1));
    }
    static ReadFailure custom(std::string message) { return ReadFailure{std::move(message)}; }
    ReadFailure fix(ReadFailure f) const {
        if (f.positioned) return f;
        ReadFailure fixed = error(std::move(f.message));
        return fixed;
    }

    // --- characters -------------------------------------------------------------

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    char peek_or_null() const { return at_end() ? '\0' : s_[i_]; }
    void eat() { ++i_; }

    // Skips blanks; true when a character follows.
    bool skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) eat();
        return !at_end();
    }

    void parse_ident(std::string_view rest) {
        for (char expected : rest) {
            if (at_end()) throw error("EOF while parsing a value");
            const char next = peek();
            eat();
            if (next != expected) throw error("expected ident");
        }
    }

    // --- strings ----------------------------------------------------------------

    // After the opening quote.
    std::string parse_str() {
        std::string out;
        std::size_t segment_start = i_;
        while (true) {
            if (at_end()) throw error("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                out.append(s_.substr(segment_start, i_ - segment_start));
                eat();
                if (!valid_utf8(out)) throw error("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(segment_start, i_ - segment_start));
                eat();
                parse_escape(out);
                segment_start = i_;
                continue;
            }
            if (c < 0x20) {
                eat();
                throw error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            eat();
        }
    }

    std::uint32_t hex4() {
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            throw error("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = peek();
            eat();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else throw error("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    void parse_escape(std::string& out) {
        if (at_end()) throw error("EOF while parsing a string");
        const char c = peek();
        eat();
        switch (c) {
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': break;
            default: throw error("invalid escape");
        }
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) throw error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') {
                if (at_end()) throw error("EOF while parsing a string");
                throw error("unexpected end of hex escape");
            }
            eat();
            if (at_end()) throw error("EOF while parsing a string");
            if (peek() != 'u') {
                eat();
                throw error("unexpected end of hex escape");
            }
            eat();
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }

    // --- numbers ----------------------------------------------------------------

    // After an optional '-' was eaten.
    Number parse_number(bool positive) {
        const std::size_t start = positive ? i_ : i_ - 1;
        if (at_end()) throw error("EOF while parsing a value");
        const char first = peek();
        eat();
        bool is_float = false;
        bool overflow = false;
        std::uint64_t significand = 0;
        if (first == '0') {
            if (peek_or_null() >= '0' && peek_or_null() <= '9') throw peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                const auto digit = static_cast<std::uint64_t>(peek() - '0');
                if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                if (!overflow) significand = significand * 10 + digit;
                eat();
            }
        } else {
            throw error("invalid number");
        }
        if (peek_or_null() == '.') {
            is_float = true;
            eat();
            if (!(peek_or_null() >= '0' && peek_or_null() <= '9')) {
                if (at_end()) throw peek_error("EOF while parsing a value");
                throw peek_error("invalid number");
            }
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            is_float = true;
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            if (at_end()) throw error("EOF while parsing a value");
            const char d = peek();
            eat();
            if (!(d >= '0' && d <= '9')) throw error("invalid number");
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        Number n;
        if (is_float || overflow) {
            const std::string text(s_.substr(start, i_ - start));
            n.kind = Number::Float;
            n.f = std::strtod(text.c_str(), nullptr);
            if (std::isinf(n.f)) throw error("number out of range");
            return n;
        }
        if (positive) {
            n.kind = Number::Unsigned;
            n.u = significand;
        } else if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n.kind = Number::Float;
            n.f = -static_cast<double>(significand);
        } else {
            n.kind = Number::Signed;
            n.i = static_cast<std::int64_t>(0 - significand);
        }
        return n;
    }

    static std::string describe(const Number& n) {
        switch (n.kind) {
            case Number::Unsigned: return "integer `" + std::to_string(n.u) + "`";
            case Number::Signed: return "integer `" + std::to_string(n.i) + "`";
            case Number::Float: break;
        }
        return "floating point `" + format_float(n.f) + "`";
    }

    // --- values of the wrong type ----------------------------------------------

    ReadFailure invalid_type(std::string_view expected) {
        std::string found;
        switch (peek_or_null()) {
            case 'n': eat(); parse_ident("ull"); found = "null"; break;
            case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
            case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
            case '-': eat(); found = describe(parse_number(false)); break;
            case '"': eat(); found = "string " + debug_string(parse_str()); break;
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (peek_or_null() >= '0' && peek_or_null() <= '9') {
                    found = describe(parse_number(true));
                    break;
                }
                return peek_error("expected value");
        }
        return error("invalid type: " + found + ", expected " + std::string(expected));
    }

    // --- skipping a value whose member is not ours -----------------------------

    void ignore_value(int depth = 0) {
        if (depth > 128) throw error("recursion limit exceeded");
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        const char c = peek();
        if (c == 'n') { eat(); parse_ident("ull"); return; }
        if (c == 't') { eat(); parse_ident("rue"); return; }
        if (c == 'f') { eat(); parse_ident("alse"); return; }
        if (c == '-') { eat(); (void)parse_number(false); return; }
        if (c >= '0' && c <= '9') { (void)parse_number(true); return; }
        if (c == '"') { eat(); (void)parse_str(); return; }
        if (c == '[') {
            eat();
            bool first = true;
            while (true) {
                if (!skip_ws()) throw peek_error("EOF while parsing a list");
                if (peek() == ']') {
                    if (!first) throw peek_error("trailing comma");
                    eat();
                    return;
                }
                ignore_value(depth + 1);
                first = false;
                if (!skip_ws()) throw peek_error("EOF while parsing a list");
                if (peek() == ',') {
                    eat();
                    if (skip_ws() && peek() == ']') throw peek_error("trailing comma");
                    continue;
                }
                if (peek() == ']') {
                    eat();
                    return;
                }
                throw peek_error("expected `,` or `]`");
            }
        }
        if (c == '{') {
            eat();
            bool first = true;
            while (true) {
                if (!skip_ws()) throw peek_error("EOF while parsing an object");
                if (peek() == '}') {
                    if (!first) throw peek_error("trailing comma");
                    eat();
                    return;
                }
                if (peek() != '"') throw peek_error("key must be a string");
                eat();
                (void)parse_str();
                object_colon();
                ignore_value(depth + 1);
                first = false;
                if (!skip_ws()) throw peek_error("EOF while parsing an object");
                if (peek() == ',') {
                    eat();
                    continue;
                }
                if (peek() == '}') {
                    eat();
                    return;
                }
                throw peek_error("expected `,` or `}`");
            }
        }
        throw peek_error("expected value");
    }

    void object_colon() {
        if (!skip_ws()) throw peek_error("EOF while parsing an object");
        if (peek() != ':') throw peek_error("expected `:`");
        eat();
    }

    // --- member types -------------------------------------------------------------

    std::string read_string() {
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        if (peek() == '"') {
            eat();
            return parse_str();
        }
        throw fix(invalid_type("a string"));
    }

    std::uint64_t read_u64() {
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        const char c = peek();
        Number n;
        if (c == '-') {
            eat();
            n = parse_number(false);
        } else if (c >= '0' && c <= '9') {
            n = parse_number(true);
        } else {
            throw fix(invalid_type("u64"));
        }
        if (n.kind == Number::Unsigned) return n.u;
        if (n.kind == Number::Signed) throw error("invalid value: " + describe(n) + ", expected u64");
        throw error("invalid type: " + describe(n) + ", expected u64");
    }

    template <typename T, typename F>
    std::optional<T> read_optional(F&& read) {
        skip_ws();
        if (!at_end() && peek() == 'n') {
            eat();
            parse_ident("ull");
            return std::nullopt;
        }
        return read();
    }

    // A record in object or array form. `members` lists the member names in
    // field order; `read_member(index)` reads one member's value.
    struct MemberSpec {
        const char* name;
        bool required;
    };

    void read_record(std::string_view description, const std::vector<MemberSpec>& members,
                     const std::function<void(std::size_t)>& read_member) {
        if (!skip_ws()) throw peek_error("EOF while parsing a value");
        const char c = peek();
        if (c == '{') {
            eat();
            try {
                read_object(members, read_member);
            } catch (ReadFailure& failure) {
                if (!failure.positioned) {
                    end_object_after_error();
                    throw fix(std::move(failure));
                }
                throw;
            }
            return;
        }
        if (c == '[') {
            eat();
            try {
                read_array(description, members, read_member);
            } catch (ReadFailure& failure) {
                if (!failure.positioned) {
                    end_array_after_error();
                    throw fix(std::move(failure));
                }
                throw;
            }
            return;
        }
        throw fix(invalid_type(description));
    }

private:
    void read_object(const std::vector<MemberSpec>& members, const std::function<void(std::size_t)>& read_member) {
        std::vector<bool> seen(members.size(), false);
        bool first = true;
        while (true) {
            // The next key, or the end of the object.
            if (!skip_ws()) throw peek_error("EOF while parsing an object");
            char c = peek();
            if (c == '}') break;
            if (c == ',' && !first) {
                eat();
                if (!skip_ws()) throw peek_error("EOF while parsing a value");
                c = peek();
            } else if (!first) {
                throw peek_error("expected `,` or `}`");
            }
            first = false;
            if (c == '}') throw peek_error("trailing comma");
            if (c != '"') throw peek_error("key must be a string");
            eat();
            const std::string key = parse_str();
            std::size_t index = members.size();
            for (std::size_t m = 0; m < members.size(); ++m) {
                if (key == members[m].name) index = m;
            }
            if (index == members.size()) {
                object_colon();
                ignore_value();
                continue;
            }
            if (seen[index]) throw custom(std::string("duplicate field `") + members[index].name + "`");
            object_colon();
            read_member(index);
            seen[index] = true;
        }
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (!seen[m] && members[m].required) {
                throw custom(std::string("missing field `") + members[m].name + "`");
            }
        }
        // The closing brace.
        eat();
    }

    void end_object_after_error() {
        if (skip_ws() && peek() == '}') eat();
    }

    void read_array(std::string_view description, const std::vector<MemberSpec>& members,
                    const std::function<void(std::size_t)>& read_member) {
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (!skip_ws()) throw peek_error("EOF while parsing a list");
            char c = peek();
            if (c == ']') {
                throw custom("invalid length " + std::to_string(m) + ", expected " + std::string(description) +
                             " with " + std::to_string(members.size()) + " elements");
            }
            if (m > 0) {
                if (c != ',') throw peek_error("expected `,` or `]`");
                eat();
                if (!skip_ws()) throw peek_error("EOF while parsing a value");
                if (peek() == ']') throw peek_error("trailing comma");
            }
            read_member(m);
        }
        if (!skip_ws()) throw peek_error("EOF while parsing a list");
        if (peek() == ']') {
            eat();
            return;
        }
        if (peek() == ',') {
            eat();
            if (skip_ws() && peek() == ']') throw peek_error("trailing comma");
            throw peek_error("trailing characters");
        }
        throw peek_error("trailing characters");
    }

    void end_array_after_error() {
        if (skip_ws() && peek() == ']') eat();
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

UpdateDownload read_download(Reader& r) {
    UpdateDownload d;
    r.read_record("struct UpdateDownload",
                  {{"filename", true}, {"size", true}, {"sizeBytes", true}, {"url", true},
                   {"platform", true}, {"architecture", true}, {"version", true}, {"app", true}},
                  [&](std::size_t m) {
                      switch (m) {
                          case 0: d.filename = r.read_string(); break;
                          case 1: d.size = r.read_string(); break;
                          case 2: d.sizeBytes = r.read_u64(); break;
                          case 3: d.url = r.read_string(); break;
                          case 4: d.platform = r.read_string(); break;
                          case 5: d.architecture = r.read_string(); break;
                          case 6: d.version = r.read_string(); break;
                          default: d.app = r.read_string(); break;
                      }
                  });
    return d;
}

UpdateDownloads read_downloads(Reader& r) {
    UpdateDownloads d;
    r.read_record("struct UpdateDownloads", {{"macos", false}, {"windows", false}}, [&](std::size_t m) {
        auto value = r.read_optional<UpdateDownload>([&] { return read_download(r); });
        (m == 0 ? d.macos : d.windows) = std::move(value);
    });
    return d;
}

UpdateChecksums read_checksums(Reader& r) {
    UpdateChecksums c;
    r.read_record("struct UpdateChecksums", {{"macos", false}, {"windows", false}}, [&](std::size_t m) {
        auto value = r.read_optional<std::string>([&] { return r.read_string(); });
        (m == 0 ? c.macos : c.windows) = std::move(value);
    });
    return c;
}

UpdateInfo read_info(Reader& r) {
    UpdateInfo info;
    r.read_record("struct UpdateInfo",
                  {{"app", true}, {"version", true}, {"releaseDate", true}, {"downloads", true}, {"checksums", true}},
                  [&](std::size_t m) {
                      switch (m) {
                          case 0: info.app = r.read_string(); break;
                          case 1: info.version = r.read_string(); break;
                          case 2: info.releaseDate = r.read_string(); break;
                          case 3: info.downloads = read_downloads(r); break;
                          default: info.checksums = read_checksums(r); break;
                      }
                  });
    return info;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

Result<UpdateInfo> read_update_info(std::string_view body) {
    Reader reader(body);
    try {
        UpdateInfo info = read_info(reader);
        if (reader.skip_ws()) throw reader.peek_error("trailing characters");
        return info;
    } catch (const ReadFailure& failure) {
        return make_error(failure.message + " at line " + std::to_string(failure.line) + " column " +
                          std::to_string(failure.column));
    }
}

nlohmann::json to_json(const UpdateDownload& record) {
    nlohmann::json out = nlohmann::json::object();
    out["filename"] = record.filename;
    out["size"] = record.size;
    out["sizeBytes"] = record.sizeBytes;
    out["url"] = record.url;
    out["platform"] = record.platform;
    out["architecture"] = record.architecture;
    out["version"] = record.version;
    out["app"] = record.app;
    return out;
}

nlohmann::json to_json(const UpdateDownloads& record) {
    nlohmann::json out = nlohmann::json::object();
    out["macos"] = record.macos ? to_json(*record.macos) : nlohmann::json(nullptr);
    out["windows"] = record.windows ? to_json(*record.windows) : nlohmann::json(nullptr);
    return out;
}

nlohmann::json to_json(const UpdateChecksums& record) {
    nlohmann::json out = nlohmann::json::object();
    out["macos"] = optional_json(record.macos);
    out["windows"] = optional_json(record.windows);
    return out;
}

nlohmann::json to_json(const UpdateInfo& record) {
    nlohmann::json out = nlohmann::json::object();
    out["app"] = record.app;
    out["version"] = record.version;
    out["releaseDate"] = record.releaseDate;
    out["downloads"] = to_json(record.downloads);
    out["checksums"] = to_json(record.checksums);
    return out;
}

}  // namespace mirevale::shell
